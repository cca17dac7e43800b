#pragma once
#pragma GCC system_header
// Window and device-context handles.
#include <windows.h>

typedef struct HWND__* HWND;
typedef struct HDC__* HDC;
typedef struct HGLRC__* HGLRC;
