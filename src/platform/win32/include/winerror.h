/*
 * Supplies the result codes that calls return and the sign tests that sort them into success and
 * failure. COM, DXGI and wait results are cast to the signed HRESULT, whereas the ERROR_ codes are
 * plain positive numbers for comparison with GetLastError.
 */
#pragma once
// Error codes: HRESULTs of COM and of DXGI, and the Win32 error codes the library tests for.
#include <windows.h>

// Tests the sign alone, so S_FALSE (1) passes as well as S_OK.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
// Both wait results are positive and pass SUCCEEDED, so a caller waiting on a keyed mutex must
// compare with them explicitly.
#define WAIT_ABANDONED static_cast<HRESULT>(0x00000080)
#define WAIT_TIMEOUT static_cast<HRESULT>(0x00000102)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002)
#define E_POINTER static_cast<HRESULT>(0x80004003)
#define E_FAIL static_cast<HRESULT>(0x80004005)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000E)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057)

#define DXGI_ERROR_INVALID_CALL static_cast<HRESULT>(0x887A0001)
#define DXGI_ERROR_NOT_FOUND static_cast<HRESULT>(0x887A0002)
#define DXGI_ERROR_UNSUPPORTED static_cast<HRESULT>(0x887A0004)
#define DXGI_ERROR_DEVICE_REMOVED static_cast<HRESULT>(0x887A0005)
#define DXGI_ERROR_DEVICE_HUNG static_cast<HRESULT>(0x887A0006)
#define DXGI_ERROR_DEVICE_RESET static_cast<HRESULT>(0x887A0007)
#define DXGI_ERROR_WAS_STILL_DRAWING static_cast<HRESULT>(0x887A000A)
#define DXGI_ERROR_DRIVER_INTERNAL_ERROR static_cast<HRESULT>(0x887A0020)

// Win32 error codes (GetLastError), among them those WGL_NV_DX_interop reports.
#define ERROR_SUCCESS 0L
// FAILED does not detect these codes: 170 is not negative.
#define ERROR_INVALID_HANDLE 6L
#define ERROR_INVALID_DATA 13L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_OPEN_FAILED 110L
#define ERROR_NOT_LOCKED 158L
#define ERROR_LOCK_FAILED 167L
#define ERROR_BUSY 170L
