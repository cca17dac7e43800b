#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Direct3D 11.1: the device revision that opens resources shared through NT handles.
#include <d3d11.h>
#include <dxgi1_2.h>

WINSIM_DECLARE_IID(ID3D11Device1, 0xA04BFB29, 0x08EF, 0x43D6, 0xA4, 0x9C, 0xA9, 0xBD, 0xBD, 0xCB, 0xE6, 0x86)

struct ID3D11Device1 : ID3D11Device {
  // Opens a resource shared through an NT handle (IDXGIResource1::CreateSharedHandle). The handle
  // stays the caller's to close.
  virtual HRESULT STDMETHODCALLTYPE OpenSharedResource1(HANDLE resource, REFIID riid, void** out) = 0;
};
