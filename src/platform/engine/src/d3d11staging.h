#pragma once
// The engine's CPU read-backs of a decoder texture go through a staging copy of one subresource.

#include <d3d11.h>

namespace ostrel {

// A CPU-readable texture holding one subresource of a texture described by `src`.
inline D3D11_TEXTURE2D_DESC stagingReadDesc(const D3D11_TEXTURE2D_DESC& src) {
  D3D11_TEXTURE2D_DESC desc = src;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  return desc;
}

}  // namespace ostrel
