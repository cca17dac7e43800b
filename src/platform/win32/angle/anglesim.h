#pragma once
// Internals of the ANGLE-like EGL stand-in, shared by its files. The stand-in is a libEGL of its
// own: it forwards every EGL call to the system's EGL (Mesa) and adds ANGLE's extensions on top,
// each in a file of its own that registers itself here at load time:
//   - display extensions (named in eglQueryString(dpy, EGL_EXTENSIONS) while enabled),
//   - entry points (answered by eglGetProcAddress while their extension is enabled),
//   - client-buffer types of eglCreatePbufferFromClientBuffer, texture-backed pbuffers of
//     eglCreatePbufferSurface, share-handle resolvers (whose textures a pbuffer may wrap),
//   - surfaces of the stand-in's own (pbuffers bound to textures; eglDestroySurface,
//     eglBindTexImage, eglReleaseTexImage and eglQuerySurface reach them).
// Register from a static object's constructor (see ANGLESIM_REGISTER).
//
// Test seam (winsim::egl): extensions switched off, calls failing with a chosen EGL error.
//
// Threads: registration runs while the library loads; everything else takes the stand-in's lock
// only around its tables, never across a call into the system EGL or GL.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace anglesim {

// ---- the system EGL ----
// The system EGL's own entry of an EGL function (core or extension), or null.
void* systemProc(const char* name);
template <class Fn>
Fn systemEntry(const char* name) {
  return reinterpret_cast<Fn>(systemProc(name));
}
// A GL function of the current context (through the system EGL), or null.
void* glProc(const char* name);

// ---- errors and faults ----
// Every entry point of the stand-in calls this first: when the seam made `call` fail, the thread's
// EGL error becomes the chosen one and the result is true (the caller returns its failure value).
bool failing(const char* call);
// Sets the error the next eglGetError of this thread reports (calls the stand-in answers itself).
void setError(EGLint error);

// ---- extensions and entry points ----
void registerDisplayExtension(const char* name);
bool extensionEnabled(const std::string& name);
// eglGetProcAddress(name) answers `fn` while `extension` is enabled.
void registerProc(const char* extension, const char* name, void (*fn)());

// ---- surfaces of the stand-in ----
class Surface {
 public:
  virtual ~Surface() = default;
  virtual EGLBoolean bindTexImage(EGLint buffer) = 0;
  virtual EGLBoolean releaseTexImage(EGLint buffer) = 0;
  // EGL_FALSE with the error set for attributes it does not know.
  virtual EGLBoolean query(EGLint attribute, EGLint* value) = 0;
  // The Direct3D memory behind the surface, which a texture bound to it aliases; null when none.
  virtual const struct SharedPixels* sharedPixels() const { return nullptr; }
  // eglQuerySurfacePointerANGLE and the like: false when the attribute is not the surface's.
  virtual bool queryPointer(EGLint attribute, void** value) {
    (void)attribute;
    (void)value;
    return false;
  }
};
// Takes ownership; the handle stays valid until eglDestroySurface.
EGLSurface adoptSurface(std::unique_ptr<Surface> surface);
// The stand-in's surface behind a handle, or null for a system surface. Held by the caller for
// the duration of its call.
std::shared_ptr<Surface> findSurface(EGLSurface handle);
// Surfaces of the stand-in alive (tests prove nothing leaks).
int liveSurfaceCount();

// eglCreatePbufferFromClientBuffer of a buffer type: the factory returns a surface, or null with
// the error set. Only while `extension` is enabled; other types go to the system EGL.
using ClientBufferFactory = std::function<std::unique_ptr<Surface>(
    EGLDisplay dpy, EGLClientBuffer buffer, EGLConfig config, const EGLint* attribs)>;
void registerClientBuffer(const char* extension, EGLenum bufferType, ClientBufferFactory factory);

// eglCreatePbufferSurface of a texture-bindable pbuffer (EGL_TEXTURE_FORMAT given): the factory
// makes it, or null with the error set. Plain pbuffers go to the system EGL.
using PbufferFactory =
    std::function<std::unique_ptr<Surface>(EGLDisplay dpy, EGLConfig config, const EGLint* attribs)>;
void registerTexturePbuffer(PbufferFactory factory);

// Pixels behind a share handle, as a pbuffer wraps them. `keepAlive` holds the memory.
struct SharedPixels {
  std::shared_ptr<void> keepAlive;
  uint8_t* bytes = nullptr;
  unsigned width = 0;
  unsigned height = 0;
  unsigned rowPitch = 0;
  bool bgra = true;  // 32-bit B, G, R, A bytes; else R, G, B, A
};
// A resolver returns false for handles it does not know.
using ShareHandleResolver = std::function<bool(void* handle, SharedPixels* out)>;
void registerShareHandleResolver(ShareHandleResolver resolver);
bool resolveShareHandle(void* handle, SharedPixels* out);

// Uploads 32-bit pixels into the texture bound to GL_TEXTURE_2D in the current context: the point
// where the real platform would share the memory. False without a context or a bound texture.
bool uploadToBoundTexture(const SharedPixels& pixels);

// A texture bound to a pbuffer with eglBindTexImage aliases its Direct3D memory: later writes show
// through. The stand-in models it by uploading again, when the memory changed, whenever the
// texture's context asks EGL for its current context or is made current (as every draw of Qt's
// does) - the nearest it can come to sharing memory with a real GL texture. The alias ends at
// eglReleaseTexImage and eglDestroySurface.
void refreshAliases();

// Deletes GL textures of the stand-in's own in `context`: now when it is current, else the next
// time it is (the same hooks as the aliases), or never when it is destroyed first (they go with it).
void deleteTexturesOf(EGLContext context, const GLuint* names, int count);

// Attribute value from an EGL_NONE-terminated list, or `fallback`.
EGLint attribute(const EGLint* attribs, EGLint name, EGLint fallback);

struct Registrar {
  template <class Fn>
  Registrar(Fn fn) {  // NOLINT: implicit on purpose, see ANGLESIM_REGISTER
    fn();
  }
};
#define ANGLESIM_CONCAT2(a, b) a##b
#define ANGLESIM_CONCAT(a, b) ANGLESIM_CONCAT2(a, b)
// ANGLESIM_REGISTER { registerDisplayExtension(...); ... };
#define ANGLESIM_REGISTER static const ::anglesim::Registrar ANGLESIM_CONCAT(registrar_, __LINE__) = []()

// ---- seam ----
namespace seam {
void setExtensionEnabled(const std::string& name, bool enabled);
void failCall(const std::string& call, EGLint error, int times);
void clearFaults();
int faultsDelivered(const std::string& call);
int callCount(const std::string& call);
std::vector<std::string> callsReached();
void setConfigWithoutTextureBinding(EGLint configId);
void reset();
}  // namespace seam

}  // namespace anglesim
