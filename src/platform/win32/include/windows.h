#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Windows type basics for non-Windows builds: the integer types, GUIDs and interface ids the graphics
// headers of this folder rely on, with the SDK's error codes (<winerror.h>) and IUnknown (<unknwn.h>),
// which the SDK's <windows.h> brings in as well. On Windows the SDK's own headers are found first.
#ifdef _WIN32
#error "the simulated Windows headers are for non-Windows builds; use the Windows SDK"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define STDMETHODCALLTYPE
#define WINAPI

typedef int32_t HRESULT;
typedef int32_t BOOL;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint8_t BYTE;
typedef uint8_t UINT8;
typedef uint16_t WORD;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef float FLOAT;
typedef size_t SIZE_T;
typedef uintptr_t UINT_PTR;
typedef wchar_t WCHAR;
typedef const char* LPCSTR;
typedef const wchar_t* LPCWSTR;
typedef const void* LPCVOID;
typedef void* LPVOID;
typedef void* HANDLE;
typedef void* HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

struct RECT {
  LONG left, top, right, bottom;
};

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }

// Interface ids. Each interface names its id once with WINSIM_DECLARE_IID; __uuidof takes a type or
// an expression, as the compilers of the platform allow.
namespace winsim_detail {
template <class T>
struct IidOf;
}  // namespace winsim_detail
#define WINSIM_DECLARE_IID(Interface, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)            \
  struct Interface;                                                                          \
  namespace winsim_detail {                                                                  \
  template <>                                                                                \
  struct IidOf<Interface> {                                                                  \
    static const IID& get() {                                                                \
      static const IID iid = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};                 \
      return iid;                                                                            \
    }                                                                                        \
  };                                                                                         \
  }
#define __uuidof(x) (::winsim_detail::IidOf<std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<__typeof__(x)>>>>::get())
#define IID_PPV_ARGS(pp) __uuidof(**(pp)), reinterpret_cast<void**>(pp)

#include <winerror.h>
#include <unknwn.h>

// Kernel handles. Of them the simulation knows the NT handles of shared graphics resources
// (IDXGIResource1::CreateSharedHandle); closing anything else fails.
BOOL WINAPI CloseHandle(HANDLE object);

// The parts of the SDK's <windows.h> that live in headers of their own.
#include <windef.h>
#include <errhandlingapi.h>
#include <synchapi.h>
#include <wingdi.h>
