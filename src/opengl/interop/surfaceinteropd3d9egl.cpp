#include "eglpbuffer.h"  // first: see eglloader.h
#include "qtlogcategories.h"

#include "surfaceinteropd3d9egl.h"

#include <QtGlobal>

#include <atomic>

#include <windows.h>

#include <ostrel/gpuhandoff.h>

#include "surfaceinterop.h"

using ovk::interop::EGLPbuffer;

namespace d3d9 {

namespace {

std::atomic<int> instances{0};

#define D3D9EGL_WARN_HR(expr, hr) \
  qCWarning(ovkEgl, "D3D9EGL Interop error@%d. " expr ": (0x%x) HRESULT:%d", __LINE__, unsigned(hr), int(hr))

}  // namespace

EGLInteropResource::EGLInteropResource(IDirect3DDevice9* dev) : InteropResource(dev), egl(new EGLPbuffer()) {
  qCWarning(ovkEgl, "[%s %d] this: %p, ref count: %d", "d3d9::EGLInteropResource::EGLInteropResource", __LINE__,
           static_cast<void*>(this), ++instances);
  const HRESULT hr = d3ddev ? d3ddev->CreateQuery(D3DQUERYTYPE_EVENT, dx_query.ReleaseAndGetAddressOf()) : E_POINTER;
  if (FAILED(hr)) {
    D3D9EGL_WARN_HR("d3device->CreateQuery(D3DQUERYTYPE_EVENT, &dx_query)", hr);
    dx_query.Reset();
  } else {
    dx_query->Issue(D3DISSUE_END);
  }
}

EGLInteropResource::~EGLInteropResource() {
  qCWarning(ovkEgl, "[%s %d] this: %p, ref count: %d", "d3d9::EGLInteropResource::~EGLInteropResource", __LINE__,
           static_cast<void*>(this), --instances);
  releaseEGL(ovk::interop::kReleaseDestruction);
  delete egl;
  dx_query.Reset();
}

bool EGLInteropResource::map(IDirect3DSurface9* surface, GLuint* texture, int w, int h, int) {
  // Names handed to this context's group by releases elsewhere are deleted here.
  ovk::interop::GLObjectOwner::collect();
  if (is_starting_close()) {
    releaseEGL(ovk::interop::kReleaseClosing);
    return false;
  }
  const char* why = "the shared surface cannot be built";
  if (!surface || !texture || !ensureSurface(w, h, &why)) {
    releaseEGL(ovk::interop::kReleaseRebuild);
    // A surface that cannot be built will not build on the next frame either: the stream falls back.
    mapFailures_.failed(this, ovk::interop::MapFailure::Permanent, why);
    return false;
  }
  // DXVA2 surfaces copy in even rectangles only.
  const RECT src{0, 0, LONG(w & ~1), LONG(h & ~1)};
  const HRESULT hr = d3ddev->StretchRect(surface, &src, dx_surface.Get(), nullptr, D3DTEXF_NONE);
  if (FAILED(hr)) {
    D3D9EGL_WARN_HR("d3ddev->StretchRect(surface, &src, dx_surface.Get(), 0, D3DTEXF_NONE)", hr);
    // A copy that fails frame after frame would leave the tile black for good.
    mapFailures_.failed(this, ovk::interop::MapFailure::Transient, "StretchRect");
    return false;
  }
  waitForCopy();
  *texture = egl->texture;
  ovk::interop::bindPbufferTexture(egl, OVK_QT_SITE("d3d9::EGLInteropResource::map"), false);
  mapFailures_.succeeded();
  return true;
}

bool EGLInteropResource::unmap(GLuint) {
  if (releasesAtUnmap()) releaseEGL(ovk::interop::kReleaseClosing);
  return true;
}

void EGLInteropResource::set_is_starting_close_ui(bool closing) {
  // exchange_starting_close_ui returns the previous mark, so only a change from open to closing
  // releases; repeated calls do nothing.
  if (exchange_starting_close_ui(closing) == closing) return;
  if (closing) releaseEGL(ovk::interop::kReleaseClosing);
}

bool EGLInteropResource::holdsGLResources() const { return egl->holdsGLResources(); }

// ---- map's steps -------------------------------------------------------------------------------

bool EGLInteropResource::ensureSurface(int w, int h, const char** why) {
  if (egl->surface && width == w && height == h) return true;
  releaseEGL(ovk::interop::kReleaseRebuild);
  if (!ovk::interop::takeCurrentEGL(egl, this, OVK_QT_SITE("d3d9::EGLInteropResource::ensureSurface"))) return false;
  const EGLint cfgAttribs[] = {EGL_RED_SIZE,   8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                               EGL_ALPHA_SIZE, 8, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE,
                               EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig egl_cfg = nullptr;
  EGLint count = 0;
  if (eglChooseConfig(egl->dpy, cfgAttribs, &egl_cfg, 1, &count) == EGL_FALSE) {
    qCWarning(ovkEgl, "Failed to create EGL configuration - error: %x", unsigned(eglGetError()));
    return false;
  }
  const char* extensions = eglQueryString(egl->dpy, EGL_EXTENSIONS);
  if (!extensions) {
    egl->dpy = nullptr;
    egl->context = nullptr;
    return false;
  }
  const bool clientBuffer = hasExtensionName(extensions, "EGL_ANGLE_d3d_share_handle_client_buffer");
  const bool surfacePointer = hasExtensionName(extensions, "EGL_ANGLE_query_surface_pointer");
  if (!clientBuffer && !surfacePointer) {
    qCWarning(ovkEgl, "EGL extension 'kEGL_ANGLE_query_surface_pointer' or 'ANGLE_d3d_share_handle_client_buffer' is "
             "required!");
    return false;
  }
  if (!clientBuffer) {
    // Without the client-buffer extension no pbuffer can wrap the shared render target: every frame
    // would be an empty texture reported as mapped.
    qCWarning(ovkEgl, "EGL extension 'EGL_ANGLE_d3d_share_handle_client_buffer' is required to share the surface - this: %p",
             static_cast<void*>(this));
    return false;
  }
  // ANGLE opens the render target's legacy share handle on its own device.
  if (!decoderOnTheDisplaysAdapter()) {
    *why = ovk::interop::kOtherAdapterWhy;
    return false;
  }
  EGLint rgba = 1;
  if (!eglGetConfigAttrib(egl->dpy, egl_cfg, EGL_BIND_TO_TEXTURE_RGBA, &rgba)) rgba = 1;
  qCDebug(ovkEgl, "choose egl display:%p config: %p/%d, has alpha: %d", egl->dpy, egl_cfg, count, rgba);
  const EGLint attribs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_TEXTURE_FORMAT, rgba ? EGL_TEXTURE_RGBA : EGL_TEXTURE_RGB,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};

  HANDLE texture_share_handle = nullptr;
  const bool has_alpha = rgba != 0;
  HRESULT hr = d3ddev ? d3ddev->CreateTexture(UINT(w), UINT(h), 1, D3DUSAGE_RENDERTARGET,
                                              has_alpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                              dx_texture.ReleaseAndGetAddressOf(), &texture_share_handle)
                      : E_POINTER;
  if (FAILED(hr)) {
    D3D9EGL_WARN_HR("d3ddev->CreateTexture(w, h, 1, (0x00000001L), has_alpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8, "
                    "D3DPOOL_DEFAULT, dx_texture.ReleaseAndGetAddressOf(), &texture_share_handle)",
                    hr);
    return false;
  }
  hr = dx_texture->GetSurfaceLevel(0, dx_surface.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    D3D9EGL_WARN_HR("dx_texture->GetSurfaceLevel(0, dx_surface.ReleaseAndGetAddressOf())", hr);
    return false;
  }
  dx_texture.Reset();  // the level keeps its texture alive

  {
    egl->surface = eglCreatePbufferFromClientBuffer(egl->dpy, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE,
                                                    texture_share_handle, egl_cfg, attribs);
    if (!egl->surface) {
      ovk::interop::warnEGLError(OVK_QT_SITE("d3d9::EGLInteropResource::ensureSurface"),
                                 "(egl->surface = eglCreatePbufferFromClientBuffer(egl->dpy, "
                                 "EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, texture_share_handle, egl_cfg, attribs))");
      return false;
    }
    qCDebug(ovkEgl, "pbuffer surface from client buffer: %p", egl->surface);
  }
  egl->texture = ovk::interop::createEGLTexture(egl, w, h, this, OVK_QT_SITE("d3d9::EGLInteropResource::createEGLTexture"));
  egl->isBind = false;
  width = w;
  height = h;
  return true;
}

bool EGLInteropResource::decoderOnTheDisplaysAdapter() {
  // The decoder's adapter: its creator's LUID of the adapter ordinal it was made on (9Ex only).
  LUID decoder{};
  bool known = false;
  Microsoft::WRL::ComPtr<IDirect3D9> d3d;
  Microsoft::WRL::ComPtr<IDirect3D9Ex> d3dEx;
  D3DDEVICE_CREATION_PARAMETERS created{};
  if (d3ddev && SUCCEEDED(d3ddev->GetDirect3D(d3d.GetAddressOf())) && SUCCEEDED(d3d.As(&d3dEx)) &&
      SUCCEEDED(d3ddev->GetCreationParameters(&created)))
    known = SUCCEEDED(d3dEx->GetAdapterLUID(created.AdapterOrdinal, &decoder));
  // A display that does not say where ANGLE runs is trusted, as before.
  return ovk::interop::compareWithDisplayAdapter(egl->dpy, known ? &decoder : nullptr, this,
                                                 OVK_QT_SITE("d3d9::EGLInteropResource::ensureSurface")) !=
         ovk::interop::ShareAdapter::Other;
}

void EGLInteropResource::waitForCopy() {
  // The producing device's work is handed to GL here: ANGLE's device samples what the decoder's
  // device copied. Go on either way (the next frame tries again).
  ostrel::waitForGpu(ostrel::GpuHandoff::EventQuery, d3ddev, dx_query);
}

void EGLInteropResource::releaseEGL(int reason) {
  releaseDX();
  ovk::interop::releaseEGL(egl, reason, this, OVK_QT_SITE("d3d9::EGLInteropResource::releaseEGL"));
}

}  // namespace d3d9
