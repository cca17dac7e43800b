#include "surfaceinteropd3d11gl.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace d3d11 {

namespace {

constexpr const char* kLogFile = "opengl/surfaceinteropd3d11gl.cpp";

const ovk::interop::WGLCallTexts kCalls = {
    kLogFile,
    "(interop_dev = gl().DXOpenDeviceNV(d3ddev.Get())) != NULL",
    "(interop_obj[plane] = gl().DXRegisterObjectNV(interop_dev, d3dtex[plane].Get(), *tex, GL_TEXTURE_2D, "
    "WGL_ACCESS_READ_ONLY_NV)) != NULL",
    "gl().DXLockObjectsNV(interop_dev, 1, &interop_obj[plane])",
    "gl().DXObjectAccessNV(interop_obj[plane], WGL_ACCESS_READ_ONLY_NV)",
    "gl().DXUnlockObjectsNV(interop_dev, 1, &interop_obj[plane])",
    "gl().DXUnregisterObjectNV(interop_dev, interop_obj[plane])",
    "gl().DXCloseDeviceNV(interop_dev)",
};

// Rebuild rule: plane textures follow the decoder format and the frame size; once this many plane
// textures were made, a rebuild drops them all before making the new one.
constexpr int kPlaneTexturesBeforeFullRebuild = 2;

// Re-initialisation of the GL table asked for by this resource kind (once per process).
std::once_flag g_tableRetried;

// Format of the texture of a plane, by decoder format.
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

GLInteropResource::GLInteropResource() : interop(kCalls), d3dtex(2) { d3dtex.reserve(3); }

// A plane still shared (a map without its unmap) is given back by `interop`, with the context current.
GLInteropResource::~GLInteropResource() = default;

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

bool GLInteropResource::map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int w,
                            int h, int plane) {
  using ovk::interop::MapFailure;
  if (is_starting_close()) return false;
  if (!surface || !texture || !d3ddev || plane < 0 || plane > 1) return failed(MapFailure::Permanent, "bad arguments");
  tex[plane] = *texture;
  D3D11_TEXTURE2D_DESC desc{};
  surface->GetDesc(&desc);
  if (!ensureTexture(desc.Format, w, h, *texture, plane)) return false;
  // A plane mapped again before its unmap gives its old registration back first.
  interop.release(plane);
  if (!registerPlane(*texture, plane)) return failed(interop.failureKind(), interop.failedCall());
  fillPlane(surface.Get(), subresource, desc, w, h, plane);
  if (!shareWithGL(plane)) return failed(interop.failureKind(), interop.failedCall());
  bindTexture(*texture);
  mapFailures.succeeded();
  return true;
}

bool GLInteropResource::unmap(GLuint texture) {
  const int plane = texture == tex[0] ? 0 : 1;
  if (!interop.registered(plane)) return false;
  bindTexture(0);
  return interop.unlock(plane);
}

bool GLInteropResource::ensureTexture(DXGI_FORMAT surfaceFormat, int w, int h, GLuint, int plane) {
  if (const char* why = ovk::interop::wglUnavailable(&g_tableRetried, ovk::interop::WGLDeviceKind::D3D11))
    return failed(ovk::interop::MapFailure::Permanent, why);
  if (surfaceFormat == format && d3dtex[plane] && width == w && height == h) return true;
  if (count == kPlaneTexturesBeforeFullRebuild) {
    d3dtex.assign(2, nullptr);
    count = 0;
  }
  if (!createPlaneTexture(surfaceFormat, w, h, plane))
    return failed(ovk::interop::MapFailure::Permanent, "ID3D11Device::CreateTexture2D");
  ++count;
  width = w;
  height = h;
  format = surfaceFormat;
  return true;
}

bool GLInteropResource::createPlaneTexture(DXGI_FORMAT surfaceFormat, int w, int h, int plane) {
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
    qWarning("D3D11GL Interop error@%d. d3ddev->CreateTexture2D(&desc, 0, &d3dtex[plane]): (0x%x) HRESULT:%d",
             __LINE__, unsigned(hr), int(hr));
    return false;
  }
  return true;
}

// One interop device serves both planes of a frame: opening a second one would orphan the first
// plane's registration.
bool GLInteropResource::registerPlane(GLuint texture, int plane) {
  return interop.open(d3ddev.Get()) && interop.registerObject(plane, d3dtex[plane].Get(), texture);
}

void GLInteropResource::fillPlane(ID3D11Texture2D* surface, int subresource, const D3D11_TEXTURE2D_DESC& desc, int w,
                                  int h, int plane) {
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> ctx;
  d3ddev->GetImmediateContext(ctx.GetAddressOf());
  D3D11_BOX box{};
  box.left = 0;
  box.right = UINT(w);
  box.front = 0;
  box.back = 1;
  box.top = plane == 0 ? 0 : desc.Height;
  box.bottom = plane == 0 ? UINT(h) : desc.Height + UINT(h / 2);
  ctx->CopySubresourceRegion(d3dtex[plane].Get(), 0, 0, 0, 0, surface, UINT(subresource), &box);
}

// The hand-off of the Direct3D work to GL: the lock is where the extension lets GL read what the
// device wrote before it.
bool GLInteropResource::shareWithGL(int plane) { return interop.lock(plane); }

bool GLInteropResource::failed(ovk::interop::MapFailure kind, const char* why) {
  mapFailures.failed(this, kind, why);
  return false;
}

}  // namespace d3d11
