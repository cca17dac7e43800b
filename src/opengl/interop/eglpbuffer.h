#pragma once
// What the EGL pbuffer resources (Direct3D 11 and Direct3D 9) share: the EGL side of a pbuffer bound
// to a GL texture of the resource's own, its release with a reason, the texture's creation and
// release, and the EGL error message. Messages name the calling resource's operation, source file
// and line (a `Site`), as if the resource logged them itself.
//
// Threads: the GL thread of the resource (the one whose EGL/GL context is current).

#include "eglloader.h"  // first: see eglloader.h
#include "globjectowner.h"
#include "surfaceinterop.h"

#include <windows.h>

typedef unsigned int GLuint;
struct ID3D11Device;

namespace ovk {
namespace interop {

// Which logger a resource's messages go to: the process log, or Qt's message logger (whose errors
// are critical messages).
enum class Log { Process, Qt };

// Where a message comes from: the resource's source file, line and operation name, and its logger.
struct Site {
  const char* file;
  int line;
  const char* function;
  Log log = Log::Process;
};

// Release reasons.
enum ReleaseReason { kReleaseClosing = 0, kReleaseDestruction = 1, kReleaseRebuild = 2 };

struct EGLPbuffer {
  EGLContext context = nullptr;  // current when the surface was built
  EGLDisplay dpy = nullptr;
  EGLSurface surface = nullptr;  // the pbuffer
  GLuint texture = 0;            // what the pbuffer is bound to
  bool isBind = false;
  GLObjectOwner gl;              // makes and releases `texture` (in its own share group only)
  KeptReleases kept;             // surfaces whose eglDestroySurface failed

  bool holdsGLResources() const { return context || dpy || surface || texture; }
};

// Qt warning "EGL error@<line><<<file>. <expression>: <error> <text>" with eglGetError().
void warnEGLError(const Site& site, const char* expression);

// Destroys the pbuffer and releases the texture (see the resources' release): nothing when no
// context, surface or display is recorded. The texture goes through its owner: deleted when its
// share group is current here, else handed to it. A surface whose destruction fails is kept and
// destroyed at the next release or at teardown.
void releaseEGL(EGLPbuffer* egl, int reason, const void* owner, const Site& site);

// Records the current EGL context and display in `egl` (a warning of the site's logger when either
// is missing: false) and logs the EGL version at debug level.
bool takeCurrentEGL(EGLPbuffer* egl, const void* owner, const Site& site);

// Binds the pbuffer to its texture (release, then bind; a failed release is warned about, a failed
// bind only when `reportBindFailure`) with GL_TEXTURE_2D put back to 0, and marks it bound.
void bindPbufferTexture(EGLPbuffer* egl, const Site& site, bool reportBindFailure);

// Whether the decoder's adapter is the one ANGLE's Direct3D device runs on: a legacy share handle
// opens only on a device of the adapter that made it, so the pbuffer cannot share across adapters.
// ANGLE publishes its device through EGL_EXT_device_query (eglQueryDisplayAttribEXT(EGL_DEVICE_EXT),
// then eglQueryDeviceAttribEXT(EGL_D3D11_DEVICE_ANGLE)); Unknown when the display does not, or when
// `decoder` is null (the decoder's adapter could not be learnt).
enum class ShareAdapter { Same, Other, Unknown };
ShareAdapter compareWithDisplayAdapter(EGLDisplay dpy, const LUID* decoder, const void* owner, const Site& site);
// What a map on another adapter reports, once, through the resource's map-failure policy.
extern const char* const kOtherAdapterWhy;
// The LUID of the adapter a Direct3D 11 device runs on (IDXGIDevice, IDXGIAdapter::GetDesc); false
// when the device does not tell.
bool adapterLuidOf(ID3D11Device* device, LUID* luid);

// A GL_TEXTURE_2D of w x h with BGRA storage, linear filtering, clamped, made through `egl->gl`; 0
// (with an ERROR) without a current context or when no name can be made.
GLuint createEGLTexture(EGLPbuffer* egl, int width, int height, const void* owner, const Site& site);

}  // namespace interop
}  // namespace ovk

#define OVK_SITE(function) (::ovk::interop::Site{__FILE__, __LINE__, function})
// A site whose messages go to Qt's message logger.
#define OVK_QT_SITE(function) (::ovk::interop::Site{__FILE__, __LINE__, function, ::ovk::interop::Log::Qt})
