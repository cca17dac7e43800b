// The rules of the real Windows graphics platform that the simulation holds: one row per rule, each
// citing the documented contract it follows. A row provokes the forbidden call and checks that the
// simulation answers as the real runtime does and records the violation in the debug layer's form.
// Rows are grouped by the runtime that checks them.
#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/wglext.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <winsim.h>
#include <winsim_d3d9.h>

#include "d3d11testdevice.h"

#ifdef OVK_RULES_ON_ANGLE
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <dxgi.h>
#include <winsim_egl.h>

#include "glpixels.h"
#endif

using Microsoft::WRL::ComPtr;

namespace {

struct PlatformRule {
  const char* rule;      // the id the violation carries
  const char* contract;  // where the platform documents the rule
  const char* message;   // a part of the recorded message
  // Makes the forbidden call; true when the platform's answer was the real runtime's (the HRESULT,
  // the error code, the call dropped).
  std::function<bool()> provoke;
};

std::ostream& operator<<(std::ostream& os, const PlatformRule& r) { return os << r.rule; }

// --- Direct3D 11 ---

bool srvOfTextureWithoutShaderBind() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{64, 64, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  ComPtr<ID3D11Texture2D> texture;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R8_UNORM;
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipLevels = 1;
  ComPtr<ID3D11ShaderResourceView> srv;
  return d.device->CreateShaderResourceView(texture.Get(), &view, srv.GetAddressOf()) == E_INVALIDARG && !srv;
}

#ifndef OVK_RULES_ON_ANGLE
bool nv12ChromaCopiedIntoR8G8() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC nd{16, 8, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  D3D11_TEXTURE2D_DESC td{16, 8, 1, 1, DXGI_FORMAT_R8G8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
  ComPtr<ID3D11Texture2D> nv12, uv;
  if (d.device->CreateTexture2D(&nd, nullptr, nv12.GetAddressOf()) != S_OK ||
      d.device->CreateTexture2D(&td, nullptr, uv.GetAddressOf()) != S_OK)
    return false;
  const std::vector<uint8_t> chroma(16 * 4, 0x80);
  if (!winsim::writeTexturePlane(nv12.Get(), 0, 1, chroma.data(), 16)) return false;
  const D3D11_BOX rowsBelowLuma{0, 8, 0, 16, 12, 1};  // the chroma rows, as bytes of the slice
  d.context->CopySubresourceRegion(uv.Get(), 0, 0, 0, 0, nv12.Get(), 0, &rowsBelowLuma);
  // Dropped: no result, the destination untouched.
  return winsim::copyCount(d.context.Get()) == 0 && winsim::textureMemory(uv.Get()).bytes[0] == 0;
}

bool copyBoxOutsideTheSource() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{16, 8, 1, 1, DXGI_FORMAT_R8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
  ComPtr<ID3D11Texture2D> src, dst;
  if (d.device->CreateTexture2D(&desc, nullptr, src.GetAddressOf()) != S_OK ||
      d.device->CreateTexture2D(&desc, nullptr, dst.GetAddressOf()) != S_OK)
    return false;
  const D3D11_BOX below{0, 4, 0, 16, 12, 1};  // rows 8 .. 12 do not exist
  d.context->CopySubresourceRegion(dst.Get(), 0, 0, 0, 0, src.Get(), 0, &below);
  return winsim::copyCount(d.context.Get()) == 0;
}

bool rtvOfTextureWithoutRenderTargetBind() {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_R8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
  ComPtr<ID3D11Texture2D> texture;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK) return false;
  ComPtr<ID3D11RenderTargetView> rtv;
  return d.device->CreateRenderTargetView(texture.Get(), nullptr, rtv.GetAddressOf()) == E_INVALIDARG && !rtv;
}

// --- WGL_NV_DX_interop ---

template <class F>
F wglEntry(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(wglGetProcAddress(name)));
}

bool d3d11DeviceOnAnInterop1OnlyDriver() {
  winsim::setWGLExtensions("WGL_ARB_extension_string WGL_NV_DX_interop");
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  auto open = wglEntry<PFNWGLDXOPENDEVICENVPROC>("wglDXOpenDeviceNV");
  if (!open) return false;
  SetLastError(0);
  const HANDLE device = open(d.device.Get());
  return !device && GetLastError() == DWORD(ERROR_NOT_SUPPORTED);
}

// Two unrelated desktop GL contexts of Mesa's surfaceless platform, made current in turn.
class TwoGLContexts {
 public:
  TwoGLContexts() {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) return;
    for (EGLContext& c : contexts_) c = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
  }
  ~TwoGLContexts() {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    for (EGLContext c : contexts_)
      if (c != EGL_NO_CONTEXT) eglDestroyContext(display_, c);
  }
  bool makeCurrent(int i) {
    return contexts_[i] != EGL_NO_CONTEXT && eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, contexts_[i]);
  }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext contexts_[2] = {EGL_NO_CONTEXT, EGL_NO_CONTEXT};
};

bool lockWithAnotherContextCurrent() {
  TwoGLContexts gl;
  if (!gl.makeCurrent(0)) return false;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_R8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED};
  ComPtr<ID3D11Texture2D> texture;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK) return false;
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glBindTexture(GL_TEXTURE_2D, 0);
  auto open = wglEntry<PFNWGLDXOPENDEVICENVPROC>("wglDXOpenDeviceNV");
  auto reg = wglEntry<PFNWGLDXREGISTEROBJECTNVPROC>("wglDXRegisterObjectNV");
  auto lock = wglEntry<PFNWGLDXLOCKOBJECTSNVPROC>("wglDXLockObjectsNV");
  auto unlock = wglEntry<PFNWGLDXUNLOCKOBJECTSNVPROC>("wglDXUnlockObjectsNV");
  auto unreg = wglEntry<PFNWGLDXUNREGISTEROBJECTNVPROC>("wglDXUnregisterObjectNV");
  auto close = wglEntry<PFNWGLDXCLOSEDEVICENVPROC>("wglDXCloseDeviceNV");
  HANDLE device = open(d.device.Get());
  HANDLE object = device ? reg(device, texture.Get(), name, GL_TEXTURE_2D, WGL_ACCESS_READ_ONLY_NV) : nullptr;
  bool refused = false;
  if (object && gl.makeCurrent(1)) {
    SetLastError(0);
    refused = !lock(device, 1, &object) && GetLastError() == DWORD(ERROR_INVALID_DATA);
    // Its own context locks it.
    gl.makeCurrent(0);
    refused = refused && lock(device, 1, &object) && unlock(device, 1, &object);
  }
  if (object) unreg(device, object);
  if (device) close(device);
  glDeleteTextures(1, &name);
  return refused && winsim::wglOpenDevices() == 0;
}

#endif  // !OVK_RULES_ON_ANGLE


#ifdef OVK_RULES_ON_ANGLE
// --- EGL (the ANGLE-like EGL stand-in) ---

QSurfaceFormat esFormat() {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  f.setRenderableType(QSurfaceFormat::OpenGLES);
  return f;
}

bool pbufferWithAConfigThatDoesNotBind() {
  ovktest::OffscreenGL gl(esFormat());
  if (!gl.valid()) return false;
  const EGLDisplay dpy = eglGetCurrentDisplay();
  const EGLint wanted[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                           EGL_BIND_TO_TEXTURE_RGBA, EGL_FALSE, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(dpy, wanted, &config, 1, &count) || count < 1) return false;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  D3D11_TEXTURE2D_DESC desc{16, 16, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED};
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<IDXGIResource> resource;
  HANDLE handle = nullptr;
  if (d.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) != S_OK || texture.As(&resource) != S_OK ||
      resource->GetSharedHandle(&handle) != S_OK)
    return false;
  const EGLint attribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
  const EGLSurface surface =
      eglCreatePbufferFromClientBuffer(dpy, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, handle, config, attribs);
  return surface == EGL_NO_SURFACE && eglGetError() == EGL_BAD_ATTRIBUTE;
}

bool postOfATextureWithoutShaderBind() {
  ovktest::OffscreenGL gl(esFormat());
  if (!gl.valid()) return false;
  const EGLDisplay dpy = eglGetCurrentDisplay();
  auto createStream = reinterpret_cast<PFNEGLCREATESTREAMKHRPROC>(eglGetProcAddress("eglCreateStreamKHR"));
  auto destroyStream = reinterpret_cast<PFNEGLDESTROYSTREAMKHRPROC>(eglGetProcAddress("eglDestroyStreamKHR"));
  auto consumer = reinterpret_cast<PFNEGLSTREAMCONSUMERGLTEXTUREEXTERNALATTRIBSNVPROC>(
      eglGetProcAddress("eglStreamConsumerGLTextureExternalAttribsNV"));
  using Producer = EGLBoolean(EGLAPIENTRYP)(EGLDisplay, EGLStreamKHR, const EGLAttrib*);
  using Post = EGLBoolean(EGLAPIENTRYP)(EGLDisplay, EGLStreamKHR, void*, const EGLAttrib*);
  auto producer = reinterpret_cast<Producer>(eglGetProcAddress("eglCreateStreamProducerD3DTextureNV12ANGLE"));
  auto post = reinterpret_cast<Post>(eglGetProcAddress("eglStreamPostD3DTextureNV12ANGLE"));
  if (!createStream || !destroyStream || !consumer || !producer || !post) return false;
  QOpenGLExtraFunctions* f = gl.context().extraFunctions();
  GLuint external[2] = {};
  f->glGenTextures(2, external);
  for (int unit = 0; unit < 2; ++unit) {
    f->glActiveTexture(GL_TEXTURE0 + GLenum(unit));
    f->glBindTexture(0x8D65 /* GL_TEXTURE_EXTERNAL_OES */, external[unit]);
  }
  const EGLStreamKHR stream = createStream(dpy, nullptr);
  const EGLAttrib yuv[] = {EGL_COLOR_BUFFER_TYPE, EGL_YUV_BUFFER_EXT, EGL_YUV_NUMBER_OF_PLANES_EXT, 2,
                           EGL_YUV_PLANE0_TEXTURE_UNIT_NV, 0, EGL_YUV_PLANE1_TEXTURE_UNIT_NV, 1, EGL_NONE};
  const EGLAttrib none[] = {EGL_NONE};
  bool refused = false;
  if (stream != EGL_NO_STREAM_KHR && consumer(dpy, stream, yuv) && producer(dpy, stream, none)) {
    // A decoder pool as many decoders make it: D3D11_BIND_DECODER alone, on ANGLE's own device.
    D3D11_TEXTURE2D_DESC desc{64, 64, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
    ComPtr<ID3D11Texture2D> frames;
    if (winsim::egl::streamDevice()->CreateTexture2D(&desc, nullptr, frames.GetAddressOf()) == S_OK)
      refused = post(dpy, stream, frames.Get(), none) == EGL_FALSE && eglGetError() == EGL_BAD_PARAMETER;
  }
  if (stream != EGL_NO_STREAM_KHR) destroyStream(dpy, stream);
  f->glDeleteTextures(2, external);
  f->glActiveTexture(GL_TEXTURE0);
  return refused;
}
#endif

std::vector<PlatformRule> rules() {
  std::vector<PlatformRule> r = {
    {"srv-bind-flags",
     "ID3D11Device::CreateShaderResourceView (Microsoft Learn, d3d11.h): the resource must have been created "
     "with the D3D11_BIND_SHADER_RESOURCE flag",
     "CreateShaderResourceView: a shader-resource view of a resource created without D3D11_BIND_SHADER_RESOURCE",
     srvOfTextureWithoutShaderBind},
  };
#ifndef OVK_RULES_ON_ANGLE
  const PlatformRule desktop[] = {
    {"copy-format",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn, d3d11.h): source and destination must have "
     "compatible formats (the same typeless group) and the source box must lie inside the source subresource; "
     "otherwise the runtime drops the call without a result and the debug layer reports it",
     "CopySubresourceRegion: source and destination formats are incompatible",
     nv12ChromaCopiedIntoR8G8},
    {"copy-box",
     "ID3D11DeviceContext::CopySubresourceRegion (Microsoft Learn, d3d11.h): the source box must lie within the "
     "size of the source subresource; otherwise the runtime drops the call without a result",
     "CopySubresourceRegion: the source box reaches outside the source subresource",
     copyBoxOutsideTheSource},
    {"rtv-bind-flags",
     "ID3D11Device::CreateRenderTargetView (Microsoft Learn, d3d11.h): the resource must have been created with "
     "the D3D11_BIND_RENDER_TARGET flag; otherwise E_INVALIDARG",
     "CreateRenderTargetView: a render-target view of a resource created without D3D11_BIND_RENDER_TARGET",
     rtvOfTextureWithoutRenderTargetBind},
    // WGL
    {"interop2-device",
     "WGL_NV_DX_interop2 (Khronos OpenGL registry, extension 412): it adds ID3D10Device and ID3D11Device to the "
     "table of devices wglDXOpenDeviceNV supports; WGL_NV_DX_interop (extension 407): wglDXOpenDeviceNV returns "
     "NULL with ERROR_NOT_SUPPORTED for a device it does not support",
     "wglDXOpenDeviceNV: a Direct3D 11 device opened on a driver without WGL_NV_DX_interop2",
     d3d11DeviceOnAnInterop1OnlyDriver},
    {"lock-context",
     "WGL_NV_DX_interop (Khronos OpenGL registry, extension 407): wglDXRegisterObjectNV names a GL object of the "
     "current context, so the registration belongs to that context's share group; locking it with an unrelated "
     "context current fails (here with ERROR_INVALID_DATA, the error for objects the call cannot use)",
     "wglDXLockObjectsNV: an object locked with another GL context current",
     lockWithAnotherContextCurrent},
  };
  r.insert(r.end(), std::begin(desktop), std::end(desktop));
#endif
#ifdef OVK_RULES_ON_ANGLE
  r.push_back({"pbuffer-bind-config",
               "EGL 1.4 specification, section 3.5.2 (eglCreatePbufferSurface; eglCreatePbufferFromClientBuffer "
               "follows it, section 3.5.3): an EGL_TEXTURE_FORMAT of EGL_TEXTURE_RGBA needs a configuration with "
               "EGL_BIND_TO_TEXTURE_RGBA, else EGL_BAD_ATTRIBUTE; EGL_ANGLE_d3d_share_handle_client_buffer makes "
               "its pbuffers through this call",
               "eglCreatePbufferFromClientBuffer: the configuration does not have EGL_BIND_TO_TEXTURE_RGBA",
               pbufferWithAConfigThatDoesNotBind});
  r.push_back({"stream-texture-srv-bind",
               "EGL_ANGLE_stream_producer_d3d_texture_nv12 extension specification "
               "(eglStreamPostD3DTextureNV12ANGLE: a texture the producer cannot use gives EGL_BAD_PARAMETER) "
               "with ID3D11Device::CreateShaderResourceView (Microsoft Learn): the consumer samples the planes "
               "through shader-resource views, which need D3D11_BIND_SHADER_RESOURCE",
               "eglStreamPostD3DTextureNV12ANGLE: the posted texture was created without D3D11_BIND_SHADER_RESOURCE",
               postOfATextureWithoutShaderBind});
#endif
  return r;
}

class PlatformRules : public ::testing::TestWithParam<PlatformRule> {
 protected:
  void SetUp() override { winsim::reset(); }
};

TEST_P(PlatformRules, RefusesWhatThePlatformRefusesAndSaysWhy) {
  const PlatformRule& r = GetParam();
  SCOPED_TRACE(r.contract);
  winsim::expectViolation(r.rule);
  EXPECT_TRUE(r.provoke());
  bool recorded = false;
  for (const winsim::Violation& v : winsim::violations()) {
    if (v.rule != r.rule) continue;
    recorded = true;
    EXPECT_NE(std::string::npos, v.message.find(r.message)) << v.message;
    EXPECT_NE(std::string::npos, v.message.find(std::string("[rule ") + r.rule + "]")) << v.message;
  }
  EXPECT_TRUE(recorded) << "no violation recorded for rule " << r.rule;
}

INSTANTIATE_TEST_SUITE_P(Each, PlatformRules, ::testing::ValuesIn(rules()),
                         [](const ::testing::TestParamInfo<PlatformRule>& row) {
                           std::string name;
                           for (const char* c = row.param.rule; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

}  // namespace
