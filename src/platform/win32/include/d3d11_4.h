#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Direct3D 11.4: the fourth options block of CheckFeatureSupport.
#include <d3d11_3.h>

struct D3D11_FEATURE_DATA_D3D11_OPTIONS4 {
  BOOL ExtendedNV12SharedTextureSupported;
};
