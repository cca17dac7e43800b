/*
 * Supplies the constants and function pointer types for calling the WGL extension string query and
 * the sharing of DirectX objects with OpenGL. Only types are declared, so a program must fetch
 * each entry point at run time and cast it to the matching type.
 */
#pragma once
#pragma GCC system_header
// WGL extensions: WGL_ARB_extension_string and WGL_NV_DX_interop (with its second version, which
// adds Direct3D 10 and 11 devices and no new entry points).
#include <windows.h>

#ifndef WGL_ARB_extension_string
#define WGL_ARB_extension_string 1
typedef const char*(WINAPI* PFNWGLGETEXTENSIONSSTRINGARBPROC)(HDC hdc);
#endif

#ifndef WGL_NV_DX_interop
#define WGL_NV_DX_interop 1
#define WGL_ACCESS_READ_ONLY_NV 0x00000000
#define WGL_ACCESS_READ_WRITE_NV 0x00000001
#define WGL_ACCESS_WRITE_DISCARD_NV 0x00000002
typedef BOOL(WINAPI* PFNWGLDXSETRESOURCESHAREHANDLENVPROC)(void* dxObject, HANDLE shareHandle);
typedef HANDLE(WINAPI* PFNWGLDXOPENDEVICENVPROC)(void* dxDevice);
typedef BOOL(WINAPI* PFNWGLDXCLOSEDEVICENVPROC)(HANDLE hDevice);
// The returned HANDLE is what the lock, unlock, access and unregister types take as hObject or
// hObjects.
typedef HANDLE(WINAPI* PFNWGLDXREGISTEROBJECTNVPROC)(HANDLE hDevice, void* dxObject, unsigned int name,
                                                    unsigned int type, unsigned int access);
typedef BOOL(WINAPI* PFNWGLDXUNREGISTEROBJECTNVPROC)(HANDLE hDevice, HANDLE hObject);
typedef BOOL(WINAPI* PFNWGLDXOBJECTACCESSNVPROC)(HANDLE hObject, unsigned int access);
// hObjects must hold count handles, all registered on hDevice; GL may touch the objects only
// between lock and unlock.
typedef BOOL(WINAPI* PFNWGLDXLOCKOBJECTSNVPROC)(HANDLE hDevice, int count, HANDLE* hObjects);
typedef BOOL(WINAPI* PFNWGLDXUNLOCKOBJECTSNVPROC)(HANDLE hDevice, int count, HANDLE* hObjects);
#endif

#ifndef WGL_NV_DX_interop2
#define WGL_NV_DX_interop2 1
#endif
