/*
 * Declares the abstract interfaces and entry points by which a program reaches Direct3D 9. Control
 * runs from a create function to the object, from the object to a device, and from the device to
 * textures, surfaces and queries. WINSIM_DECLARE_IID ties an interface to its id, which __uuidof
 * and the typed QueryInterface look up at compile time. The Ex interfaces derive from the plain
 * ones, so an Ex pointer also serves where a plain one is expected.
 */
#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Direct3D 9: the object, the device and what a video decoder and its consumers create with it.
#include <d3d9types.h>
#include <windows.h>

#define D3D_SDK_VERSION 32
#define D3DADAPTER_DEFAULT 0
// The creation flags are single bits to be joined with OR. Software and hardware vertex processing
// exclude each other, so a caller picks one of them.
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020L
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040L
#define D3DCREATE_MULTITHREADED 0x00000004L
#define D3DCREATE_FPU_PRESERVE 0x00000002L

// The prefix 0x88760000 has the sign bit set, so a code built here satisfies FAILED. For example
// 2156 is 0x86C, which makes D3DERR_INVALIDCALL 0x8876086C.
#define MAKE_D3DHRESULT(code) static_cast<HRESULT>(0x88760000 | (code))
#define D3D_OK S_OK
#define D3DERR_INVALIDCALL MAKE_D3DHRESULT(2156)
#define D3DERR_NOTAVAILABLE MAKE_D3DHRESULT(2154)
#define D3DERR_OUTOFVIDEOMEMORY MAKE_D3DHRESULT(380)
#define D3DERR_DEVICELOST MAKE_D3DHRESULT(2152)
#define D3DERR_WASSTILLDRAWING MAKE_D3DHRESULT(540)
#define D3DERR_DEVICEREMOVED MAKE_D3DHRESULT(2160)

// The macro also forward-declares the interface, so the ids can precede the definitions. An
// interface may be listed once only, as a second line would define its IidOf specialisation again.
WINSIM_DECLARE_IID(IDirect3D9, 0x81BDCBCA, 0x64D4, 0x426D, 0xAE, 0x8D, 0xAD, 0x01, 0x47, 0xF4, 0x27, 0x5C)
WINSIM_DECLARE_IID(IDirect3D9Ex, 0x02177241, 0x69FC, 0x400C, 0x8F, 0xF1, 0x93, 0xA4, 0x4D, 0xF6, 0x86, 0x1D)
WINSIM_DECLARE_IID(IDirect3DDevice9Ex, 0xB18B10CE, 0x2649, 0x405A, 0x87, 0x0F, 0x95, 0xF7, 0x77, 0xD4, 0x31, 0x3A)
WINSIM_DECLARE_IID(IDirect3DDevice9, 0xD0223B96, 0xBF7A, 0x43FD, 0x92, 0xBD, 0xA4, 0x3B, 0x0D, 0x82, 0xB9, 0xEB)
WINSIM_DECLARE_IID(IDirect3DResource9, 0x05EEC05D, 0x8F7D, 0x4362, 0xB9, 0x99, 0xD1, 0xBA, 0xF3, 0x57, 0xC7, 0x04)
WINSIM_DECLARE_IID(IDirect3DBaseTexture9, 0x580CA87E, 0x1D3C, 0x4D54, 0x99, 0x1D, 0xB7, 0xD3, 0xE3, 0xC2, 0x98, 0xCE)
WINSIM_DECLARE_IID(IDirect3DTexture9, 0x85C31227, 0x3DE5, 0x4F00, 0x9B, 0x3A, 0xF1, 0x1A, 0xC3, 0x8C, 0x18, 0xB5)
WINSIM_DECLARE_IID(IDirect3DSurface9, 0x0CFBAF3A, 0x9FF6, 0x429A, 0x99, 0xB3, 0xA2, 0x79, 0x6A, 0xF8, 0xB8, 0x9B)
WINSIM_DECLARE_IID(IDirect3DQuery9, 0xD9771460, 0xA695, 0x4F26, 0xBB, 0xD3, 0x27, 0xB8, 0x40, 0xB5, 0x41, 0xCC)

struct IDirect3D9;
// Resources name the device and the device names resources, so one side must be declared before it
// is defined.
struct IDirect3DDevice9;
struct IDirect3DSurface9;

// By COM convention the device handed out by GetDevice carries a reference that the caller
// releases.
struct IDirect3DResource9 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) = 0;
  virtual D3DRESOURCETYPE STDMETHODCALLTYPE GetType() = 0;
};

struct IDirect3DSurface9 : IDirect3DResource9 {
  // Asks the owner of the surface for an interface by id, such as the texture of which the surface
  // is one level.
  virtual HRESULT STDMETHODCALLTYPE GetContainer(REFIID riid, void** container) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) = 0;
  // A null rect locks the whole surface. The pointer in locked is good only until UnlockRect, and
  // rows must be stepped by its Pitch.
  virtual HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockRect() = 0;
};

struct IDirect3DBaseTexture9 : IDirect3DResource9 {
  virtual DWORD STDMETHODCALLTYPE GetLevelCount() = 0;
};

struct IDirect3DTexture9 : IDirect3DBaseTexture9 {
  virtual HRESULT STDMETHODCALLTYPE GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) = 0;
  // Levels count from 0, so level must be below GetLevelCount. The surface comes with a reference
  // to release.
  virtual HRESULT STDMETHODCALLTYPE GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) = 0;
};

struct IDirect3DQuery9 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) = 0;
  virtual D3DQUERYTYPE STDMETHODCALLTYPE GetType() = 0;
  virtual DWORD STDMETHODCALLTYPE GetDataSize() = 0;
  // An event query is issued with D3DISSUE_END and then polled through GetData, which gives
  // S_FALSE while the work is unfinished.
  virtual HRESULT STDMETHODCALLTYPE Issue(DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetData(void* data, DWORD size, DWORD flags) = 0;
};

struct IDirect3DDevice9 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE TestCooperativeLevel() = 0;
  // A non-null sharedHandle asks for a texture that can be shared, while null asks for an ordinary
  // one.
  virtual HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                                  D3DFORMAT format, D3DPOOL pool, IDirect3DTexture9** texture,
                                                  HANDLE* sharedHandle) = 0;
  // A null rectangle stands for the whole of its surface.
  virtual HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                                                IDirect3DSurface9* dest, const RECT* destRect,
                                                D3DTEXTUREFILTERTYPE filter) = 0;
  virtual HRESULT STDMETHODCALLTYPE ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format,
                                                                D3DPOOL pool, IDirect3DSurface9** surface,
                                                                HANDLE* sharedHandle) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateQuery(D3DQUERYTYPE type, IDirect3DQuery9** query) = 0;
  // The object that created the device (with a reference for the caller) and the adapter ordinal,
  // type, window and flags it was created with.
  virtual HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D9** d3d) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* parameters) = 0;
};

struct IDirect3D9 : IUnknown {
  virtual UINT STDMETHODCALLTYPE GetAdapterCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focusWindow,
                                                 DWORD behaviorFlags, D3DPRESENT_PARAMETERS* parameters,
                                                 IDirect3DDevice9** device) = 0;
};

// The Direct3D 9Ex device: only it may create or open shared resources.
struct IDirect3DDevice9Ex : IDirect3DDevice9 {
  virtual HRESULT STDMETHODCALLTYPE CheckDeviceState(HWND destinationWindow) = 0;
};

struct IDirect3D9Ex : IDirect3D9 {
  // The display mode describes a fullscreen device and is null for a windowed one.
  virtual HRESULT STDMETHODCALLTYPE CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviorFlags,
                                                   D3DPRESENT_PARAMETERS* parameters,
                                                   D3DDISPLAYMODEEX* fullscreenDisplayMode,
                                                   IDirect3DDevice9Ex** device) = 0;
  // The LUID identifies the adapter across APIs, so it can be matched with AdapterLuid in a DXGI
  // adapter description, which an ordinal cannot.
  virtual HRESULT STDMETHODCALLTYPE GetAdapterLUID(UINT adapter, LUID* luid) = 0;
};

// There is no HRESULT here, so a null return is the one sign of failure.
extern "C" IDirect3D9* WINAPI Direct3DCreate9(UINT sdkVersion);
extern "C" HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d);
