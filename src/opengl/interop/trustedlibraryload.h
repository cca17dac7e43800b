#pragma once
// Loading a run-time library on Windows from the application and system directories only.
//
// The first attempt asks LoadLibraryExA to search just those two directories
// (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32). A Windows 7 without the
// update that brought these flags refuses them with ERROR_INVALID_PARAMETER; the library is then
// loaded by its full path, first in the application directory (GetModuleFileNameW of the program),
// then in the system directory (GetSystemDirectoryW). A bare name is never handed to the default
// search, which would look in the current directory and on PATH as well.
//
// The Windows calls come in through TrustedLoadApi, so the order of attempts can be tested
// anywhere; on Windows trustedLoadApi() binds the real functions.

#include <cstdint>

namespace capi {
namespace internal {

struct TrustedLoadApi {
  // LoadLibraryExA(name, nullptr, flags) and LoadLibraryExW(path, nullptr, flags): a module or null.
  void* (*loadLibraryExA)(const char* name, uint32_t flags);
  void* (*loadLibraryExW)(const wchar_t* path, uint32_t flags);
  uint32_t (*getLastError)();
  // As GetModuleFileNameW(nullptr, buf, size) and GetSystemDirectoryW(buf, size): the length
  // written, 0 on failure; a result of `size` or more means the buffer was too small.
  uint32_t (*getModuleFileNameW)(wchar_t* buf, uint32_t size);
  uint32_t (*getSystemDirectoryW)(wchar_t* buf, uint32_t size);
};

// The SDK's values (checked against its headers on Windows).
constexpr uint32_t kLoadLibrarySearchApplicationDir = 0x00000200;
constexpr uint32_t kLoadLibrarySearchSystem32 = 0x00000800;
constexpr uint32_t kLoadWithAlteredSearchPath = 0x00000008;  // a full path's own folder for its dependencies
constexpr uint32_t kErrorInvalidParameter = 87;

// `name` is a plain ASCII file name ("libEGL.dll"); a name with a folder part gets the first attempt
// only. The module, or null when no attempt loaded it.
void* loadFromTrustedDirectories(const char* name, const TrustedLoadApi& api);

#if defined(_WIN32)
const TrustedLoadApi& trustedLoadApi();
#endif

}  // namespace internal
}  // namespace capi
