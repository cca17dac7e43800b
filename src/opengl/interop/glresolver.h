#pragma once
// GL entry points looked up through the current Qt context, and the process-wide table of the
// WGL_NV_DX_interop entry points.
//
// Threads: the thread whose GL context is current. The process-wide table is initialised once for
// all threads (a second caller waits for the first), and a re-initialisation publishes a new table
// whole, so no thread ever reads a half-filled one.

#include <cstdint>

// The function from the current context, else from Qt's GL module; null without a current context.
void* getProcAddress(const char* name);

// getProcAddress(name), else the first of name + "ARB", "OES", "EXT", "ANGLE", "NV" that resolves;
// a suffixed hit is reported on standard output as "extension resolved: <name>".
void* resolveGLFunction(const char* name);
// The same with another lookup in place of getProcAddress (tests).
using GLProcLookup = void* (*)(const char* name);
void* resolveGLFunction(const char* name, GLProcLookup lookup);

#if defined(_WIN32)
#define OVK_WINAPI __stdcall
#else
#define OVK_WINAPI
#endif

// The WGL_NV_DX_interop entry points, named without their "wgl" prefix. HANDLE is void*, BOOL int.
struct GLFunctionTable {
  using HandleNV = void*;
  int(OVK_WINAPI* DXSetResourceShareHandleNV)(void* dxObject, HandleNV shareHandle) = nullptr;
  HandleNV(OVK_WINAPI* DXOpenDeviceNV)(void* dxDevice) = nullptr;
  int(OVK_WINAPI* DXCloseDeviceNV)(HandleNV device) = nullptr;
  HandleNV(OVK_WINAPI* DXRegisterObjectNV)(HandleNV device, void* dxObject, unsigned int name,
                                           unsigned int type, unsigned int access) = nullptr;
  int(OVK_WINAPI* DXUnregisterObjectNV)(HandleNV device, HandleNV object) = nullptr;
  int(OVK_WINAPI* DXObjectAccessNV)(HandleNV object, unsigned int access) = nullptr;
  int(OVK_WINAPI* DXLockObjectsNV)(HandleNV device, int count, HandleNV* objects) = nullptr;
  int(OVK_WINAPI* DXUnlockObjectsNV)(HandleNV device, int count, HandleNV* objects) = nullptr;
  bool initialized = false;
  // The context offers WGL_NV_DX_interop2: only then may Direct3D 10 and 11 devices be opened (the
  // first revision of the extension knows Direct3D 9 devices only).
  bool interop2 = false;

  // Marks the table initialised, then resolves the entries when the current context offers the
  // extension; on OpenGL ES it stops at once, without a context it warns. On Windows the context is
  // asked; elsewhere WGL's own extension string and wglGetProcAddress are (see glresolver.cpp).
  void initialize();
};

// The process-wide table, initialised by the first call of any thread; callers on other threads
// wait for that initialisation to end.
GLFunctionTable& gl();
// Initialises a new process-wide table on the calling thread's current context and publishes it
// for every thread (the resources' one second initialisation). Tables published earlier stay
// valid, so a reader holding one is never left with freed memory.
void reinitializeGL();
