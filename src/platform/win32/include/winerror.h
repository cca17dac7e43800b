#pragma once
#pragma GCC system_header
// Win32 error codes (what GetLastError reports).
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_INVALID_DATA 13L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_OPEN_FAILED 110L
#define ERROR_NOT_LOCKED 158L
#define ERROR_LOCK_FAILED 167L
#define ERROR_BUSY 170L
