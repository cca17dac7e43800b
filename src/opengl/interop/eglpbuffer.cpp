#include "eglpbuffer.h"
#include "qtlogcategories.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QtGlobal>

#include <orkabasekits/log4z.h>

namespace ovk {
namespace interop {

namespace {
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
  const EGLint error = eglGetError();
  const char* text = eglQueryString(eglGetCurrentDisplay(), error);
  QMessageLogger(site.file, site.line, site.function)
      .warning(ovkEgl(), "EGL error@%d<<%s. %s: %#x %s", site.line, baseName(site.file), expression, unsigned(error),
               text ? text : "");
}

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
  egl->kept.retry();
  if (!egl->context && !egl->surface && !egl->dpy && !egl->texture) return;
  QMessageLogger(site.file, site.line, site.function)
      .debug(ovkEgl(), "[%s %d] this: %p, context: %p, surface: %p, display: %p, reason: %d", site.function, site.line, owner,
             egl->context, egl->surface, egl->dpy, reason);
  if (egl->surface) {
    // A pbuffer needs no current context to be destroyed; one that cannot be is kept for later.
    const EGLDisplay dpy = egl->dpy;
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
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  f->glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, width, height, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
  f->glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

}  // namespace interop
}  // namespace ovk
