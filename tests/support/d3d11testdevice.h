#pragma once
// A Direct3D 11 device and its immediate context, for suites that run on the simulation.

#include <d3d11.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

namespace ovktest {

struct D3D11TestDevice {
  Microsoft::WRL::ComPtr<ID3D11Device> device;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
};

inline D3D11TestDevice makeD3D11Device() {
  D3D11TestDevice d;
  EXPECT_EQ(S_OK, D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                    D3D11_SDK_VERSION, d.device.GetAddressOf(), nullptr,
                                    d.context.GetAddressOf()));
  return d;
}

// A decoder's output: an NV12 texture array of `slices` frames of w x h (contents zero).
inline Microsoft::WRL::ComPtr<ID3D11Texture2D> makeNV12Array(ID3D11Device* device, UINT w, UINT h, UINT slices) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = w;
  desc.Height = h;
  desc.MipLevels = 1;
  desc.ArraySize = slices;
  desc.Format = DXGI_FORMAT_NV12;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;
  EXPECT_EQ(S_OK, device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()));
  return texture;
}

}  // namespace ovktest
