#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// DXGI: formats, error codes, adapters, the device's DXGI side and shareable resources
// (NT-handle sharing is DXGI 1.2, <dxgi1_2.h>).
#include <windows.h>
#include <dxgitype.h>

enum DXGI_ADAPTER_FLAG { DXGI_ADAPTER_FLAG_NONE = 0, DXGI_ADAPTER_FLAG_REMOTE = 1, DXGI_ADAPTER_FLAG_SOFTWARE = 2 };

struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
};

// Repeats the fields of DXGI_ADAPTER_DESC in the same order and adds Flags, which takes
// DXGI_ADAPTER_FLAG bits.
struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};

WINSIM_DECLARE_IID(IDXGIObject, 0xAEC22FB8, 0x76F3, 0x4639, 0x9B, 0xE0, 0x28, 0xEB, 0x43, 0xA6, 0x7A, 0x2E)
WINSIM_DECLARE_IID(IDXGIDeviceSubObject, 0x3D3E0379, 0xF9DE, 0x4D58, 0xBB, 0x6C, 0x18, 0xD6, 0x29, 0x92, 0xF1, 0xA6)
WINSIM_DECLARE_IID(IDXGIResource, 0x035F3AB4, 0x482E, 0x4E50, 0xB4, 0x1F, 0x8A, 0x7F, 0x8B, 0xD8, 0x96, 0x0B)
WINSIM_DECLARE_IID(IDXGIKeyedMutex, 0x9D8E1289, 0xD7B3, 0x465F, 0x81, 0x26, 0x25, 0x0E, 0x34, 0x9A, 0xF8, 0x5D)
WINSIM_DECLARE_IID(IDXGIAdapter, 0x2411E7E1, 0x12AC, 0x4CCF, 0xBD, 0x14, 0x97, 0x98, 0xE8, 0x53, 0x4D, 0xC0)
WINSIM_DECLARE_IID(IDXGIAdapter1, 0x29038F61, 0x3839, 0x4626, 0x91, 0xFD, 0x08, 0x68, 0x79, 0x01, 0x1A, 0x05)
WINSIM_DECLARE_IID(IDXGIDevice, 0x54EC77FA, 0x1377, 0x44E6, 0x8C, 0x32, 0x88, 0xFD, 0x5F, 0x44, 0xC8, 0x4C)

struct IDXGIObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) = 0;
};

struct IDXGIDeviceSubObject : IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** device) = 0;
};

struct IDXGIResource : IDXGIDeviceSubObject {
  // The handle by which another device opens this resource (D3D11_RESOURCE_MISC_SHARED only).
  virtual HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE* sharedHandle) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUsage(UINT* usage) = 0;
};

// The mutex of a resource made with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX, shared by every device
// that opens it.
struct IDXGIKeyedMutex : IDXGIDeviceSubObject {
  virtual HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 key, DWORD milliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 key) = 0;
};

struct IDXGIAdapter : IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};

// Being derived from IDXGIAdapter, it also answers GetDesc, which has no Flags.
struct IDXGIAdapter1 : IDXGIAdapter {
  virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

struct IDXGIDevice : IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** adapter) = 0;
};
