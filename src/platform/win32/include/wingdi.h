#pragma once
#pragma GCC system_header
// The WGL functions of the GDI: extension entry points are found with wglGetProcAddress.
#include <windef.h>

typedef int(WINAPI* PROC)();

extern "C" {
PROC WINAPI wglGetProcAddress(LPCSTR name);
HDC WINAPI wglGetCurrentDC();
}
