/*
 * Defines the plain values and structures that the Direct3D 9 interfaces take and return.
 * Descriptions such as D3DSURFACE_DESC are built from the format, pool and type enumerations
 * declared before them. The enumerators have fixed numbers because they are part of the platform's
 * binary interface.
 */
#pragma once
#pragma GCC system_header
// Direct3D 9 types: formats, pools, usages, surface descriptions, queries, filters.
#include <windows.h>

typedef DWORD D3DCOLOR;
// Each channel is cut to its low 8 bits before it is shifted, so 256 becomes 0. For example (255,
// 16, 128, 240) gives 0xFF1080F0.
#define D3DCOLOR_ARGB(a, r, g, b) \
  ((D3DCOLOR)((((a)&0xff) << 24) | (((r)&0xff) << 16) | (((g)&0xff) << 8) | ((b)&0xff)))
#define D3DCOLOR_XRGB(r, g, b) D3DCOLOR_ARGB(0xff, r, g, b)

#ifndef MAKEFOURCC
// The first character lands in the lowest byte, so 'N', 'V', '1', '2' gives 0x3231564E. The BYTE
// cast keeps a negative char from spreading its sign into the other bytes.
#define MAKEFOURCC(ch0, ch1, ch2, ch3)                                                       \
  ((DWORD)(BYTE)(ch0) | ((DWORD)(BYTE)(ch1) << 8) | ((DWORD)(BYTE)(ch2) << 16) |         \
   ((DWORD)(BYTE)(ch3) << 24))
#endif

// The SDK names no NV12 format: programs make it as D3DFORMAT(MAKEFOURCC('N', 'V', '1', '2')).
enum D3DFORMAT : DWORD {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_A8R8G8B8 = 21,
  D3DFMT_X8R8G8B8 = 22,
  // The DWORD base of the enum lets it hold four-character codes that no enumerator lists.
  D3DFMT_FORCE_DWORD = 0x7fffffff,
};

enum D3DPOOL { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2, D3DPOOL_SCRATCH = 3 };

#define D3DUSAGE_RENDERTARGET (0x00000001L)
#define D3DUSAGE_DEPTHSTENCIL (0x00000002L)
#define D3DUSAGE_DYNAMIC (0x00000200L)

enum D3DRESOURCETYPE {
  D3DRTYPE_SURFACE = 1,
  D3DRTYPE_VOLUME = 2,
  D3DRTYPE_TEXTURE = 3,
};

enum D3DMULTISAMPLE_TYPE { D3DMULTISAMPLE_NONE = 0 };

struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
};

struct D3DLOCKED_RECT {
  // Bytes from one row to the next, which may exceed the bytes of the visible texels.
  INT Pitch;
  void* pBits;
};
#define D3DLOCK_READONLY 0x00000010L
#define D3DLOCK_DONOTWAIT 0x00004000L
#define D3DLOCK_DISCARD 0x00002000L

enum D3DTEXTUREFILTERTYPE {
  D3DTEXF_NONE = 0,
  D3DTEXF_POINT = 1,
  D3DTEXF_LINEAR = 2,
};

enum D3DQUERYTYPE {
  D3DQUERYTYPE_EVENT = 8,
  D3DQUERYTYPE_OCCLUSION = 9,
};
// Has the same value as D3DGETDATA_FLUSH, but the one goes to Issue and the other to GetData.
#define D3DISSUE_END (1 << 0)
#define D3DISSUE_BEGIN (1 << 1)
#define D3DGETDATA_FLUSH (1 << 0)

enum D3DDEVTYPE { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3, D3DDEVTYPE_NULLREF = 4 };

// What a device was created with (IDirect3DDevice9::GetCreationParameters).
struct D3DDEVICE_CREATION_PARAMETERS {
  UINT AdapterOrdinal;
  D3DDEVTYPE DeviceType;
  HWND hFocusWindow;
  DWORD BehaviorFlags;
};

enum D3DSCANLINEORDERING {
  D3DSCANLINEORDERING_UNKNOWN = 0,
  D3DSCANLINEORDERING_PROGRESSIVE = 1,
  D3DSCANLINEORDERING_INTERLACED = 2
};

struct D3DDISPLAYMODEEX {
  // The caller sets this to sizeof(D3DDISPLAYMODEEX) before passing the structure.
  UINT Size;
  UINT Width;
  UINT Height;
  UINT RefreshRate;
  D3DFORMAT Format;
  D3DSCANLINEORDERING ScanLineOrdering;
};

enum D3DSWAPEFFECT { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3 };

struct D3DPRESENT_PARAMETERS {
  UINT BackBufferWidth;
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
};
