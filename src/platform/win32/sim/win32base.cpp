// The thread's last-error code and Sleep.
#include <windows.h>

#include <chrono>
#include <thread>

namespace {
thread_local DWORD lastError = 0;
}

extern "C" {

// Reading leaves the code in place; it stays until the same thread calls SetLastError again, even
// across successful calls.
DWORD WINAPI GetLastError() { return lastError; }
void WINAPI SetLastError(DWORD code) { lastError = code; }

void WINAPI Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}
