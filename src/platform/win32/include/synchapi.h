#pragma once
#pragma GCC system_header
// Suspending the calling thread.
#include <windows.h>

#define INFINITE 0xFFFFFFFF

extern "C" {
void WINAPI Sleep(DWORD milliseconds);
}
