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

}  // namespace ovktest
