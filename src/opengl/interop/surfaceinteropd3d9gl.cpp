/*
 * Shows Direct3D 9 decoder surfaces in desktop OpenGL: each frame is stretched on the decoder's
 * device into a render target that is shared into the caller's GL texture. A map builds or reuses
 * the target, registers it, copies the frame, then locks and binds it; unmap unbinds and unlocks.
 * The target lasts from frame to frame while the size stays the same, and slot 0 of `interop`
 * holds its registration. The order matters, since Direct3D may write the target only while GL
 * does not hold the lock.
 */
#include "surfaceinteropd3d9gl.h"
#include "qtlogcategories.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace d3d9 {

namespace {

constexpr const char* kLogFile = "opengl/surfaceinteropd3d9gl.cpp";

// Filled by position, so the texts must stay in the order of the struct's members.
const ovk::interop::WGLCallTexts kCalls = {
    kLogFile,
    "(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL",
    "(interop_obj = gl().DXRegisterObjectNV(interop_dev, dx_surface.Get(), *tex, GL_TEXTURE_2D, "
    "WGL_ACCESS_READ_ONLY_NV)) != NULL",
    "gl().DXLockObjectsNV(interop_dev, 1, &interop_obj)",
    "gl().DXObjectAccessNV(interop_obj, WGL_ACCESS_READ_ONLY_NV)",
    "gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj)",
    "gl().DXUnregisterObjectNV(interop_dev, interop_obj)",
    "gl().DXCloseDeviceNV(interop_dev)",
};

constexpr ovk::interop::WGLClosingRule kClosing = ovk::interop::WGLClosingRule::DropDirect3DAndRefuseMap;

// Rebuild rule: the render target follows the frame size (width, height); a rebuild drops the base's
// Direct3D objects first.

// Re-initialisation of the GL table asked for by this resource kind (once per process).
std::once_flag g_tableRetried;

// Does nothing when no context is current.
void bindTexture(GLuint texture) {
  if (QOpenGLContext* ctx = QOpenGLContext::currentContext()) ctx->functions()->glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

GLInteropResource::GLInteropResource(IDirect3DDevice9* dev) : InteropResource(dev), interop(kCalls) {}

// A surface still shared (a map without its unmap) is given back by `interop`, with the context current.
GLInteropResource::~GLInteropResource() = default;

// *texture is an input here: the frame is shared into the name the caller passes, which is left
// unchanged.
bool GLInteropResource::map(IDirect3DSurface9* surface, GLuint* texture, int w, int h, int) {
  using ovk::interop::MapFailure;
  // Closing is not counted as a failure: mapFailures is not told.
  if (is_starting_close()) {
    if (kClosing == ovk::interop::WGLClosingRule::DropDirect3DAndRefuseMap) releaseDX();
    return false;
  }
  if (!surface || !texture || !d3ddev) return failed(MapFailure::Permanent, "bad arguments");
  // ensureSurface has already reported why, so this only drops what a half-finished build may have
  // left, such as a texture without its level.
  if (!ensureSurface(w, h, *texture)) {
    releaseDX();
    return false;
  }
  // A map without its unmap gives the old registration back first.
  interop.release(0);
  if (!registerSurface(*texture)) return failed(interop.failureKind(), interop.failedCall());
  // Must come before the lock. A failed copy is transient, as the next frame may succeed, but its
  // registration is given back at once.
  if (!copyFrame(surface, w, h)) {
    interop.release(0);
    return failed(MapFailure::Transient, "IDirect3DDevice9::StretchRect");
  }
  if (!shareWithGL()) return failed(interop.failureKind(), interop.failedCall());
  bindTexture(*texture);
  mapFailures.succeeded();
  return true;
}

bool GLInteropResource::unmap(GLuint) {
  // False when there is nothing to unlock, for example after a map that failed before registering.
  if (!interop.registered(0) || !interop.isOpen()) return false;
  // Unbound first, because GL must not use the texture once it is unlocked.
  bindTexture(0);
  return interop.unlock(0);
}

bool GLInteropResource::ensureSurface(int w, int h, GLuint) {
  if (const char* why = ovk::interop::wglUnavailable(&g_tableRetried, ovk::interop::WGLDeviceKind::D3D9))
    return failed(ovk::interop::MapFailure::Permanent, why);
  // width and height are stored only after a successful build, and dx_surface is tested too, so a
  // failed build is not taken for a reusable target.
  if (dx_surface && width == w && height == h) return true;
  releaseDX();
  if (!createSurface(w, h)) return failed(ovk::interop::MapFailure::Permanent, "IDirect3DDevice9::CreateTexture");
  width = w;
  height = h;
  return true;
}

bool GLInteropResource::createSurface(int w, int h) {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  // Without a current context the target gets the format without alpha.
  const bool has_alpha = ctx && ctx->format().hasAlpha();
  // Must be null going in: Direct3D then creates a new shared resource and returns its handle,
  // instead of opening an existing one.
  HANDLE share_handle = nullptr;
  HRESULT hr = d3ddev->CreateTexture(UINT(w), UINT(h), 1, D3DUSAGE_RENDERTARGET,
                                     has_alpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                     dx_texture.ReleaseAndGetAddressOf(), &share_handle);
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D9GL Interop error@%d. d3ddev->CreateTexture(w, h, 1, (0x00000001L), has_alpha ? D3DFMT_A8R8G8B8 : "
             "D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, dx_texture.ReleaseAndGetAddressOf(), &share_handle): (0x%x) HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    return false;
  }
  hr = dx_texture->GetSurfaceLevel(0, dx_surface.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D9GL Interop error@%d. dx_texture->GetSurfaceLevel(0, dx_surface.ReleaseAndGetAddressOf()): (0x%x) "
             "HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    return false;
  }
  // The extension wants the share handle set before the surface is registered. A failure is only
  // logged.
  if (!gl().DXSetResourceShareHandleNV(dx_surface.Get(), share_handle))
    ovk::interop::warnWGL(kLogFile, __LINE__, "gl().DXSetResourceShareHandleNV(dx_surface.Get(), share_handle)");
  return true;
}

bool GLInteropResource::registerSurface(GLuint texture) {
  return interop.open(d3ddev) && interop.registerObject(0, dx_surface.Get(), texture);
}

bool GLInteropResource::copyFrame(IDirect3DSurface9* surface, int w, int h) {
  // Decoder surfaces copy in even rectangles: 1919x1079 reads 1918x1078, stretched over the whole
  // target.
  const RECT src{0, 0, LONG(w & ~1), LONG(h & ~1)};
  const HRESULT hr = d3ddev->StretchRect(surface, &src, dx_surface.Get(), nullptr, D3DTEXF_NONE);
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D9GL Interop error@%d. d3ddev->StretchRect(surface, &src, dx_surface.Get(), 0, D3DTEXF_NONE): (0x%x) "
             "HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    return false;
  }
  return true;
}

// The hand-off of the Direct3D work to GL: the lock is where the extension lets GL read what the
// device wrote before it.
bool GLInteropResource::shareWithGL() { return interop.lock(0); }

bool GLInteropResource::failed(ovk::interop::MapFailure kind, const char* why) {
  mapFailures.failed(this, kind, why);
  return false;
}

}  // namespace d3d9
