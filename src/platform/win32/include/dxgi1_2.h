#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// DXGI 1.2: resources shared through NT handles.
#include <dxgi.h>

#define DXGI_SHARED_RESOURCE_READ 0x80000000L
#define DXGI_SHARED_RESOURCE_WRITE 1

WINSIM_DECLARE_IID(IDXGIResource1, 0x30961379, 0x4609, 0x4A41, 0x99, 0x8E, 0x54, 0xFE, 0x56, 0x7E, 0xE0, 0xC1)

struct SECURITY_ATTRIBUTES;

struct IDXGIResource1 : IDXGIResource {
  // A new NT handle to the resource (D3D11_RESOURCE_MISC_SHARED_NTHANDLE only); the caller closes it
  // with CloseHandle.
  virtual HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access,
                                                       LPCWSTR name, HANDLE* handle) = 0;
};
