#pragma once
#pragma GCC system_header
// Suspending the calling thread.
#include <windows.h>

extern "C" {
void WINAPI Sleep(DWORD milliseconds);
}
