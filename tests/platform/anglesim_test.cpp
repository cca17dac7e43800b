// The ANGLE-like EGL stand-in as this process's EGL: Qt draws through it, its extensions appear on
// the display, its pbuffers share Direct3D 11 textures, and the seam switches extensions off and
// fails calls.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <gtest/gtest.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>

#include <cstring>
#include <string>
#include <vector>

#include <d3d11.h>
#include <wrl/client.h>

#include "d3d11testdevice.h"
#include "winsim.h"
#include "winsim_egl.h"

using Microsoft::WRL::ComPtr;

namespace {

// The tests search the extension string for this name and also pass it to setExtensionEnabled, so
// both uses must spell it alike.
constexpr const char* kClientBuffer = "EGL_ANGLE_d3d_share_handle_client_buffer";
constexpr const char* kSurfacePointer = "EGL_ANGLE_query_surface_pointer";

// Fixture that makes a Qt OpenGL ES context current and borrows its EGL display, so the tests
// issue raw EGL calls on the display Qt draws through. Pbuffers belong to the test that creates
// them and have to be destroyed there, since TearDown expects no live surface.
class AngleSim : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::reset();
    winsim::egl::reset();
    surface_.setFormat(QSurfaceFormat::defaultFormat());
    surface_.create();
    ASSERT_TRUE(context_.create());
    ASSERT_TRUE(context_.makeCurrent(&surface_));
    ASSERT_TRUE(context_.isOpenGLES());
    dpy_ = eglGetCurrentDisplay();
    ASSERT_NE(dpy_, EGL_NO_DISPLAY) << "Qt is not on EGL";
  }
  void TearDown() override {
    context_.doneCurrent();
    winsim::egl::reset();
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  }

  // Queries the display anew on each call, so a change made by setExtensionEnabled shows in the
  // next result. A null answer becomes an empty string because building a std::string from null is
  // undefined.
  std::string extensions() const {
    const char* e = eglQueryString(dpy_, EGL_EXTENSIONS);
    return e ? e : "";
  }

  // Picks a config that supports pbuffers and binding them as RGBA textures, which bindAndRead
  // depends on. At most one config is asked for, so a count of 1 means a match; without one the
  // failure is recorded and null is returned.
  EGLConfig pbufferConfig() {
    const EGLint attribs[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                              EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    EXPECT_TRUE(eglChooseConfig(dpy_, attribs, &config, 1, &count));
    EXPECT_EQ(1, count);
    return config;
  }

  // Binds `surface` to a fresh GL texture and reads the texture back (RGBA bytes).
  std::vector<uint8_t> bindAndRead(EGLSurface surface, int w, int h, EGLBoolean* bound) {
    // Reads through a temporary framebuffer because OpenGL ES has no glGetTexImage. The context
    // must be current, and the bind result goes out through `bound` for the caller to judge.
    QOpenGLExtraFunctions* f = context_.extraFunctions();
    GLuint tex = 0, fbo = 0;
    f->glGenTextures(1, &tex);
    f->glBindTexture(GL_TEXTURE_2D, tex);
    *bound = eglBindTexImage(dpy_, surface, EGL_BACK_BUFFER);
    // Zero-filled, so an incomplete framebuffer yields transparent black.
    std::vector<uint8_t> px(size_t(w) * h * 4, 0);
    f->glGenFramebuffers(1, &fbo);
    f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (f->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
      f->glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // Qt's default framebuffer need not be object 0, so the context is asked for it.
    f->glBindFramebuffer(GL_FRAMEBUFFER, context_.defaultFramebufferObject());
    f->glDeleteFramebuffers(1, &fbo);
    eglReleaseTexImage(dpy_, surface, EGL_BACK_BUFFER);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    f->glDeleteTextures(1, &tex);
    return px;
  }

  QOffscreenSurface surface_;
  QOpenGLContext context_;
  EGLDisplay dpy_ = EGL_NO_DISPLAY;
};

// A shared BGRA texture whose rows are (b, g, r, a) = (10, 20, 30 + y, 255).
ComPtr<ID3D11Texture2D> sharedBgra(ID3D11Device* dev, int w, int h) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = UINT(w);
  desc.Height = UINT(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  ComPtr<ID3D11Texture2D> tex;
  EXPECT_EQ(S_OK, dev->CreateTexture2D(&desc, nullptr, tex.GetAddressOf()));
  std::vector<uint8_t> rows(size_t(w) * 4 * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rows[(size_t(y) * w + x) * 4];
      p[0] = 10;
      p[1] = 20;
      p[2] = uint8_t(30 + y);
      p[3] = 255;
    }
  EXPECT_TRUE(winsim::writeTexturePlane(tex.Get(), 0, 0, rows.data(), UINT(w) * 4));
  winsim::finishGpuWork();  // what a producer's sync point would do before GL takes the texture
  return tex;
}

}  // namespace

TEST_F(AngleSim, DisplayOffersTheShareHandleExtensionsUntilSwitchedOff) {
  EXPECT_NE(std::string::npos, extensions().find(kClientBuffer));
  EXPECT_NE(std::string::npos, extensions().find(kSurfacePointer));
  EXPECT_NE(nullptr, eglGetProcAddress("eglQuerySurfacePointerANGLE"));

  // Switching one name off has to remove it from the string and withdraw its entry point, while
  // the other extension stays listed.
  winsim::egl::setExtensionEnabled(kSurfacePointer, false);
  EXPECT_EQ(std::string::npos, extensions().find(kSurfacePointer));
  EXPECT_NE(std::string::npos, extensions().find(kClientBuffer));
  EXPECT_EQ(nullptr, eglGetProcAddress("eglQuerySurfacePointerANGLE"));
}

TEST_F(AngleSim, ClientBufferPbufferUploadsTheSharedTextureAtBind) {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  const int w = 8, h = 4;
  ComPtr<ID3D11Texture2D> tex = sharedBgra(d.device.Get(), w, h);
  ComPtr<IDXGIResource> res;
  ASSERT_EQ(S_OK, tex.As(&res));
  HANDLE handle = nullptr;
  ASSERT_EQ(S_OK, res->GetSharedHandle(&handle));

  const EGLint attribs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
  EGLSurface pb = eglCreatePbufferFromClientBuffer(dpy_, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, handle,
                                                   pbufferConfig(), attribs);
  ASSERT_NE(pb, EGL_NO_SURFACE) << std::hex << eglGetError();
  EGLBoolean bound = EGL_FALSE;
  const std::vector<uint8_t> px = bindAndRead(pb, w, h, &bound);
  EXPECT_TRUE(bound);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = &px[size_t(y) * w * 4];  // GL rows from the bottom: row y is texture row y
    EXPECT_EQ(30 + y, p[0]) << "row " << y;
    EXPECT_EQ(20, p[1]);
    EXPECT_EQ(10, p[2]);
  }
  EXPECT_TRUE(eglDestroySurface(dpy_, pb));

  // A handle nobody gave out is not a share handle; a size that is not the texture's cannot be
  // allocated (the extension's errors).
  winsim::expectViolation("shared-handle-invalid");
  winsim::expectViolation("share-handle-size");
  EXPECT_EQ(EGL_NO_SURFACE, eglCreatePbufferFromClientBuffer(dpy_, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE,
                                                             reinterpret_cast<EGLClientBuffer>(0x7), pbufferConfig(),
                                                             attribs));
  EXPECT_EQ(EGL_BAD_PARAMETER, eglGetError());
  const EGLint wrong[] = {EGL_WIDTH, w + 2, EGL_HEIGHT, h, EGL_NONE};
  EXPECT_EQ(EGL_NO_SURFACE, eglCreatePbufferFromClientBuffer(dpy_, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, handle,
                                                             pbufferConfig(), wrong));
  EXPECT_EQ(EGL_BAD_ALLOC, eglGetError());
}

TEST_F(AngleSim, TexturePbufferSharesItsTextureThroughTheSurfacePointer) {
  const int w = 6, h = 2;
  const EGLint attribs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
  EGLSurface pb = eglCreatePbufferSurface(dpy_, pbufferConfig(), attribs);
  ASSERT_NE(pb, EGL_NO_SURFACE);
  auto query = reinterpret_cast<PFNEGLQUERYSURFACEPOINTERANGLEPROC>(eglGetProcAddress("eglQuerySurfacePointerANGLE"));
  ASSERT_NE(nullptr, query);
  void* handle = nullptr;
  ASSERT_TRUE(query(dpy_, pb, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, &handle));

  // What a Direct3D 11 device writes into the opened texture is what the bound GL texture shows.
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> opened;
  ASSERT_EQ(S_OK, d.device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
                                              reinterpret_cast<void**>(opened.GetAddressOf())));
  std::vector<uint8_t> row(size_t(w) * 4 * h, 0);
  for (size_t i = 0; i < row.size(); i += 4) {
    row[i] = 200;  // B
    row[i + 3] = 255;
  }
  ASSERT_TRUE(winsim::writeTexturePlane(opened.Get(), 0, 0, row.data(), UINT(w) * 4));
  winsim::finishGpuWork();
  EGLBoolean bound = EGL_FALSE;
  const std::vector<uint8_t> px = bindAndRead(pb, w, h, &bound);
  EXPECT_TRUE(bound);
  EXPECT_EQ(0, px[0]);
  EXPECT_EQ(200, px[2]);
  EXPECT_EQ(EGL_TRUE, eglDestroySurface(dpy_, pb));
}

TEST_F(AngleSim, SeamFailsTheNamedCallWithTheChosenError) {
  const EGLint attribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
  const EGLConfig config = pbufferConfig();
  winsim::egl::failCall("eglCreatePbufferSurface", EGL_BAD_ALLOC);
  EXPECT_EQ(EGL_NO_SURFACE, eglCreatePbufferSurface(dpy_, config, attribs));
  // The first read returns the injected error and resets it, so the second reads success.
  EXPECT_EQ(EGL_BAD_ALLOC, eglGetError());
  EXPECT_EQ(EGL_SUCCESS, eglGetError());
  EXPECT_EQ(1, winsim::egl::faultsDelivered("eglCreatePbufferSurface"));
  // Once only: the next call works.
  EGLSurface pb = eglCreatePbufferSurface(dpy_, config, attribs);
  EXPECT_NE(EGL_NO_SURFACE, pb);
  EXPECT_TRUE(eglDestroySurface(dpy_, pb));

  winsim::egl::failCall("eglQueryString", EGL_BAD_DISPLAY);
  // A failed string query returns null, the case extensions() guards against.
  EXPECT_EQ(nullptr, eglQueryString(dpy_, EGL_EXTENSIONS));
  EXPECT_EQ(EGL_BAD_DISPLAY, eglGetError());
  // Switching the client-buffer extension off refuses its buffer type.
  winsim::egl::setExtensionEnabled(kClientBuffer, false);
  EXPECT_EQ(EGL_NO_SURFACE, eglCreatePbufferFromClientBuffer(dpy_, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE,
                                                             reinterpret_cast<EGLClientBuffer>(0x1000), config,
                                                             attribs));
  EXPECT_EQ(EGL_BAD_PARAMETER, eglGetError());
}

// A texture bound with eglBindTexImage aliases the pbuffer's Direct3D memory: what the Direct3D
// side writes later shows through at the next draw, without binding again
// (EGL_ANGLE_d3d_share_handle_client_buffer: the pbuffer uses the shared texture as its colour
// buffer; EGL 1.4 section 3.6.1: the bound texture is the pbuffer's colour buffer until released).
TEST_F(AngleSim, ABoundTextureShowsLaterWritesOfTheSharedTexture) {
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  const int w = 8, h = 4;
  ComPtr<ID3D11Texture2D> tex = sharedBgra(d.device.Get(), w, h);
  ComPtr<IDXGIResource> res;
  ASSERT_EQ(S_OK, tex.As(&res));
  HANDLE handle = nullptr;
  ASSERT_EQ(S_OK, res->GetSharedHandle(&handle));
  const EGLint attribs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
  EGLSurface pb = eglCreatePbufferFromClientBuffer(dpy_, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, handle,
                                                   pbufferConfig(), attribs);
  ASSERT_NE(pb, EGL_NO_SURFACE);
  QOpenGLExtraFunctions* f = context_.extraFunctions();
  GLuint texture = 0, fbo = 0;
  f->glGenTextures(1, &texture);
  f->glBindTexture(GL_TEXTURE_2D, texture);
  ASSERT_TRUE(eglBindTexImage(dpy_, pb, EGL_BACK_BUFFER));
  f->glBindTexture(GL_TEXTURE_2D, 0);

  std::vector<uint8_t> red(size_t(w) * 4 * h, 0);
  for (size_t i = 0; i < red.size(); i += 4) {
    red[i + 2] = 220;  // R of B, G, R, A
    red[i + 3] = 255;
  }
  ASSERT_TRUE(winsim::writeTexturePlane(tex.Get(), 0, 0, red.data(), UINT(w) * 4));
  winsim::finishGpuWork();  // the writer's GPU work completed: what follows is about aliasing alone
  ASSERT_TRUE(context_.makeCurrent(&surface_));  // the next draw begins

  f->glGenFramebuffers(1, &fbo);
  f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<uint8_t> px(size_t(w) * h * 4, 0);
  ASSERT_EQ(GLenum(GL_FRAMEBUFFER_COMPLETE), f->glCheckFramebufferStatus(GL_FRAMEBUFFER));
  f->glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  f->glBindFramebuffer(GL_FRAMEBUFFER, context_.defaultFramebufferObject());
  f->glDeleteFramebuffers(1, &fbo);
  EXPECT_EQ(220, px[0]) << "the write after the bind shows through";
  EXPECT_EQ(0, px[2]);

  EXPECT_TRUE(eglReleaseTexImage(dpy_, pb, EGL_BACK_BUFFER));
  EXPECT_TRUE(eglDestroySurface(dpy_, pb));
  f->glDeleteTextures(1, &texture);
}

// ANGLE publishes its Direct3D 11 device through EGL_EXT_device_query (eglQueryDisplayAttribEXT
// with EGL_DEVICE_EXT, then eglQueryDeviceAttribEXT with EGL_D3D11_DEVICE_ANGLE of
// EGL_ANGLE_device_d3d); that device runs on the adapter the machine gives GL: the decoders' own
// on a desktop, another one on a laptop whose GL runs on its integrated GPU.
TEST_F(AngleSim, TheDisplaysDirect3DDeviceRunsOnTheGLAdapter) {
  auto queryDisplay = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto queryDevice = reinterpret_cast<PFNEGLQUERYDEVICEATTRIBEXTPROC>(eglGetProcAddress("eglQueryDeviceAttribEXT"));
  ASSERT_TRUE(queryDisplay && queryDevice);
  auto adapterOf = [](ID3D11Device* device) {
    ComPtr<IDXGIDevice> dxgi;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc{};
    EXPECT_EQ(S_OK, device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.GetAddressOf())));
    if (dxgi && dxgi->GetAdapter(adapter.GetAddressOf()) == S_OK) {
      EXPECT_EQ(S_OK, adapter->GetDesc(&desc));
    }
    return desc.AdapterLuid;
  };
  auto angleAdapter = [&] {
    EGLAttrib device = 0, d3d = 0;
    EXPECT_EQ(EGL_TRUE, queryDisplay(dpy_, EGL_DEVICE_EXT, &device));
    EXPECT_EQ(EGL_TRUE, queryDevice(reinterpret_cast<EGLDeviceEXT>(device), EGL_D3D11_DEVICE_ANGLE, &d3d));
    EXPECT_EQ(reinterpret_cast<EGLAttrib>(winsim::egl::streamDevice()), d3d);
    return d3d ? adapterOf(reinterpret_cast<ID3D11Device*>(d3d)) : LUID{};
  };
  auto same = [](LUID a, LUID b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; };

  ovktest::D3D11TestDevice decoder = ovktest::makeD3D11Device();
  EXPECT_TRUE(same(adapterOf(decoder.device.Get()), angleAdapter())) << "one adapter on a desktop";
  EXPECT_TRUE(same(winsim::glAdapter().luid, angleAdapter()));

  winsim::AdapterDesc integrated = winsim::glAdapter();
  integrated.luid = {0x1001, 0};
  winsim::setGLAdapter(integrated);
  EXPECT_TRUE(same(integrated.luid, angleAdapter()));
  EXPECT_FALSE(same(adapterOf(decoder.device.Get()), angleAdapter()));

  winsim::reset();  // the machine's own adapters again
  EXPECT_TRUE(same(adapterOf(decoder.device.Get()), angleAdapter()));
}
