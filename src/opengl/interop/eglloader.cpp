// Must come first: it declares the EGL functions without the system headers' decoration, which the
// forwarding functions below rely on to stay local to the library.
#include "eglloader.h"

#include <atomic>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>

#include "trustedlibraryload.h"
#else
#include <dlfcn.h>
#endif

namespace capi {

namespace {

// Gives back one reference to the module; the handle is cleared when that succeeded.
void freeModule(ModuleHandle& module) {
  if (!module) return;
#if defined(_WIN32)
  if (FreeLibrary(static_cast<HMODULE>(module))) module = nullptr;
#else
  if (dlclose(module) == 0) module = nullptr;
#endif
}

void* findSymbol(ModuleHandle module, const char* name) {
  if (!module || !name) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

}  // namespace

dso::~dso() { freeModule(module_); }

void* dso::resolve(const char* name) {
  if (!module_ || !name) return nullptr;
  if (void* p = findSymbol(module_, name)) return p;
  char underscored[512];
  std::snprintf(underscored, sizeof underscored, "_%s", name);
  return findSymbol(module_, underscored);
}

void dso::buildFileName(char* buf, size_t size, const char* prefix, const char* baseName, int version) {
  if (version < 0 && baseName[0] == '/') {
    std::snprintf(buf, size, "%s", baseName);
    return;
  }
#if defined(_WIN32)
  // The version never enters a Windows name, so each name is tried once per version.
  std::snprintf(buf, size, "%s%s%s", prefix, baseName, ".dll");
#else
  if (version < 0) {
    std::snprintf(buf, size, "%s%s.so", prefix, baseName);
  } else {
    std::snprintf(buf, size, "%s%s.so.%d", prefix, baseName, version);
  }
#endif
}

bool dso::loadFile(const char* fileName) {
  std::snprintf(fileName_, sizeof fileName_, "%s", fileName);
#if defined(_WIN32)
  // A bare name searched on the default path would let a library planted in the current directory
  // or on PATH be loaded in place of the real one: only the application and system directories
  // (by full path on a Windows 7 that lacks the search flags).
  module_ = internal::loadFromTrustedDirectories(fileName_, internal::trustedLoadApi());
#else
  module_ = dlopen(fileName_, RTLD_NOW | RTLD_LOCAL);
#endif
  return module_ != nullptr;
}

namespace internal {

void printVersionBannerOnce() {
  static std::atomic<bool> pending{true};
  if (!pending.exchange(false)) return;
  std::fprintf(stderr, "capi::version: %s\n", "0.6.0");
  std::fflush(nullptr);
}

template <class T>
dll_helper<T>::dll_helper(const char* prefix) {
  printVersionBannerOnce();
  for (const std::string& name : candidateNames(prefix)) {
    if (lib_.loadFile(name.c_str())) break;
  }
}

template <class T>
std::vector<std::string> dll_helper<T>::candidateNames(const char* prefix) {
  std::vector<std::string> names;
  for (const char* const* base = T::baseNames(); *base; ++base) {
    for (const int* version = T::versions(); *version; ++version) {
      char buf[256];
      dso::buildFileName(buf, sizeof buf, prefix ? prefix : "", *base, *version);
      names.emplace_back(buf);
    }
  }
  return names;
}

template class dll_helper<egl::EGLLib>;

}  // namespace internal
}  // namespace capi

namespace egl {

const char* const* EGLLib::baseNames() {
  static const char* const names[] = {"libEGL", "libEGLd", nullptr};
  return names;
}

const int* EGLLib::versions() {
#if defined(_WIN32)
  static const int versions[] = {-1, 1, 0};
#else
  // The ABI-versioned name is the one every installation has; the unversioned one only comes with
  // development files.
  static const int versions[] = {1, -1, 0};
#endif
  return versions;
}

api_dll& api_dll::instance() {
  // Never destroyed: EGL may be called until the process ends.
  static api_dll* const dll = new api_dll();
  return *dll;
}

}  // namespace egl

// ---- EGLFunctions ----------------------------------------------------------------------------

EGLFunctions::~EGLFunctions() { capi::freeModule(module); }

bool EGLFunctions::load() {
#if defined(_WIN32)
  HMODULE handle = nullptr;
  if (!GetModuleHandleExW(0, L"libEGL.dll", &handle) || !handle) return false;
  module = handle;
#else
  // RTLD_NOLOAD: only the EGL library already in the process; it takes a reference like
  // GetModuleHandleEx does, which the destructor gives back.
  void* handle = nullptr;
  for (const char* name : {"libEGL.so.1", "libEGL.so"}) {
    handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle) break;
  }
  if (!handle) return false;
  module = handle;
#endif
#define OVK_EGL_LOAD_CORE(name) name = reinterpret_cast<decltype(name)>(resolve(#name));
  OVK_EGL_CORE_FUNCTIONS(OVK_EGL_LOAD_CORE)
#undef OVK_EGL_LOAD_CORE
  auto ext = [this](const char* name) -> void* {
    return eglGetProcAddress ? reinterpret_cast<void*>(eglGetProcAddress(name)) : nullptr;
  };
#define OVK_EGL_LOAD_EXT(name) name = reinterpret_cast<decltype(name)>(ext(#name));
  OVK_EGL_LOAD_EXT(eglCreateStreamKHR)
  OVK_EGL_LOAD_EXT(eglDestroyStreamKHR)
  OVK_EGL_LOAD_EXT(eglStreamAttribKHR)
  OVK_EGL_LOAD_EXT(eglQueryStreamKHR)
  OVK_EGL_LOAD_EXT(eglQueryStreamu64KHR)
  OVK_EGL_LOAD_EXT(eglStreamConsumerGLTextureExternalKHR)
  OVK_EGL_LOAD_EXT(eglStreamConsumerAcquireKHR)
  OVK_EGL_LOAD_EXT(eglStreamConsumerReleaseKHR)
  OVK_EGL_LOAD_EXT(eglQueryDeviceAttribEXT)
  OVK_EGL_LOAD_EXT(eglQueryDeviceStringEXT)
  OVK_EGL_LOAD_EXT(eglQueryDevicesEXT)
  OVK_EGL_LOAD_EXT(eglQueryDisplayAttribEXT)
  OVK_EGL_LOAD_EXT(eglGetPlatformDisplayEXT)
  OVK_EGL_LOAD_EXT(eglCreatePlatformWindowSurfaceEXT)
  OVK_EGL_LOAD_EXT(eglCreatePlatformPixmapSurfaceEXT)
  OVK_EGL_LOAD_EXT(eglStreamConsumerGLTextureExternalAttribsNV)
  OVK_EGL_LOAD_EXT(eglCreateStreamProducerD3DTextureNV12ANGLE)
  OVK_EGL_LOAD_EXT(eglStreamPostD3DTextureNV12ANGLE)
  OVK_EGL_LOAD_EXT(eglCreateDeviceANGLE)
  OVK_EGL_LOAD_EXT(eglReleaseDeviceANGLE)
#undef OVK_EGL_LOAD_EXT
  loaded = true;
  return true;
}

void* EGLFunctions::resolve(const char* name) const { return capi::findSymbol(module, name); }

// ---- Forwarding functions --------------------------------------------------------------------

namespace {

// Resolves the slot on every call while it is still null, then calls it; `failure` without it.
// Two threads filling a slot at once store the same address.
template <class Fn, class R, class... Args>
R forward(std::atomic<Fn> egl::api_dll::*slot, const char* name, R failure, Args... args) {
  egl::api_dll& dll = egl::api_dll::instance();
  std::atomic<Fn>& entry = dll.*slot;
  Fn fn = entry.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<Fn>(dll.resolve(name));
    if (!fn) return failure;
    entry.store(fn, std::memory_order_release);
  }
  return fn(args...);
}

}  // namespace

#define OVK_FORWARD(name, failure, ...) forward(&egl::api_dll::name##_, #name, failure, __VA_ARGS__)

extern "C" {

EGLBoolean EGLAPIENTRY eglBindTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) {
  return OVK_FORWARD(eglBindTexImage, EGLBoolean(EGL_FALSE), dpy, surface, buffer);
}

EGLBoolean EGLAPIENTRY eglChooseConfig(EGLDisplay dpy, const EGLint* attrib_list, EGLConfig* configs,
                                       EGLint config_size, EGLint* num_config) {
  return OVK_FORWARD(eglChooseConfig, EGLBoolean(EGL_FALSE), dpy, attrib_list, configs, config_size,
                     num_config);
}

EGLSurface EGLAPIENTRY eglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum buftype,
                                                        EGLClientBuffer buffer, EGLConfig config,
                                                        const EGLint* attrib_list) {
  return OVK_FORWARD(eglCreatePbufferFromClientBuffer, EGLSurface(EGL_NO_SURFACE), dpy, buftype,
                     buffer, config, attrib_list);
}

EGLSurface EGLAPIENTRY eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config,
                                               const EGLint* attrib_list) {
  return OVK_FORWARD(eglCreatePbufferSurface, EGLSurface(EGL_NO_SURFACE), dpy, config, attrib_list);
}

EGLBoolean EGLAPIENTRY eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
  return OVK_FORWARD(eglDestroySurface, EGLBoolean(EGL_FALSE), dpy, surface);
}

EGLBoolean EGLAPIENTRY eglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute,
                                          EGLint* value) {
  return OVK_FORWARD(eglGetConfigAttrib, EGLBoolean(EGL_FALSE), dpy, config, attribute, value);
}

EGLContext EGLAPIENTRY eglGetCurrentContext(void) {
  return forward(&egl::api_dll::eglGetCurrentContext_, "eglGetCurrentContext", EGLContext(EGL_NO_CONTEXT));
}

EGLDisplay EGLAPIENTRY eglGetCurrentDisplay(void) {
  return forward(&egl::api_dll::eglGetCurrentDisplay_, "eglGetCurrentDisplay", EGLDisplay(EGL_NO_DISPLAY));
}

EGLint EGLAPIENTRY eglGetError(void) {
  return forward(&egl::api_dll::eglGetError_, "eglGetError", EGLint(EGL_NOT_INITIALIZED));
}

__eglMustCastToProperFunctionPointerType EGLAPIENTRY eglGetProcAddress(const char* procname) {
  return OVK_FORWARD(eglGetProcAddress, __eglMustCastToProperFunctionPointerType(nullptr), procname);
}

const char* EGLAPIENTRY eglQueryString(EGLDisplay dpy, EGLint name) {
  return OVK_FORWARD(eglQueryString, static_cast<const char*>(nullptr), dpy, name);
}

EGLBoolean EGLAPIENTRY eglReleaseTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) {
  return OVK_FORWARD(eglReleaseTexImage, EGLBoolean(EGL_FALSE), dpy, surface, buffer);
}

}  // extern "C"
