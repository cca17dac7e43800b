#pragma once
// Test seam of the simulated Direct3D 9 device and of WGL_NV_DX_interop: records of what a program
// created and copied, event queries held "not done", surface memory, the interop's extension string
// and what it holds open. Faults are injected with winsim::failCall (winsim.h) under the names
// "IDirect3DDevice9::CreateTexture", "IDirect3DDevice9::StretchRect", "IDirect3DDevice9::CreateQuery",
// "IDirect3DDevice9::CreateOffscreenPlainSurface", "IDirect3DTexture9::GetSurfaceLevel",
// "IDirect3DQuery9::Issue", "IDirect3DQuery9::GetData", "Direct3DCreate9", "IDirect3D9::CreateDevice";
// for the WGL entry points ("wglDXOpenDeviceNV", "wglDXRegisterObjectNV", ...) the injected value is
// the Win32 error code the call leaves for GetLastError (ERROR_OPEN_FAILED, ERROR_LOCK_FAILED, ...).

#include <d3d9.h>

#include <cstdint>

#include <string>
#include <vector>

#include "winsim.h"

namespace winsim {

std::vector<D3D9TextureRecord> createdTextures(IDirect3DDevice9* device);

// StretchRect calls that copied, in order.
std::vector<StretchRecord> stretches(IDirect3DDevice9* device);

// Every event query issued on the device from now on answers GetData "not done" (S_FALSE) `polls`
// times before "done" (polls < 0: never done).
void holdQueries(IDirect3DDevice9* device, int polls);
// GetData calls on the device's queries so far.
int queryPolls(IDirect3DDevice9* device);
// Picture bytes the CPU locked on the device's surfaces (LockRect), since its creation.
uint64_t cpuPictureBytes(IDirect3DDevice9* device);

// Memory of a surface (NV12: the chroma rows follow the luma rows at the same pitch).
TextureMemory surfaceMemory(IDirect3DSurface9* surface);
// Writes a plane of tight rows into a surface, as a decoder would.
bool writeSurfacePlane(IDirect3DSurface9* surface, int plane, const uint8_t* src, UINT srcPitch);

// --- WGL_NV_DX_interop ---
// The WGL extension string (wglGetExtensionsStringARB). wglGetProcAddress gives the interop's entry
// points only while it names "WGL_NV_DX_interop"; an empty string leaves the extension out.
void setWGLExtensions(const std::string& extensions);
// Interop devices open and objects registered / locked right now.
int wglOpenDevices();
int wglRegisteredObjects();
int wglLockedObjects();
// The next wglGetExtensionsStringARB call waits inside until releaseWGLExtensionQuery(), so a test
// can hold a thread in the middle of a GL table initialisation; waitForHeldWGLExtensionQuery()
// returns once a caller waits there.
void holdNextWGLExtensionQuery();
void waitForHeldWGLExtensionQuery();
void releaseWGLExtensionQuery();

}  // namespace winsim
