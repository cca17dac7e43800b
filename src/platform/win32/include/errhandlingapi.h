#pragma once
#pragma GCC system_header
// The calling thread's last-error code.
#include <windows.h>

extern "C" {
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD code);
}
