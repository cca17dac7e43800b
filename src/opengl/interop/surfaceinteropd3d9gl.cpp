#include "surfaceinteropd3d9gl.h"
#include "qtlogcategories.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "surfaceinterop.h"
#include "wglinterop.h"

namespace d3d9 {

namespace {

constexpr const char* kLogFile = "opengl/surfaceinteropd3d9gl.cpp";

// Re-initialisation of the GL table asked for by this resource kind (once per process).
bool g_tableRetried = false;

}  // namespace

GLInteropResource::GLInteropResource(IDirect3DDevice9* dev) : InteropResource(dev) {}

GLInteropResource::~GLInteropResource() { releaseInterop(); }

bool GLInteropResource::ensureSurface(int w, int h, GLuint) {
  if (!ovk::interop::wglInteropReady(&g_tableRetried)) {
    set_surface_map_failed();
    return false;
  }
  if (dx_surface && width == w && height == h) return true;
  releaseDX();
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  const bool has_alpha = ctx && ctx->format().hasAlpha();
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
  if (!gl().DXSetResourceShareHandleNV(dx_surface.Get(), share_handle))
    OVK_WGL_WARN("gl().DXSetResourceShareHandleNV(dx_surface.Get(), share_handle)");
  width = w;
  height = h;
  return true;
}

bool GLInteropResource::map(IDirect3DSurface9* surface, GLuint* texture, int w, int h, int) {
  if (is_starting_close()) {
    releaseDX();
    return false;
  }
  if (!surface || !texture || !d3ddev || !ensureSurface(w, h, *texture)) {
    releaseDX();
    ovk::interop::reportMapFailure(this);
    return false;
  }
  // A map without its unmap gives the old registration back first.
  releaseInterop();
  if (!(interop_dev = gl().DXOpenDeviceNV(d3ddev))) {
    OVK_WGL_WARN("(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL");
    return false;
  }
  if (!(interop_obj =
            gl().DXRegisterObjectNV(interop_dev, dx_surface.Get(), *texture, GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV))) {
    OVK_WGL_WARN(
        "(interop_obj = gl().DXRegisterObjectNV(interop_dev, dx_surface.Get(), *tex, GL_TEXTURE_2D, "
        "WGL_ACCESS_READ_ONLY_NV)) != NULL");
    releaseInterop();
    return false;
  }
  const RECT src{0, 0, LONG(w & ~1), LONG(h & ~1)};
  const HRESULT hr = d3ddev->StretchRect(surface, &src, dx_surface.Get(), nullptr, D3DTEXF_NONE);
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D9GL Interop error@%d. d3ddev->StretchRect(surface, &src, dx_surface.Get(), 0, D3DTEXF_NONE): (0x%x) "
             "HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    releaseInterop();
    return false;
  }
  if (!gl().DXLockObjectsNV(interop_dev, 1, &interop_obj)) {
    OVK_WGL_WARN("gl().DXLockObjectsNV(interop_dev, 1, &interop_obj)");
    releaseInterop();
    return false;
  }
  if (!gl().DXObjectAccessNV(interop_obj, WGL_ACCESS_READ_ONLY_NV)) {
    OVK_WGL_WARN("gl().DXObjectAccessNV(interop_obj, WGL_ACCESS_READ_ONLY_NV)");
    releaseInterop();
    return false;
  }
  if (QOpenGLContext* ctx = QOpenGLContext::currentContext()) ctx->functions()->glBindTexture(GL_TEXTURE_2D, *texture);
  return true;
}

bool GLInteropResource::unmap(GLuint) {
  if (!interop_obj || !interop_dev) return false;
  if (QOpenGLContext* ctx = QOpenGLContext::currentContext()) ctx->functions()->glBindTexture(GL_TEXTURE_2D, 0);
  if (!gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj)) {
    OVK_WGL_WARN("gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj)");
    return false;
  }
  if (!gl().DXUnregisterObjectNV(interop_dev, interop_obj))
    OVK_WGL_WARN("gl().DXUnregisterObjectNV(interop_dev, interop_obj)");
  interop_obj = nullptr;
  if (!gl().DXCloseDeviceNV(interop_dev)) OVK_WGL_WARN("gl().DXCloseDeviceNV(interop_dev)");
  interop_dev = nullptr;
  return true;
}

void GLInteropResource::releaseInterop() {
  if (interop_obj) {
    gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj);
    gl().DXUnregisterObjectNV(interop_dev, interop_obj);
    interop_obj = nullptr;
  }
  if (interop_dev) {
    gl().DXCloseDeviceNV(interop_dev);
    interop_dev = nullptr;
  }
}

}  // namespace d3d9
