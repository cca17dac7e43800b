// The Direct3D 9 -> EGL pbuffer resource on the ANGLE-like EGL stand-in, in an OpenGL ES context:
// pixels of a decoder surface reach the resource's texture; the pbuffer's life cycle, the copy
// wait, the display with the surface-pointer extension only, the closing marks, every Direct3D 9
// and EGL call failed once, and the engine's Direct3D 9 stream with its CPU fall-back.
#include "eglloader.h"  // first: see eglloader.h

#include <gtest/gtest.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <memory>
#include <string>
#include <vector>

#include <d3d9.h>
#include <wrl/client.h>

#include <ostrel/d3d9interopresource.h>
#include <ostrel/gpuhandoff.h>
#include <ostrel/txd3d9hardwarestream.h>
#include <ostrel/txsurfaceinterop.h>

#include "d3d9testdevice.h"
#include "glpixels.h"
#include "inithwsurface.h"
#include "logcapture.h"
#include "surfaceinterop.h"
#include "qtmessages.h"
#include "winsim.h"
#include "winsim_d3d9.h"
#include "winsim_egl.h"

using Microsoft::WRL::ComPtr;
using ovktest::kYuvBlue;
using ovktest::kYuvRed;
using ovktest::QtMessages;

namespace {

constexpr int kW = 64, kH = 32;  // the decoder surface: red on the left, blue on the right

class D3D9Egl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_hw_surface_for_os::init_for_win(true); }
  void SetUp() override {
    winsim::reset();
    winsim::egl::reset();
    winsim::egl::streamDevice();  // ANGLE's own device, made before the baseline: it lives for the process
    liveObjects_ = winsim::liveObjectCount();
    surface_.setFormat(QSurfaceFormat::defaultFormat());
    surface_.create();
    ASSERT_TRUE(context_.create());
    ASSERT_TRUE(context_.makeCurrent(&surface_));
    ASSERT_TRUE(context_.isOpenGLES());
    dev_ = ovktest::makeD3D9Device();
    frame_ = ovktest::makeNV12Surface(dev_.Get(), kW, kH, kYuvRed, kYuvBlue);
  }
  void TearDown() override {
    resource_.reset();
    frame_.Reset();
    dev_.Reset();
    if (!QOpenGLContext::currentContext()) context_.makeCurrent(&surface_);
    context_.doneCurrent();
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount()) << "pbuffers left alive";
    EXPECT_EQ(liveObjects_, winsim::liveObjectCount()) << "simulated objects left alive";
    winsim::reset();
    winsim::egl::reset();
  }

  // The builder's slot 5, as the engine gets it on OpenGL ES.
  d3d9::InteropResource* resource() {
    if (!resource_) resource_.reset(TxSurfaceInterop::d3d9Creator()->createEGLInteropResource(dev_.Get()));
    return resource_.get();
  }
  bool map(int w = kW, int h = kH, GLuint* name = nullptr) {
    GLuint t = 0;
    const bool ok = resource()->map(frame_.Get(), &t, w, h, 0);
    if (name) *name = t;
    return ok;
  }
  // RGBA of texture `t`.
  std::vector<uint8_t> read(GLuint t, int w = kW, int h = kH) {
    return ovktest::readTextureRgba(context_.functions(), t, w, h);
  }
  void expectRedLeftBlueRight(GLuint t) {
    const std::vector<uint8_t> px = read(t);
    const uint8_t* left = &px[(3 * kW + 4) * 4];
    const uint8_t* right = &px[((kH - 4) * kW + kW - 5) * 4];
    EXPECT_NEAR(255, left[0], 12);
    EXPECT_NEAR(0, left[1], 12);
    EXPECT_NEAR(0, left[2], 12);
    EXPECT_NEAR(0, right[0], 12);
    EXPECT_NEAR(0, right[1], 12);
    EXPECT_NEAR(255, right[2], 12);
  }

  QOffscreenSurface surface_;
  QOpenGLContext context_;
  ComPtr<IDirect3DDevice9> dev_;
  ComPtr<IDirect3DSurface9> frame_;
  std::unique_ptr<d3d9::InteropResource> resource_;
  long liveObjects_ = 0;
};

}  // namespace

TEST_F(D3D9Egl, MapStretchesTheSurfaceIntoASharedTargetShownByTheResourcesOwnTexture) {
  QtMessages messages;
  GLuint t = 0;
  ASSERT_TRUE(map(kW, kH, &t));
  ASSERT_NE(0u, t);
  EXPECT_TRUE(resource()->holdsGLResources());
  EXPECT_EQ(1, winsim::egl::liveSurfaceCount());
  expectRedLeftBlueRight(t);
  const std::vector<winsim::D3D9TextureRecord> made = winsim::createdTextures(dev_.Get());
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ(DWORD(D3DUSAGE_RENDERTARGET), made[0].usage);
  EXPECT_EQ(D3DFMT_A8R8G8B8, made[0].format);  // the pbuffer configuration binds RGBA
  EXPECT_TRUE(made[0].shared);
  EXPECT_TRUE(resource()->unmap(t));
  EXPECT_TRUE(resource()->holdsGLResources());  // unmap without the closing mark keeps everything
  EXPECT_FALSE(resource()->surface_map_failed());
  EXPECT_EQ(1, QtMessages::count("pbuffer surface from client buffer: ")) << QtMessages::text();
  EXPECT_EQ(1, QtMessages::count("has alpha: 1"));

  // Odd frames copy the even rectangle below them.
  ASSERT_TRUE(map(kW - 1, kH - 1));
  const winsim::StretchRecord last = winsim::stretches(dev_.Get()).back();
  EXPECT_EQ(kW - 2, last.source.right);
  EXPECT_EQ(kH - 2, last.source.bottom);
  EXPECT_FALSE(last.hasDest);

  // Construction and destruction are counted in Qt warnings.
  resource_.reset();
  EXPECT_EQ(1, QtMessages::count(QtWarningMsg, "[d3d9::EGLInteropResource::EGLInteropResource ")) << QtMessages::text();
  EXPECT_EQ(1, QtMessages::count(QtWarningMsg, "[d3d9::EGLInteropResource::~EGLInteropResource "));
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
}

TEST_F(D3D9Egl, SameSizeBuildsOnceASizeChangeRebuildsAfterReleasingWithReason2) {
  QtMessages messages;
  ASSERT_TRUE(map());
  ASSERT_TRUE(map());
  EXPECT_EQ(1u, winsim::createdTextures(dev_.Get()).size());
  EXPECT_EQ(0, QtMessages::count("reason: 2"));
  GLuint t = 0;
  ASSERT_TRUE(map(kW / 2, kH / 2, &t));
  EXPECT_EQ(2u, winsim::createdTextures(dev_.Get()).size());
  EXPECT_EQ(1, QtMessages::count("[d3d9::EGLInteropResource::releaseEGL ")) << QtMessages::text();
  EXPECT_EQ(1, QtMessages::count("reason: 2"));
  EXPECT_EQ(1, winsim::egl::liveSurfaceCount());
}

// The copy is handed to ANGLE's device through the one GPU hand-off of the roads: the event query
// polled until it reports done, at most kGpuWaitPolls times.
TEST_F(D3D9Egl, TheHandoffPollsTheEventQueryUntilDoneAndGivesUpAtTheLimit) {
  winsim::setGpuDelay(0);  // done as soon as the query lets it be
  resource();  // the constructor issues its query without waiting
  EXPECT_EQ(0, winsim::queryPolls(dev_.Get()));
  struct Case {
    int held;
    int polls;
  };
  for (const Case c : {Case{0, 1}, Case{3, 4}, Case{-1, ostrel::kGpuWaitPolls}}) {
    SCOPED_TRACE(c.held);
    winsim::holdQueries(dev_.Get(), c.held);
    const int before = winsim::queryPolls(dev_.Get());
    GLuint t = 0;
    ASSERT_TRUE(map(kW, kH, &t));  // the picture is used whether or not the wait ended
    EXPECT_EQ(c.polls, winsim::queryPolls(dev_.Get()) - before);
    expectRedLeftBlueRight(t);
  }
}

// With the surface-pointer extension alone no pbuffer can wrap the shared render target: the map
// fails and the stream falls back (it reported success with an empty texture on every frame).
TEST_F(D3D9Egl, WithTheSurfacePointerExtensionAloneTheMapFailsAndFallsBack) {
  QtMessages messages;
  ovktest::LogCapture log;
  winsim::egl::setExtensionEnabled("EGL_ANGLE_d3d_share_handle_client_buffer", false);
  GLuint t = 0;
  EXPECT_FALSE(map(kW, kH, &t));
  EXPECT_FALSE(map(kW, kH, &t));
  EXPECT_TRUE(resource()->surface_map_failed());
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends")) << log.dump();
  EXPECT_EQ(2, QtMessages::count("'EGL_ANGLE_d3d_share_handle_client_buffer' is required")) << QtMessages::text();
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  EXPECT_FALSE(resource()->holdsGLResources());
}

// A legacy share handle opens only on a device of the adapter that made it, and ANGLE opens the
// render target's on its own device: the resource compares the decoder's adapter
// (IDirect3D9Ex::GetAdapterLUID of the adapter the device was created on) with the one of the
// device ANGLE publishes (EGL_EXT_device_query). On another adapter the map fails for good, says
// why once and shares nothing; a display that does not publish its device is trusted as before,
// and the platform refuses.
TEST_F(D3D9Egl, ALegacyHandleCrossesOnlyToAnglesAdapter) {
  const winsim::AdapterDesc machine = winsim::glAdapter();
  winsim::AdapterDesc integrated = machine;
  integrated.luid = {0x1001, 0};
  const std::string otherAdapter =
      "hardware interop of this stream ends, frames go through CPU planes: the decoder's adapter is not ANGLE's";
  struct Case {
    const char* name;
    bool glOnAnotherAdapter;
    bool deviceQuery;  // the display publishes ANGLE's device
    bool mapped;
    bool refusedByPlatform;  // the share handle was tried and refused
  };
  const Case cases[] = {
      {"one adapter", false, true, true, false},
      {"two adapters", true, true, false, false},
      {"one adapter, device not published", false, false, true, false},
      {"two adapters, device not published", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::clearViolations();
    if (c.refusedByPlatform) winsim::expectViolation("share-handle-adapter");
    winsim::egl::reset();
    winsim::setGLAdapter(c.glOnAnotherAdapter ? integrated : machine);
    if (!c.deviceQuery) winsim::egl::setExtensionEnabled("EGL_EXT_device_query", false);
    resource_.reset();
    frame_.Reset();
    dev_ = ovktest::makeD3D9Device();
    frame_ = ovktest::makeNV12Surface(dev_.Get(), kW, kH, kYuvRed, kYuvBlue);
    ovktest::LogCapture log;
    GLuint t = 0;
    EXPECT_EQ(c.mapped, map(kW, kH, &t)) << log.dump();
    EXPECT_EQ(c.mapped, map(kW, kH, &t)) << "the next frame alike";
    EXPECT_EQ(!c.mapped, resource()->surface_map_failed());
    EXPECT_EQ(c.mapped, resource()->holdsGLResources());
    EXPECT_EQ(c.refusedByPlatform, !winsim::violations().empty());
    const bool toldWhy = !c.mapped && !c.refusedByPlatform;
    EXPECT_EQ(toldWhy ? 1 : 0, log.countPrefix(LOG_LEVEL_WARN, otherAdapter)) << log.dump();
    if (toldWhy) {
      EXPECT_TRUE(winsim::createdTextures(dev_.Get()).empty()) << "no shared render target";
      EXPECT_EQ(0, winsim::egl::callCount("eglCreatePbufferFromClientBuffer"));
    }
    if (c.mapped) expectRedLeftBlueRight(t);
  }
}

// A copy that fails frame after frame is retried, and after a run of failures the stream falls back
// (reported once); a single failure is only retried.
TEST_F(D3D9Egl, ACopyFailingFrameAfterFrameFallsBackAfterARun) {
  ovktest::LogCapture log;
  winsim::failAlways("IDirect3DDevice9::StretchRect", D3DERR_INVALIDCALL);
  for (int i = 1; i < ovk::interop::kTransientMapFailuresBeforeFallback; ++i) {
    EXPECT_FALSE(map());
    EXPECT_FALSE(resource()->surface_map_failed()) << "failure " << i << " is retried";
  }
  EXPECT_FALSE(map());
  EXPECT_TRUE(resource()->surface_map_failed());
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends")) << log.dump();
  winsim::clearFaults();
}

TEST_F(D3D9Egl, ClosingMarks) {
  QtMessages messages;
  GLuint t = 0;
  ASSERT_TRUE(map(kW, kH, &t));
  resource()->set_is_starting_close_ui(false);  // unchanged: nothing happens
  EXPECT_TRUE(resource()->holdsGLResources());
  resource()->set_is_starting_close_ui(true);
  EXPECT_FALSE(resource()->holdsGLResources());
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  EXPECT_EQ(1, QtMessages::count("reason: 0"));
  resource()->set_is_starting_close_ui(true);  // twice: released once
  EXPECT_EQ(1, QtMessages::count("reason: 0"));

  // The UI-closing mark alone: a map rebuilds and the unmap after the draw keeps the pbuffer (it was
  // released when the mark was raised).
  ASSERT_TRUE(map(kW, kH, &t));
  EXPECT_TRUE(resource()->unmap(t));
  EXPECT_TRUE(resource()->holdsGLResources());
  EXPECT_EQ(1, winsim::egl::liveSurfaceCount());
  resource()->set_is_starting_close_ui(false);
  EXPECT_TRUE(resource()->holdsGLResources());

  // The closing mark: unmap releases; a map releases and fails without a map-failure report.
  resource()->set_is_starting_close();
  EXPECT_TRUE(resource()->unmap(t));
  EXPECT_FALSE(resource()->holdsGLResources());
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  EXPECT_FALSE(map());
  EXPECT_FALSE(resource()->holdsGLResources());
  EXPECT_FALSE(resource()->surface_map_failed());
}

TEST_F(D3D9Egl, ReleaseWithoutCurrentContextHandsTheTextureToItsGroup) {
  QtMessages messages;
  ASSERT_TRUE(map());
  context_.doneCurrent();
  resource()->set_is_starting_close_ui(true);
  EXPECT_EQ(0, QtMessages::count(QtCriticalMsg, "egl context is wrong. We need fix this, otherwise memory leak "
                                                "happen (or crash)."))
      << QtMessages::text();
  EXPECT_FALSE(resource()->holdsGLResources());
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  ASSERT_TRUE(context_.makeCurrent(&surface_));
}

// Each Direct3D 9 and EGL call of the resource, failed once: its message, map's result, the
// map-failure report only where it is due, nothing left behind, and the next frame maps again.
TEST_F(D3D9Egl, EveryCallFailedOnceInTurn) {
  struct Case {
    const char* d3d;      // Direct3D 9 call failing once
    const char* egl;      // EGL call failing once
    const char* message;  // part of the Qt message; null: none expected of the call
    bool mapResult;
    bool reportsMapFailure;
  };
  const Case cases[] = {
      {"IDirect3DDevice9::CreateQuery", nullptr,
       "D3D9EGL Interop error@", true, false},
      {"IDirect3DQuery9::Issue", nullptr, nullptr, true, false},
      {"IDirect3DQuery9::GetData", nullptr, nullptr, true, false},
      {"IDirect3DDevice9::CreateTexture", nullptr,
       "d3ddev->CreateTexture(w, h, 1, (0x00000001L), has_alpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8, "
       "D3DPOOL_DEFAULT, dx_texture.ReleaseAndGetAddressOf(), &texture_share_handle): (0x8876017c) HRESULT:",
       false, true},
      {"IDirect3DTexture9::GetSurfaceLevel", nullptr,
       "dx_texture->GetSurfaceLevel(0, dx_surface.ReleaseAndGetAddressOf()): (0x8876086c)", false, true},
      {"IDirect3DDevice9::StretchRect", nullptr,
       "d3ddev->StretchRect(surface, &src, dx_surface.Get(), 0, D3DTEXF_NONE): (0x8876086c)", false, false},
      {nullptr, "eglGetCurrentContext", "Failed to get current EGL context - this: 0x", false, true},
      {nullptr, "eglGetCurrentDisplay", "Failed to get current EGL display", false, true},
      {nullptr, "eglChooseConfig", "Failed to create EGL configuration - error: 3003", false, true},
      {nullptr, "eglQueryString", nullptr, true, false},  // the version line only
      {nullptr, "eglGetConfigAttrib", nullptr, true, false},  // taken as RGBA
      {nullptr, "eglCreatePbufferFromClientBuffer",
       "(egl->surface = eglCreatePbufferFromClientBuffer(egl->dpy, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, "
       "texture_share_handle, egl_cfg, attribs)): 0x3003",
       false, true},
      {nullptr, "eglReleaseTexImage", "eglReleaseTexImage(egl->dpy, egl->surface, EGL_BACK_BUFFER): 0x3003", true,
       false},
      {nullptr, "eglBindTexImage", nullptr, true, false},  // not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d3d ? c.d3d : c.egl);
    resource_.reset();
    winsim::clearFaults();
    winsim::egl::clearFaults();
    QtMessages messages;
    if (c.d3d) {
      const HRESULT value = std::string(c.d3d) == "IDirect3DDevice9::CreateTexture" ? D3DERR_OUTOFVIDEOMEMORY
                                                                                     : D3DERR_INVALIDCALL;
      winsim::failCall(c.d3d, value);
    }
    if (c.egl) winsim::egl::failCall(c.egl, EGL_BAD_ALLOC);
    GLuint t = 0;
    const bool mapped = map(kW, kH, &t);
    if (mapped) resource()->unmap(t);
    EXPECT_EQ(c.mapResult, mapped);
    EXPECT_EQ(c.reportsMapFailure, resource()->surface_map_failed());
    if (c.d3d) {
      EXPECT_EQ(1, winsim::faultsDelivered(c.d3d));
    }
    if (c.egl) {
      EXPECT_EQ(1, winsim::egl::faultsDelivered(c.egl));
    }
    if (c.message) {
      EXPECT_EQ(1, QtMessages::count(c.message)) << QtMessages::text();
    } else {
      EXPECT_EQ(0, QtMessages::count(QtWarningMsg, "error")) << QtMessages::text();
    }
    if (c.reportsMapFailure) {  // a failed build leaves nothing; a failed copy keeps the pbuffer for the next frame
      EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
      EXPECT_FALSE(resource()->holdsGLResources());
    }
    // The next frame maps and shows the picture.
    ASSERT_TRUE(map(kW, kH, &t));
    expectRedLeftBlueRight(t);
    resource_.reset();
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  }
}

TEST_F(D3D9Egl, WithoutEitherShareHandleExtensionTheBuildFails) {
  QtMessages messages;
  winsim::egl::setExtensionEnabled("EGL_ANGLE_d3d_share_handle_client_buffer", false);
  winsim::egl::setExtensionEnabled("EGL_ANGLE_query_surface_pointer", false);
  EXPECT_FALSE(map());
  EXPECT_TRUE(resource()->surface_map_failed());
  EXPECT_EQ(1, QtMessages::count("EGL extension 'kEGL_ANGLE_query_surface_pointer' or "
                                 "'ANGLE_d3d_share_handle_client_buffer' is required!"))
      << QtMessages::text();
  EXPECT_FALSE(resource()->holdsGLResources());
  EXPECT_TRUE(winsim::createdTextures(dev_.Get()).empty());
}

TEST_F(D3D9Egl, EngineStreamMapsThroughTheInteropAndFallsBackToCpuPlanesOnceItFails) {
  setSupportHardwareSurfaceOutput(true);
  ovktest::LogCapture log;
  struct Case {
    const char* fail;  // EGL call failing at the first map
    bool cpuAfter;
  };
  for (const Case c : {Case{nullptr, false}, Case{"eglGetCurrentContext", true}}) {
    SCOPED_TRACE(c.fail ? c.fail : "none");
    log.clear();
    QtMessages messages;
    TxD3D9HardwareStream stream(dev_.Get());
    std::shared_ptr<TxVideoImageBuffer> frame = stream.deliver(frame_.Get());
    auto* hw = dynamic_cast<TxHardwareVideoImageBuffer*>(frame.get());
    ASSERT_NE(nullptr, hw);
    EXPECT_EQ(TX_PIX_FMT_DXVA2_VLD, hw->hwFormat());
    EXPECT_EQ(TX_PIX_FMT_BGRA, hw->pixelFormatEx().code());  // one colour texture
    EXPECT_EQ(1, QtMessages::count("[d3d9::EGLInteropResource::EGLInteropResource "));  // slot 5 on ES
    if (c.fail) winsim::egl::failCall(c.fail, EGL_BAD_CONTEXT);
    GLuint name = 0;
    void* mapped = hw->get_surface_interop()->map(1, hw->pixelFormatEx(), &name, 0);
    EXPECT_EQ(c.fail == nullptr, mapped != nullptr);
    if (mapped) {
      expectRedLeftBlueRight(name);
      hw->get_surface_interop()->unmap(&name);
    }
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<TxVideoImageBuffer> next = stream.deliver(frame_.Get());
      ASSERT_NE(nullptr, next);
      EXPECT_EQ(c.cpuAfter, dynamic_cast<TxHardwareVideoImageBuffer*>(next.get()) == nullptr);
      EXPECT_EQ(c.cpuAfter, stream.usingCpuPlanes());
      if (c.cpuAfter) {
        EXPECT_EQ(TX_PIX_FMT_NV12, next->format());
        EXPECT_EQ(kYuvRed.y, next->planeData(0)[0]);
        EXPECT_EQ(kYuvBlue.y, next->planeData(0)[next->planeStride(0) * (kH - 1) + kW - 1]);
        EXPECT_EQ(kYuvBlue.u, next->planeData(1)[next->planeStride(1) * (kH / 2 - 1) + kW - 2]);
        EXPECT_EQ(kYuvBlue.v, next->planeData(1)[next->planeStride(1) * (kH / 2 - 1) + kW - 1]);
      }
    }
    EXPECT_EQ(c.cpuAfter ? 1 : 0, log.countPrefix(LOG_LEVEL_WARN, "[D3D9 stream] the surface interop failed to map"))
        << log.dump();
    hw->get_surface_interop()->setClosing(true);  // a teardown release, here where the context is current
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  }
}
