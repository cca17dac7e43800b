#include "surfaceinteropd3d11gl.h"
#include "qtlogcategories.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "surfaceinterop.h"
#include "wglinterop.h"

namespace d3d11 {

namespace {

constexpr const char* kLogFile = "opengl/surfaceinteropd3d11gl.cpp";

// Re-initialisation of the GL table asked for by this resource kind (once per process).
bool g_tableRetried = false;

// Format of the copy texture of a plane, by decoder format.
DXGI_FORMAT planeFormat(DXGI_FORMAT surfaceFormat, int plane) {
  switch (surfaceFormat) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      return plane == 0 ? DXGI_FORMAT_R8G8B8A8_UNORM : DXGI_FORMAT_UNKNOWN;
    case DXGI_FORMAT_NV12:
      return plane == 0 ? DXGI_FORMAT_R8_UNORM : DXGI_FORMAT_R8G8_UNORM;
    case DXGI_FORMAT_P010:
    case DXGI_FORMAT_P016:
      return plane == 0 ? DXGI_FORMAT_R16_UNORM : DXGI_FORMAT_R16G16_UNORM;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

void bindTexture(GLuint texture) {
  if (QOpenGLContext* ctx = QOpenGLContext::currentContext()) ctx->functions()->glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

GLInteropResource::GLInteropResource() : d3dtex(2) { d3dtex.reserve(3); }

GLInteropResource::~GLInteropResource() {
  // A plane still shared (a map without its unmap) is given back here, with the context current.
  releasePlane(0);
  releasePlane(1);
  d3dtex.clear();
}

int GLInteropResource::textureFormat(DXGI_FORMAT surfaceFormat) const {
  switch (surfaceFormat) {
    case DXGI_FORMAT_NV12:
      return 23;
    case DXGI_FORMAT_P010:
      return 35;
    case DXGI_FORMAT_P016:
      return 44;
    default:
      return -1;
  }
}

bool GLInteropResource::ensureTexture(DXGI_FORMAT surfaceFormat, int w, int h, GLuint, int plane) {
  if (!ovk::interop::wglInteropReady(&g_tableRetried)) {
    set_surface_map_failed();
    return false;
  }
  if (surfaceFormat == format && d3dtex[plane] && width == w && height == h) return true;
  if (count == 2) {
    d3dtex.assign(2, nullptr);
    count = 0;
  }
  d3dtex[plane].Reset();
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = UINT(w);
  desc.Height = UINT(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = planeFormat(surfaceFormat, plane);
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  const HRESULT hr = d3ddev->CreateTexture2D(&desc, nullptr, d3dtex[plane].ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    qCWarning(ovkWgl, "D3D11GL Interop error@%d. d3ddev->CreateTexture2D(&desc, 0, &d3dtex[plane]): (0x%x) HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    return false;
  }
  ++count;
  width = w;
  height = h;
  format = surfaceFormat;
  return true;
}

bool GLInteropResource::map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int w,
                            int h, int plane) {
  if (is_starting_close()) return false;
  if (!surface || !texture || !d3ddev || plane < 0 || plane > 1) {
    ovk::interop::reportMapFailure(this);
    return false;
  }
  tex[plane] = *texture;
  D3D11_TEXTURE2D_DESC desc{};
  surface->GetDesc(&desc);
  if (!ensureTexture(desc.Format, w, h, *texture, plane)) {
    ovk::interop::reportMapFailure(this);
    return false;
  }
  // A plane mapped again before its unmap gives its old registration back first.
  releasePlane(plane);
  // One interop device serves both planes of a frame: opening a second one would orphan the
  // first plane's registration.
  if (!interop_dev && !(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get()))) {
    OVK_WGL_WARN("(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL");
    return false;
  }
  if (!(interop_obj[plane] =
            gl().DXRegisterObjectNV(interop_dev, d3dtex[plane].Get(), *texture, GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV))) {
    OVK_WGL_WARN(
        "(interop_obj[plane] = gl().DXRegisterObjectNV(interop_dev, d3dtex[plane].Get(), *tex, GL_TEXTURE_2D, "
        "WGL_ACCESS_READ_ONLY_NV)) != NULL");
    releasePlane(plane);
    return false;
  }
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> ctx;
  d3ddev->GetImmediateContext(ctx.GetAddressOf());
  D3D11_BOX box{};
  box.left = 0;
  box.right = UINT(w);
  box.front = 0;
  box.back = 1;
  box.top = plane == 0 ? 0 : desc.Height;
  box.bottom = plane == 0 ? UINT(h) : desc.Height + UINT(h / 2);
  ctx->CopySubresourceRegion(d3dtex[plane].Get(), 0, 0, 0, 0, surface.Get(), UINT(subresource), &box);
  if (!gl().DXLockObjectsNV(interop_dev, 1, &interop_obj[plane])) {
    OVK_WGL_WARN("gl().DXLockObjectsNV(interop_dev, 1, &interop_obj[plane])");
    releasePlane(plane);
    return false;
  }
  if (!gl().DXObjectAccessNV(interop_obj[plane], WGL_ACCESS_READ_ONLY_NV)) {
    OVK_WGL_WARN("gl().DXObjectAccessNV(interop_obj[plane], WGL_ACCESS_READ_ONLY_NV)");
    gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj[plane]);
    releasePlane(plane);
    return false;
  }
  bindTexture(*texture);
  return true;
}

bool GLInteropResource::unmap(GLuint texture) {
  const int plane = texture == tex[0] ? 0 : 1;
  if (!interop_obj[plane]) return false;
  bindTexture(0);
  if (!gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj[plane])) {
    OVK_WGL_WARN("gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj[plane])");
    return false;
  }
  if (!gl().DXUnregisterObjectNV(interop_dev, interop_obj[plane]))
    OVK_WGL_WARN("gl().DXUnregisterObjectNV(interop_dev, interop_obj[plane])");
  interop_obj[plane] = nullptr;
  if (!interop_obj[1 - plane]) {
    if (!gl().DXCloseDeviceNV(interop_dev)) OVK_WGL_WARN("gl().DXCloseDeviceNV(interop_dev)");
    interop_dev = nullptr;
  }
  return true;
}

void GLInteropResource::releasePlane(int plane) {
  if (interop_obj[plane]) {
    // A locked object does not unregister; unlocking one that is not locked only fails.
    gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj[plane]);
    gl().DXUnregisterObjectNV(interop_dev, interop_obj[plane]);
    interop_obj[plane] = nullptr;
  }
  if (interop_dev && !interop_obj[0] && !interop_obj[1]) {
    gl().DXCloseDeviceNV(interop_dev);
    interop_dev = nullptr;
  }
}

}  // namespace d3d11
