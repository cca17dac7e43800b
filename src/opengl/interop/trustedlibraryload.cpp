#include "trustedlibraryload.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace capi {
namespace internal {

namespace {

// The result of a GetModuleFileNameW / GetSystemDirectoryW style call, with the buffer grown
// until the whole path fits; empty on failure.
std::wstring queryPath(uint32_t (*query)(wchar_t*, uint32_t)) {
  std::wstring buf(260, L'\0');
  for (;;) {
    const uint32_t n = query(&buf[0], uint32_t(buf.size()));
    if (n == 0) return std::wstring();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return std::wstring();  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

std::wstring folderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

void* loadFromTrustedDirectories(const char* name, const TrustedLoadApi& api) {
  if (!name || !*name) return nullptr;
  if (void* module = api.loadLibraryExA(name, kLoadLibrarySearchApplicationDir | kLoadLibrarySearchSystem32))
    return module;
  if (api.getLastError() != kErrorInvalidParameter) return nullptr;  // the flags were understood
  // Only a plain file name is looked for in the two folders; a name with a folder part is not
  // the caller's to have searched.
  for (const char* c = name; *c; ++c)
    if (*c == '\\' || *c == '/' || *c == ':') return nullptr;
  std::wstring file;
  for (const char* c = name; *c; ++c) file += wchar_t(static_cast<unsigned char>(*c));
  const std::wstring folders[] = {folderOf(queryPath(api.getModuleFileNameW)), queryPath(api.getSystemDirectoryW)};
  for (const std::wstring& folder : folders) {
    if (folder.empty()) continue;  // never fall back to a bare name
    const std::wstring path = folder + L"\\" + file;
    if (void* module = api.loadLibraryExW(path.c_str(), kLoadWithAlteredSearchPath)) return module;
  }
  return nullptr;
}

#if defined(_WIN32)
static_assert(kLoadLibrarySearchApplicationDir == LOAD_LIBRARY_SEARCH_APPLICATION_DIR, "SDK value");
static_assert(kLoadLibrarySearchSystem32 == LOAD_LIBRARY_SEARCH_SYSTEM32, "SDK value");
static_assert(kLoadWithAlteredSearchPath == LOAD_WITH_ALTERED_SEARCH_PATH, "SDK value");
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER, "SDK value");

const TrustedLoadApi& trustedLoadApi() {
  static const TrustedLoadApi api = {
      [](const char* name, uint32_t flags) -> void* { return LoadLibraryExA(name, nullptr, flags); },
      [](const wchar_t* path, uint32_t flags) -> void* { return LoadLibraryExW(path, nullptr, flags); },
      []() -> uint32_t { return GetLastError(); },
      [](wchar_t* buf, uint32_t size) -> uint32_t { return GetModuleFileNameW(nullptr, buf, size); },
      [](wchar_t* buf, uint32_t size) -> uint32_t { return GetSystemDirectoryW(buf, size); },
  };
  return api;
}
#endif

}  // namespace internal
}  // namespace capi
