#pragma once
// A Direct3D 9 device and decoder-like NV12 surfaces, for suites that run on the simulation.

#include <d3d9.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <winsim_d3d9.h>

// The SDK names no NV12 format; it is the FOURCC.
constexpr D3DFORMAT kD3DFmtNV12 = D3DFORMAT(MAKEFOURCC('N', 'V', '1', '2'));

namespace ovktest {

// A decoder's device: a Direct3D 9Ex device, the kind that may share surfaces. `plain`: a device of
// Direct3DCreate9 instead, which refuses to share (as on a system without 9Ex).
inline Microsoft::WRL::ComPtr<IDirect3DDevice9> makeD3D9Device(bool plain = false) {
  Microsoft::WRL::ComPtr<IDirect3DDevice9> device;
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  const DWORD flags = D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED;
  if (plain) {
    Microsoft::WRL::ComPtr<IDirect3D9> d3d;
    d3d.Attach(Direct3DCreate9(D3D_SDK_VERSION));
    if (!d3d) {
      ADD_FAILURE() << "Direct3DCreate9 failed";
      return device;
    }
    EXPECT_EQ(D3D_OK,
              d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, flags, &pp, device.GetAddressOf()));
    return device;
  }
  Microsoft::WRL::ComPtr<IDirect3D9Ex> d3d;
  if (Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.GetAddressOf()) != D3D_OK) {
    ADD_FAILURE() << "Direct3DCreate9Ex failed";
    return device;
  }
  Microsoft::WRL::ComPtr<IDirect3DDevice9Ex> ex;
  EXPECT_EQ(D3D_OK,
            d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, flags, &pp, nullptr, ex.GetAddressOf()));
  device = ex;
  return device;
}

// A decoder surface of w x h: NV12 with the left half of one colour (y, u, v) and the right half of
// another.
struct Yuv {
  uint8_t y, u, v;
};
inline Microsoft::WRL::ComPtr<IDirect3DSurface9> makeNV12Surface(IDirect3DDevice9* device, UINT w, UINT h,
                                                                  Yuv left, Yuv right) {
  Microsoft::WRL::ComPtr<IDirect3DSurface9> s;
  EXPECT_EQ(D3D_OK, device->CreateOffscreenPlainSurface(w, h, kD3DFmtNV12, D3DPOOL_DEFAULT, s.GetAddressOf(),
                                                        nullptr));
  if (!s) return s;
  std::vector<uint8_t> luma(size_t(w) * h), chroma(size_t(w) * (h / 2));
  for (UINT y = 0; y < h; ++y)
    for (UINT x = 0; x < w; ++x) luma[size_t(y) * w + x] = x < w / 2 ? left.y : right.y;
  for (UINT y = 0; y < h / 2; ++y)
    for (UINT x = 0; x < w; x += 2) {
      const Yuv& c = x < w / 2 ? left : right;
      chroma[size_t(y) * w + x] = c.u;
      chroma[size_t(y) * w + x + 1] = c.v;
    }
  EXPECT_TRUE(winsim::writeSurfacePlane(s.Get(), 0, luma.data(), w));
  EXPECT_TRUE(winsim::writeSurfacePlane(s.Get(), 1, chroma.data(), w));
  return s;
}

// BT.601 limited-range codes of pure red and pure blue.
constexpr Yuv kYuvRed{81, 90, 240};
constexpr Yuv kYuvBlue{41, 240, 110};

}  // namespace ovktest
