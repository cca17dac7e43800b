/*
 * Shows Direct3D 11 decoder surfaces in OpenGL ES without leaving the GPU. A map first makes sure
 * that a shared texture, a pbuffer over it and a GL texture of the frame's size exist, building
 * them in a fixed order after a size change or a release. The video processor then converts the
 * frame into the shared texture, the code waits for the decoder's device, and the pbuffer is bound
 * to the GL texture handed back. Failed maps go to the failure policy, which decides when the
 * stream moves to CPU planes.
 */
#include "eglpbuffer.h"  // first: see eglloader.h
#include "qtlogcategories.h"

#include "surfaceinteropd3d11egl.h"

#include <QtGlobal>

#include <atomic>
#include <cstring>

#include <windows.h>

#include <ostrel/gpuhandoff.h>

#include <orkabasekits/log4z.h>

using Microsoft::WRL::ComPtr;
using ovk::interop::EGLPbuffer;

namespace d3d11 {

namespace {

// The technique of the last successful build, kept to log a change. Atomic: the widgets' GL thread
// and the Qt Quick render threads build surfaces of their own.
std::atomic<int> shareType{0};
// Values of shareType. Its initial 0 stands for no successful build yet, so the first build of
// either kind differs from it and is logged.
constexpr int kShareClientBuffer = 1;
constexpr int kShareSurfacePointer = 2;
// Counts live objects for the log lines of the constructor and destructor; no decision rests on
// it.
std::atomic<int> instances{0};

// `expr` is pasted between string literals, so it must be a literal itself, and it becomes part of
// the format text: a percent sign in it would be read as a conversion. `hr` is evaluated twice, so
// pass a plain variable.
#define D3D11EGL_WARN_HR(expr, hr) \
  LOGFMTW("D3D11EGL Interop error@%d. " expr ": (0x%x) HRESULT:%d", __LINE__, unsigned(hr), int(hr))

}  // namespace

// The pbuffer record exists from here to the destructor, which is why the methods use egl without
// a null test. The video processor waits for the first build.
EGLInteropResource::EGLInteropResource() : egl(new EGLPbuffer()) {
  LOGFMTI("[%s %d] this: %p, ref count: %d", "d3d11::EGLInteropResource::EGLInteropResource", __LINE__,
          static_cast<void*>(this), ++instances);
}

EGLInteropResource::~EGLInteropResource() {
  LOGFMTI("[%s %d] this: %p, ref count: %d. isBind:%d", "d3d11::EGLInteropResource::~EGLInteropResource", __LINE__,
          static_cast<void*>(this), --instances, int(egl->isBind));
  delete vp;
  vp = nullptr;
  // Works on the record that egl points to, so it has to run before the delete below.
  releaseEGL(ovk::interop::kReleaseDestruction);
  delete egl;
  query.Reset();
  d3dctx.Reset();
  d3dtex.Reset();
}

// The decoder's format does not matter, because map converts each surface to 8-bit BGRA before GL
// sees it.
int EGLInteropResource::textureFormat(DXGI_FORMAT) const { return kTextureFormatRGB32; }

// Leaves *texture untouched when it returns false. On success the caller gets egl->texture, which
// stays the resource's own and is reused by later frames of the same size.
bool EGLInteropResource::map(ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int w, int h, int) {
  // Names handed to this context's group by releases elsewhere are deleted here.
  ovk::interop::GLObjectOwner::collect();
  // Default reason for the failure report; ensureSurface replaces it when the adapters differ.
  const char* why = "the shared surface cannot be built";
  if (!ensureSurface(w, h, &why)) {
    // ensureSurface can stop halfway, for instance with a pbuffer but no GL texture, so the
    // partial build is dropped before the failure is reported.
    releaseEGL(ovk::interop::kReleaseRebuild);
    // A surface that cannot be built will not build on the next frame either: the stream falls back.
    mapFailures_.failed(this, ovk::interop::MapFailure::Permanent, why);
    return false;
  }
  // Keeps the conversion to the frame's part of a larger decoder surface: a 1920x1080 frame in a
  // 1920x1088 surface uses rows 0 to 1079.
  const RECT rect = {0, 0, w, h};
  vp->setSourceRect(rect);
  vp->setSourceColor(sourceColor);
  const bool ok = vp->process(surface.Get(), subresource);
  if (!ok) {
    // A processor that cannot be created ends interop at once. A failed conversion counts towards
    // kTransientMapFailuresBeforeFallback: seven in a row go unreported, the eighth is reported.
    if (vp->creationFailed) {
      qCWarning(ovkEgl, "create vp processor failed. Treat as surface map failed.");
      mapFailures_.failed(this, ovk::interop::MapFailure::Permanent, "the video processor cannot be created");
    } else {
      // A conversion that fails frame after frame would leave the tile black for good.
      mapFailures_.failed(this, ovk::interop::MapFailure::Transient, "the video processor's conversion");
    }
    return false;
  }
  // Stands between conversion and bind, since GL must not sample the texture while the decoder's
  // device is still writing it.
  waitForConversion();
  *texture = egl->texture;
  ovk::interop::bindPbufferTexture(egl, OVK_SITE("d3d11::EGLInteropResource::map"), true);
  // Sets the run of transient failures back to zero, so failures with a good frame between them do
  // not add up.
  mapFailures_.succeeded();
  return true;
}

// Outside closing nothing is released here, which lets the next map of the same size reuse the
// pbuffer and the texture.
bool EGLInteropResource::unmap(GLuint) {
  if (releasesAtUnmap()) releaseEGL(ovk::interop::kReleaseClosing);
  return true;
}

// Acts on a change of the mark: the exchange gives back the earlier value, so a repeated true does
// not release again. Clearing the mark releases nothing; a later map builds what is missing.
void EGLInteropResource::set_is_starting_close_ui(bool closing) {
  if (exchange_starting_close_ui(closing) == closing) return;
  if (closing) releaseEGL(ovk::interop::kReleaseClosing);
}

bool EGLInteropResource::holdsGLResources() const { return egl->holdsGLResources(); }

// ---- map's steps -------------------------------------------------------------------------------

bool EGLInteropResource::ensureSurface(int w, int h, const char** why) {
  // A stream that goes from 1920x1080 to 1280x720 fails this test and is rebuilt, as is one whose
  // surface was released meanwhile.
  if (egl->surface && width == w && height == h) return true;
  releaseEGL(ovk::interop::kReleaseRebuild);
  qCDebug(ovkEgl, "[%s %d] update egl and dx - this: %p", "d3d11::EGLInteropResource::ensureSurface", __LINE__,
         static_cast<void*>(this));
  // The steps below work on egl->dpy, so this one comes before them.
  if (!ovk::interop::takeCurrentEGL(egl, this, OVK_SITE("d3d11::EGLInteropResource::ensureSurface"))) return false;
  ShareExtensions share;
  if (!readShareExtensions(&share)) return false;
  // Both share types hand a legacy handle across: ANGLE opens ours, or we open ANGLE's.
  if (!decoderOnTheDisplaysAdapter()) {
    *why = ovk::interop::kOtherAdapterWhy;
    return false;
  }
  EGLConfig config = nullptr;
  if (!chooseConfig(&config)) return false;
  ComPtr<IDXGIResource> resource;
  // Made even when the surface-pointer technique is the one available: prepareConversion needs an
  // output, and wrapSurfacePointer swaps it later.
  if (!createSharedTexture(w, h, &resource)) return false;
  prepareConversion();
  // If the query fails, RGBA is assumed, in line with the bind attribute that chooseConfig asked
  // for.
  EGLint rgba = 1;
  if (!eglGetConfigAttrib(egl->dpy, config, EGL_BIND_TO_TEXTURE_RGBA, &rgba)) rgba = 1;
  const EGLint attribs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_TEXTURE_FORMAT, rgba ? EGL_TEXTURE_RGBA : EGL_TEXTURE_RGB,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
  bool built = false;
  // The client buffer goes first. A refused pbuffer leaves built false, so the surface pointer
  // gets its turn; a shared handle that cannot be had ends the build.
  if (share.clientBuffer && !wrapClientBuffer(resource.Get(), config, attribs, &built)) return false;
  if (!built && (!share.surfacePointer || !wrapSurfacePointer(config, attribs))) return false;
  egl->texture = ovk::interop::createEGLTexture(egl, w, h, this, OVK_SITE("d3d11::EGLInteropResource::createEGLTexture"));
  egl->isBind = false;
  // Recorded at the end, since the early return at the top takes these as the size of a finished
  // surface.
  width = w;
  height = h;
  return true;
}

bool EGLInteropResource::readShareExtensions(ShareExtensions* share) {
  const char* extensions = eglQueryString(egl->dpy, EGL_EXTENSIONS);
  // Without an extension string the display is of no use: it is dropped from the record along with
  // its context.
  if (!extensions) {
    egl->dpy = nullptr;
    egl->context = nullptr;
    return false;
  }
  share->clientBuffer = std::strstr(extensions, "EGL_ANGLE_d3d_share_handle_client_buffer") != nullptr;
  share->surfacePointer = std::strstr(extensions, "EGL_ANGLE_query_surface_pointer") != nullptr;
  if (!share->clientBuffer && !share->surfacePointer) {
    LOGFMTW("EGL extension 'ANGLE_d3d_share_handle_client_buffer' or 'ANGLE_query_surface_pointer' is required!");
    return false;
  }
  return true;
}

bool EGLInteropResource::decoderOnTheDisplaysAdapter() {
  LUID decoder{};
  const bool known = ovk::interop::adapterLuidOf(d3ddev.Get(), &decoder);
  // A display that does not say where ANGLE runs is trusted, as before.
  return ovk::interop::compareWithDisplayAdapter(egl->dpy, known ? &decoder : nullptr, this,
                                                 OVK_SITE("d3d11::EGLInteropResource::ensureSurface")) !=
         ovk::interop::ShareAdapter::Other;
}

// Eight bits per channel match the B8G8R8A8 texture that createSharedTexture makes.
bool EGLInteropResource::chooseConfig(EGLConfig* config) {
  // The bind attribute is what makes a pbuffer of the configuration bindable to a texture.
  const EGLint cfgAttribs[] = {EGL_RED_SIZE,   8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                               EGL_ALPHA_SIZE, 8, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE,
                               EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
  EGLint count = 0;
  if (eglChooseConfig(egl->dpy, cfgAttribs, config, 1, &count) == EGL_FALSE) {
    LOGFMTW("Failed to create EGL configuration - error: %x, this: %p", unsigned(eglGetError()),
            static_cast<void*>(this));
    return false;
  }
  return true;
}

bool EGLInteropResource::createSharedTexture(int w, int h, ComPtr<IDXGIResource>* resource) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = UINT(w);
  desc.Height = UINT(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  // Render target for the video processor's output, shader resource for ANGLE's sampling.
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  // This flag gives the legacy kind of handle that GetSharedHandle returns; an NT handle would
  // need another call.
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  // A missing device becomes E_POINTER and takes the path of a failed call, so the steps after
  // this one can use d3ddev without a test.
  HRESULT hr = d3ddev ? d3ddev->CreateTexture2D(&desc, nullptr, d3dtex.ReleaseAndGetAddressOf()) : E_POINTER;
  if (FAILED(hr)) {
    D3D11EGL_WARN_HR("d3ddev->CreateTexture2D(&desc, 0, d3dtex.ReleaseAndGetAddressOf())", hr);
    return false;
  }
  hr = d3dtex.As(resource);
  if (FAILED(hr)) {
    D3D11EGL_WARN_HR("d3dtex.As(&resource)", hr);
    return false;
  }
  return true;
}

void EGLInteropResource::prepareConversion() {
  d3ddev->GetImmediateContext(d3dctx.ReleaseAndGetAddressOf());
  D3D11_QUERY_DESC qdesc{D3D11_QUERY_EVENT, 0};
  const HRESULT hr = d3ddev->CreateQuery(&qdesc, query.ReleaseAndGetAddressOf());
  // The query serves waitForConversion; the build goes on without it, with the pointer left empty.
  if (FAILED(hr)) {
    LOGFMTE("CreateQuery failed - this: %p, hr: 0x%x", static_cast<void*>(this), unsigned(hr));
    query.Reset();
  }
  // The processor outlives rebuilds and is pointed at the new texture each time.
  if (!vp) vp = new dx::D3D11VP(d3ddev);
  vp->setOutput(d3dtex.Get());
}

// False stops the whole build. True with *built false means that the pbuffer was refused and the
// other technique may try.
bool EGLInteropResource::wrapClientBuffer(IDXGIResource* resource, EGLConfig config, const EGLint* attribs,
                                          bool* built) {
  HANDLE share_handle = nullptr;
  const HRESULT hr = resource->GetSharedHandle(&share_handle);
  if (FAILED(hr)) {
    D3D11EGL_WARN_HR("resource->GetSharedHandle(&share_handle)", hr);
    return false;
  }
  EGLConfig egl_cfg = config;
  egl->surface =
      eglCreatePbufferFromClientBuffer(egl->dpy, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, share_handle, egl_cfg, attribs);
  if (!egl->surface) {
    ovk::interop::warnEGLError(OVK_SITE("d3d11::EGLInteropResource::ensureSurface"),
                               "(egl->surface = eglCreatePbufferFromClientBuffer(egl->dpy, "
                               "EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, share_handle, egl_cfg, attribs))");
  }
  qCDebug(ovkEgl, "pbuffer surface from client buffer: %p", egl->surface);
  *built = egl->surface != nullptr;
  // The share type names the technique in use: announced when a build with it succeeded.
  if (*built && shareType.exchange(kShareClientBuffer) != kShareClientBuffer) {
    // Reached when the stored value was not already 1: a first build turns 0 into 1 and logs, a
    // second finds 1 and stays quiet.
    LOGFMTI("D3D11EGL: Using shareType 1: SHARE_HANDLE_CLIENT_BUFFER");
  }
  return true;
}

// The reverse direction: ANGLE allocates the pbuffer's texture and the decoder's device opens it
// by handle. A pbuffer left by a failure in here is released by map.
bool EGLInteropResource::wrapSurfacePointer(EGLConfig config, const EGLint* attribs) {
  EGLConfig egl_cfg = config;
  egl->surface = eglCreatePbufferSurface(egl->dpy, egl_cfg, attribs);
  if (!egl->surface) {
    ovk::interop::warnEGLError(OVK_SITE("d3d11::EGLInteropResource::ensureSurface"),
                               "(egl->surface = eglCreatePbufferSurface(egl->dpy, egl_cfg, attribs)) != "
                               "EGL_NO_SURFACE");
    return false;
  }
  qCDebug(ovkEgl, "pbuffer surface: %p", egl->surface);
  auto eglQuerySurfacePointerANGLE =
      reinterpret_cast<PFNEGLQUERYSURFACEPOINTERANGLEPROC>(eglGetProcAddress("eglQuerySurfacePointerANGLE"));
  if (!eglQuerySurfacePointerANGLE) {
    qCWarning(ovkEgl, "EGL_ANGLE_query_surface_pointer is not supported");
    return false;
  }
  HANDLE share_handle = nullptr;
  if (!eglQuerySurfacePointerANGLE(egl->dpy, egl->surface, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, &share_handle)) {
    ovk::interop::warnEGLError(OVK_SITE("d3d11::EGLInteropResource::ensureSurface"),
                               "eglQuerySurfacePointerANGLE(egl->dpy, egl->surface, "
                               "EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, &share_handle)");
    return false;
  }
  ComPtr<ID3D11Resource> tempResource11;
  const HRESULT hr = d3ddev->OpenSharedResource(share_handle, __uuidof(ID3D11Resource),
                                                reinterpret_cast<void**>(tempResource11.GetAddressOf()));
  if (FAILED(hr)) {
    D3D11EGL_WARN_HR("d3ddev->OpenSharedResource(share_handle, __uuidof(ID3D11Resource), (void**)(&tempResource11))",
                     hr);
    return false;
  }
  // ANGLE's texture replaces the one from createSharedTexture, so the output set by
  // prepareConversion no longer fits and is set again below.
  d3dtex.Reset();
  if (shareType.exchange(kShareSurfacePointer) != kShareSurfacePointer) {
    LOGFMTI("D3D11EGL: Using shareType 2: ANGLE_QUERY_SURFACE_POINTER");
  }
  tempResource11.As(&d3dtex);
  tempResource11.Reset();
  vp->setOutput(d3dtex.Get());
  return true;
}

void EGLInteropResource::waitForConversion() {
  // The producing device's work is handed to GL here: ANGLE's device samples what the decoder's
  // device converted. Go on either way (the next frame tries again).
  ostrel::waitForGpu(ostrel::GpuHandoff::EventQuery, d3dctx.Get(), query);
}

void EGLInteropResource::releaseEGL(int reason) {
  ovk::interop::releaseEGL(egl, reason, this, OVK_SITE("d3d11::EGLInteropResource::releaseEGL"));
}

}  // namespace d3d11
