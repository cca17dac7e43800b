#pragma once
// Run-time access to EGL. The library links no EGL: the interop resources and the OpenGL renderer
// reach it through
//   - capi::dso / capi::internal::dll_helper<egl::EGLLib> / egl::api_dll: loads the EGL library by
//     name and resolves each function on first use, behind free forwarding functions named like the
//     EGL functions (the twelve the pbuffer resources call);
//   - EGLFunctions: a table bound to the EGL library that Qt has already loaded in the process.
//
// Library names tried, in order (the first that loads wins):
//   Windows: libEGL.dll, libEGL.dll, libEGLd.dll, libEGLd.dll - only from the application directory
//            and the system directory, never from the current directory or PATH (by full path
//            where Windows 7 lacks the search flags, see trustedlibraryload.h);
//   elsewhere (the system's EGL): libEGL.so.1, libEGL.so, libEGLd.so.1, libEGLd.so - through the
//            dynamic linker's ordinary search.
// A directory prefix (tests) is put in front of each name.
//
// Threads: no locks. Everything runs on the thread whose GL context is current; the process-wide
// api_dll is created by the first forwarding call and lives until the process ends.
//
// Include <EGL/egl.h> only where EGL is called; this header needs its types for the tables.

// The library defines the forwarding functions itself: declare them without the import/export
// decoration of the system headers, so that they can be defined here and kept local to the library.
#if !defined(EGLAPI)
#define EGLAPI
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "eglloader_functions.inc"

#include <atomic>
#include <string>
#include <vector>

namespace capi {

using ModuleHandle = void*;  // HMODULE on Windows, a dlopen handle elsewhere

// A loaded dynamic library.
class dso {
 public:
  dso() = default;
  virtual ~dso();
  dso(const dso&) = delete;
  dso& operator=(const dso&) = delete;

  // The symbol, or the symbol with a leading underscore, or null (also without a module).
  virtual void* resolve(const char* name);

  bool isLoaded() const { return module_ != nullptr; }
  ModuleHandle module() const { return module_; }
  // The file name tried last: after a successful load, the one that loaded.
  const char* fileName() const { return fileName_; }

  // Builds the file name of one candidate into buf (truncated to fit).
  static void buildFileName(char* buf, size_t size, const char* prefix, const char* baseName,
                            int version);
  // Tries one file name; true when it loaded (the module then stays loaded).
  bool loadFile(const char* fileName);

 protected:
  ModuleHandle module_ = nullptr;
  char fileName_[256] = {};
};

namespace internal {

// Loads the library family T (which lists its base names and versions) at construction.
template <class T>
class dll_helper {
 public:
  // prefix goes in front of every candidate name (a directory ending in a separator, or empty).
  explicit dll_helper(const char* prefix = "");
  virtual ~dll_helper() = default;
  dll_helper(const dll_helper&) = delete;
  dll_helper& operator=(const dll_helper&) = delete;

  void* resolve(const char* name) { return lib_.resolve(name); }
  bool isLoaded() const { return lib_.isLoaded(); }
  const char* fileName() const { return lib_.fileName(); }
  // The candidate names in the order they are tried.
  static std::vector<std::string> candidateNames(const char* prefix = "");

 private:
  T lib_;
};

// Prints the loader's version banner to standard error, once per process.
void printVersionBannerOnce();

}  // namespace internal
}  // namespace capi

namespace egl {

// The EGL library family.
class EGLLib : public capi::dso {
 public:
  static const char* const* baseNames();  // null-terminated
  static const int* versions();           // terminated by 0
};

// The process-wide EGL binding behind the forwarding functions: one pointer slot per core EGL
// function, filled on first use. The slots are atomics: the widgets' GL thread (the GUI thread) and
// every Qt Quick render thread call EGL through them, and may be the first to fill one.
class api_dll : public capi::internal::dll_helper<EGLLib> {
 public:
  explicit api_dll(const char* prefix = "") : dll_helper(prefix) {}
  // The process-wide instance, created by the first call and never destroyed.
  static api_dll& instance();

#define OVK_EGL_CORE_SLOT(name) std::atomic<decltype(&::name)> name##_{nullptr};
  OVK_EGL_CORE_FUNCTIONS(OVK_EGL_CORE_SLOT)
#undef OVK_EGL_CORE_SLOT
};

}  // namespace egl

// Typedefs of the ANGLE entry points EGLFunctions carries; the system headers may not have them.
typedef EGLBoolean(EGLAPIENTRYP OvkPfnCreateStreamProducerD3DTextureNV12ANGLE)(
    EGLDisplay dpy, EGLStreamKHR stream, const EGLAttrib* attribs);
typedef EGLBoolean(EGLAPIENTRYP OvkPfnStreamPostD3DTextureNV12ANGLE)(
    EGLDisplay dpy, EGLStreamKHR stream, void* texture, const EGLAttrib* attribs);
typedef EGLDeviceEXT(EGLAPIENTRYP OvkPfnCreateDeviceANGLE)(EGLint deviceType, void* nativeDevice,
                                                          const EGLAttrib* attribs);
typedef EGLBoolean(EGLAPIENTRYP OvkPfnReleaseDeviceANGLE)(EGLDeviceEXT device);

// EGL entry points bound to the EGL library Qt loaded. One instance inside each user; load() once,
// on the GL thread.
class EGLFunctions {
 public:
  EGLFunctions() = default;
  ~EGLFunctions();
  EGLFunctions(const EGLFunctions&) = delete;
  EGLFunctions& operator=(const EGLFunctions&) = delete;

  // False only when no EGL library is loaded in the process. Entries may stay null; users test the
  // ones they need.
  bool load();
  // GetProcAddress / dlsym on the module; null without one.
  void* resolve(const char* name) const;

#define OVK_EGL_CORE_ENTRY(name) decltype(&::name) name = nullptr;
  OVK_EGL_CORE_FUNCTIONS(OVK_EGL_CORE_ENTRY)
#undef OVK_EGL_CORE_ENTRY

  PFNEGLCREATESTREAMKHRPROC eglCreateStreamKHR = nullptr;
  PFNEGLDESTROYSTREAMKHRPROC eglDestroyStreamKHR = nullptr;
  PFNEGLSTREAMATTRIBKHRPROC eglStreamAttribKHR = nullptr;
  PFNEGLQUERYSTREAMKHRPROC eglQueryStreamKHR = nullptr;
  PFNEGLQUERYSTREAMU64KHRPROC eglQueryStreamu64KHR = nullptr;
  PFNEGLSTREAMCONSUMERGLTEXTUREEXTERNALKHRPROC eglStreamConsumerGLTextureExternalKHR = nullptr;
  PFNEGLSTREAMCONSUMERACQUIREKHRPROC eglStreamConsumerAcquireKHR = nullptr;
  PFNEGLSTREAMCONSUMERRELEASEKHRPROC eglStreamConsumerReleaseKHR = nullptr;
  PFNEGLQUERYDEVICEATTRIBEXTPROC eglQueryDeviceAttribEXT = nullptr;
  PFNEGLQUERYDEVICESTRINGEXTPROC eglQueryDeviceStringEXT = nullptr;
  PFNEGLQUERYDEVICESEXTPROC eglQueryDevicesEXT = nullptr;
  PFNEGLQUERYDISPLAYATTRIBEXTPROC eglQueryDisplayAttribEXT = nullptr;
  PFNEGLGETPLATFORMDISPLAYEXTPROC eglGetPlatformDisplayEXT = nullptr;
  PFNEGLCREATEPLATFORMWINDOWSURFACEEXTPROC eglCreatePlatformWindowSurfaceEXT = nullptr;
  PFNEGLCREATEPLATFORMPIXMAPSURFACEEXTPROC eglCreatePlatformPixmapSurfaceEXT = nullptr;
  PFNEGLSTREAMCONSUMERGLTEXTUREEXTERNALATTRIBSNVPROC eglStreamConsumerGLTextureExternalAttribsNV =
      nullptr;
  OvkPfnCreateStreamProducerD3DTextureNV12ANGLE eglCreateStreamProducerD3DTextureNV12ANGLE = nullptr;
  OvkPfnStreamPostD3DTextureNV12ANGLE eglStreamPostD3DTextureNV12ANGLE = nullptr;
  void* reserved0 = nullptr;  // never filled
  void* reserved1 = nullptr;  // never filled
  OvkPfnCreateDeviceANGLE eglCreateDeviceANGLE = nullptr;
  OvkPfnReleaseDeviceANGLE eglReleaseDeviceANGLE = nullptr;

  capi::ModuleHandle module = nullptr;
  bool loaded = false;
};

// The forwarding functions: each loads the process-wide api_dll on first use and calls the EGL
// function it resolves; without it they return EGL's failure value (EGL_NOT_INITIALIZED for
// eglGetError). They are the library's own definitions of these names: on ELF platforms they are
// hidden so that they never stand in for the system EGL that Qt calls. They come from <EGL/egl.h>'s
// declarations, so callers simply include that header and this one.
