#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Direct3D 11.4: the fourth options block of CheckFeatureSupport, and the multithread protection
// of an immediate context.
#include <d3d11_3.h>

struct D3D11_FEATURE_DATA_D3D11_OPTIONS4 {
  BOOL ExtendedNV12SharedTextureSupported;
};

WINSIM_DECLARE_IID(ID3D11Multithread, 0x9B7E4E00, 0x342C, 0x4106, 0xA1, 0x9F, 0x4F, 0x27, 0x04, 0xF6, 0x89, 0xF0)

// Queried from a device or its immediate context. Protected, the runtime serialises every call of
// the immediate context; Enter/Leave take the same lock around a sequence of calls.
struct ID3D11Multithread : IUnknown {
  virtual void STDMETHODCALLTYPE Enter() = 0;
  virtual void STDMETHODCALLTYPE Leave() = 0;
  virtual BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL protect) = 0;  // the previous setting
  virtual BOOL STDMETHODCALLTYPE GetMultithreadProtected() = 0;
};
