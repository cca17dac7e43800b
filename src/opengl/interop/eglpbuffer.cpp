/*
 * Helpers shared by resources that show a Direct3D 11 surface as an OpenGL texture through an EGL
 * pbuffer. They work on an EGLPbuffer owned by the caller: the current context and display are
 * recorded in it first, the pbuffer is then attached to its texture, and teardown empties it
 * again. Because EGL and OpenGL act on what is current, the calls belong on the thread whose GL
 * context is current. A separate check compares the decoder's adapter with ANGLE's. The Site
 * passed along makes log lines carry the calling resource's file, line and function.
 */
#include "eglpbuffer.h"
#include "qtlogcategories.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QtGlobal>

#include <orkabasekits/log4z.h>

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

namespace ovk {
namespace interop {

namespace {
// Returns a pointer into path, not a copy, so it lives only as long as path does. Both separators
// count: "src/a\b.cpp" gives "b.cpp", a path without any comes back whole, and one ending in a
// separator gives an empty string. path must not be null.
const char* baseName(const char* path) {
  const char* slash = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') slash = p + 1;
  return slash;
}

// A warning of the site's resource: a process-log WARN, or a Qt warning.
#define OVK_SITE_WARN(site, ...)                                                                      \
  do {                                                                                                \
    if ((site).log == Log::Qt)                                                                        \
      QMessageLogger((site).file, (site).line, (site).function).warning(ovkEgl(), __VA_ARGS__);                 \
    else                                                                                              \
      LOG_FORMAT(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_WARN, (site).file, (site).line, __VA_ARGS__);         \
  } while (0)

// An error of the site's resource: a process-log ERROR, or a Qt critical message.
#define OVK_SITE_ERROR(site, ...)                                                                     \
  do {                                                                                                \
    if ((site).log == Log::Qt)                                                                        \
      QMessageLogger((site).file, (site).line, (site).function).critical(ovkEgl(), __VA_ARGS__);                \
    else                                                                                              \
      LOG_FORMAT(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_ERROR, (site).file, (site).line, __VA_ARGS__);        \
  } while (0)
}  // namespace

void warnEGLError(const Site& site, const char* expression) {
  // Reading the error also resets it, so it is taken before the EGL calls below can replace it.
  // For the same reason callers come here straight after the call that failed, on the same thread.
  const EGLint error = eglGetError();
  const char* text = eglQueryString(eglGetCurrentDisplay(), error);
  QMessageLogger(site.file, site.line, site.function)
      .warning(ovkEgl(), "EGL error@%d<<%s. %s: %#x %s", site.line, baseName(site.file), expression, unsigned(error),
               text ? text : "");
}

// On false the structure may be partly filled: without a display, the context found just before
// stays recorded. Both handles are only borrowed from the current state, which is why releaseEGL
// forgets them without destroying them.
bool takeCurrentEGL(EGLPbuffer* egl, const void* owner, const Site& site) {
  egl->context = eglGetCurrentContext();
  if (!egl->context) {
    OVK_SITE_WARN(site, "Failed to get current EGL context - this: %p", owner);
    return false;
  }
  egl->dpy = eglGetCurrentDisplay();
  if (!egl->dpy) {
    OVK_SITE_WARN(site, "Failed to get current EGL display");
    return false;
  }
  const char* version = eglQueryString(egl->dpy, EGL_VERSION);
  const char* apis = eglQueryString(egl->dpy, EGL_CLIENT_APIS);
  QMessageLogger(site.file, site.line, site.function)
      .debug(ovkEgl(), "EGL version: %s, client api: %s", version ? version : "", apis ? apis : "");
  return true;
}

// eglBindTexImage attaches the pbuffer's colour buffer to whatever texture is bound to
// GL_TEXTURE_2D, so egl->texture has to be bound first. The release comes before the bind because
// EGL refuses a buffer that is still bound to a texture. reportBindFailure decides only whether a
// failed bind is logged. Afterwards GL_TEXTURE_2D is left at 0, not at the caller's earlier
// binding.
void bindPbufferTexture(EGLPbuffer* egl, const Site& site, bool reportBindFailure) {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  QOpenGLFunctions* f = ctx ? ctx->functions() : nullptr;
  if (f) f->glBindTexture(GL_TEXTURE_2D, egl->texture);
  if (!eglReleaseTexImage(egl->dpy, egl->surface, EGL_BACK_BUFFER))
    warnEGLError(site, "eglReleaseTexImage(egl->dpy, egl->surface, EGL_BACK_BUFFER)");
  if (!eglBindTexImage(egl->dpy, egl->surface, EGL_BACK_BUFFER) && reportBindFailure)
    warnEGLError(site, "eglBindTexImage(egl->dpy, egl->surface, EGL_BACK_BUFFER)");
  if (f) f->glBindTexture(GL_TEXTURE_2D, 0);
  egl->isBind = true;
}

void releaseEGL(EGLPbuffer* egl, int reason, const void* owner, const Site& site) {
  if (!egl) return;
  // Runs ahead of the early return, so surfaces kept from an earlier failed destroy get another
  // try even when this structure is already empty. That also makes a repeated release harmless.
  egl->kept.retry();
  if (!egl->context && !egl->surface && !egl->dpy && !egl->texture) return;
  QMessageLogger(site.file, site.line, site.function)
      .debug(ovkEgl(), "[%s %d] this: %p, context: %p, surface: %p, display: %p, reason: %d", site.function, site.line, owner,
             egl->context, egl->surface, egl->dpy, reason);
  if (egl->surface) {
    // A pbuffer needs no current context to be destroyed; one that cannot be is kept for later.
    const EGLDisplay dpy = egl->dpy;
    // Display and surface are copied into locals and captured by value: the fields are cleared
    // right below, while a kept attempt may run again later.
    const EGLSurface surface = egl->surface;
    egl->kept.attempt("eglDestroySurface", [dpy, surface] { return eglDestroySurface(dpy, surface) == EGL_TRUE; });
    egl->surface = nullptr;
  }
  // Objects of ANGLE's own display are never terminated.
  egl->dpy = nullptr;
  egl->context = nullptr;
  // Deleted in its own share group, or handed to it: never a name of whatever context is current.
  egl->gl.deleteTexture(egl->texture);
  egl->texture = 0;
  egl->isBind = false;
}

const char* const kOtherAdapterWhy =
    "the decoder's adapter is not ANGLE's: a share handle opens only on the adapter that made it";

// Each step needs the interface obtained by the one before, and the || chain stops at the first
// failure. *luid is written only on success, so callers must not read it after false.
bool adapterLuidOf(ID3D11Device* device, LUID* luid) {
  if (!device) return false;
  Microsoft::WRL::ComPtr<IDXGIDevice> dxgi;
  Microsoft::WRL::ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (FAILED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.GetAddressOf()))) ||
      FAILED(dxgi->GetAdapter(adapter.GetAddressOf())) || FAILED(adapter->GetDesc(&desc)))
    return false;
  *luid = desc.AdapterLuid;
  return true;
}

namespace {
// ANGLE's Direct3D 11 device as the display publishes it (no reference of the caller's), or null.
ID3D11Device* displayD3D11Device(EGLDisplay dpy) {
  // EGL_EXT_device_query is a client extension in EGL 1.5 terms; some displays list it as theirs.
  if (!hasExtensionName(eglQueryString(dpy, EGL_EXTENSIONS), "EGL_EXT_device_query") &&
      !hasExtensionName(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_query"))
    return nullptr;
  auto queryDisplay =
      reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto queryDevice = reinterpret_cast<PFNEGLQUERYDEVICEATTRIBEXTPROC>(eglGetProcAddress("eglQueryDeviceAttribEXT"));
  if (!queryDisplay || !queryDevice) return nullptr;
  // EGL returns both attributes as pointer-sized integers; zero counts as no device.
  EGLAttrib device = 0, d3d = 0;
  if (queryDisplay(dpy, EGL_DEVICE_EXT, &device) != EGL_TRUE || !device) return nullptr;
  // A display on another renderer (Direct3D 9, a GL driver) answers EGL_BAD_ATTRIBUTE here.
  if (queryDevice(reinterpret_cast<EGLDeviceEXT>(device), EGL_D3D11_DEVICE_ANGLE, &d3d) != EGL_TRUE || !d3d)
    return nullptr;
  return reinterpret_cast<ID3D11Device*>(d3d);
}
}  // namespace

// Unknown is distinct from Other: it means that one side could not be determined, including a null
// decoder, for which ANGLE's device is not queried at all.
ShareAdapter compareWithDisplayAdapter(EGLDisplay dpy, const LUID* decoder, const void* owner, const Site& site) {
  LUID angle{};
  if (!decoder || !adapterLuidOf(displayD3D11Device(dpy), &angle)) {
    // Clear what a failed query left, so that the resource's next EGL error is its own.
    eglGetError();
    QMessageLogger(site.file, site.line, site.function)
        .debug(ovkEgl(), "the adapters of the decoder and of ANGLE's device are not known - this: %p", owner);
    return ShareAdapter::Unknown;
  }
  // An LUID is one 64-bit value in two halves, so both must match: 0:5 and 1:5 are different
  // adapters.
  const bool same = decoder->LowPart == angle.LowPart && decoder->HighPart == angle.HighPart;
  QMessageLogger(site.file, site.line, site.function)
      .debug(ovkEgl(), "decoder adapter: %08lx:%08lx, ANGLE's adapter: %08lx:%08lx - this: %p",
             static_cast<unsigned long>(decoder->HighPart), static_cast<unsigned long>(decoder->LowPart),
             static_cast<unsigned long>(angle.HighPart), static_cast<unsigned long>(angle.LowPart), owner);
  return same ? ShareAdapter::Same : ShareAdapter::Other;
}

// Returns the new texture name, or 0 on failure. It is not stored in egl->texture; the caller has
// to do that for bindPbufferTexture and releaseEGL to find it.
GLuint createEGLTexture(EGLPbuffer* egl, int width, int height, const void* owner, const Site& site) {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  QOpenGLFunctions* f = ctx ? ctx->functions() : nullptr;
  if (!f) {
    OVK_SITE_ERROR(site, "[%s %d] invalid gl context - this: %p", site.function, site.line, owner);
    return 0;
  }
  const GLuint t = egl->gl.genTexture();
  if (!t) {
    OVK_SITE_ERROR(site, "glGenTextures failed - this: %p, error: %d", owner, int(f->glGetError()));
    return 0;
  }
  f->glBindTexture(GL_TEXTURE_2D, t);
  // The default minification filter expects mipmaps, and this texture has only level 0; without a
  // plain filter it would be incomplete and could not be sampled.
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // A null pointer allocates storage with undefined contents. The internal format repeats
  // GL_BGRA_EXT because OpenGL ES wants it to match the pixel format.
  f->glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, width, height, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
  f->glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

}  // namespace interop
}  // namespace ovk
