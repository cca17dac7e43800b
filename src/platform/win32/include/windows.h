#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Windows type basics for non-Windows builds: the integer and COM types, GUIDs and HRESULT codes the
// graphics headers of this folder rely on. On Windows the SDK's own <windows.h> is found first.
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

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002)
#define E_POINTER static_cast<HRESULT>(0x80004003)
#define E_FAIL static_cast<HRESULT>(0x80004005)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000E)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057)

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

WINSIM_DECLARE_IID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

  template <class Q>
  HRESULT STDMETHODCALLTYPE QueryInterface(Q** object) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(object));
  }

 protected:
  ~IUnknown() = default;
};

// The parts of the SDK's <windows.h> that live in headers of their own.
#include <windef.h>
#include <winerror.h>
#include <errhandlingapi.h>
#include <synchapi.h>
#include <wingdi.h>
