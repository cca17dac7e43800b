// The Direct3D 11 -> EGL pbuffer resource on the ANGLE-like EGL stand-in, in an OpenGL ES context:
// pixels of a decoder slice reach the resource's texture; the pbuffer's life cycle, share types,
// closing marks, the event-query wait and every failure of the surface build.
#include "eglloader.h"  // first: see eglloader.h

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <memory>
#include <string>
#include <vector>

#include <d3d11.h>
#include <wrl/client.h>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/gpuhandoff.h>
#include <ostrel/txd3d11hardwarestream.h>
#include <ostrel/txsurfaceinterop.h>

#include "d3d11testdevice.h"
#include "glpixels.h"
#include "inithwsurface.h"
#include "logcapture.h"
#include "qtmessages.h"
#include "winsim.h"
#include "winsim_egl.h"

using Microsoft::WRL::ComPtr;
using ovktest::QtMessages;

namespace {

// An NV12 picture: top half (Y, U, V) = (81, 90, 240) (red), bottom half (145, 54, 34) (green).
constexpr int kW = 64, kH = 32;
// Fills only the requested slice of a four-slice array, so a map that picks the wrong slice would
// not show the expected red and green. The returned pointer holds the reference; the CPU vectors
// are needed only until the two plane writes return.
ComPtr<ID3D11Texture2D> decoderArray(ID3D11Device* dev, unsigned slice) {
  ComPtr<ID3D11Texture2D> tex = ovktest::makeNV12Array(dev, kW, kH, 4);
  // NV12 has one luma byte per pixel (64 * 32 = 2048) and one U,V pair per 2x2 block (1024 bytes).
  std::vector<uint8_t> y(kW * kH), uv(kW * kH / 2);
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) y[r * kW + x] = r < kH / 2 ? 81 : 145;
  // Chroma has half the rows, 16 here, so its colour change at row 8 meets the luma change at
  // picture row 16.
  for (int r = 0; r < kH / 2; ++r)
    for (int x = 0; x < kW; x += 2) {
      uv[r * kW + x] = r < kH / 4 ? 90 : 54;
      uv[r * kW + x + 1] = r < kH / 4 ? 240 : 34;
    }
  // Both planes use kW as the row pitch: a chroma row holds kW / 2 pairs of two bytes.
  EXPECT_TRUE(winsim::writeTexturePlane(tex.Get(), slice, 0, y.data(), kW));
  EXPECT_TRUE(winsim::writeTexturePlane(tex.Get(), slice, 1, uv.data(), kW));
  return tex;
}

class D3D11Egl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_hw_surface_for_os::init_for_win(true); }
  void SetUp() override {
    winsim::reset();
    winsim::egl::reset();
    QtMessages::clear();
    winsim::egl::streamDevice();  // ANGLE's own device, made before the baseline: it lives for the process
    liveObjects_ = winsim::liveObjectCount();
    surface_.setFormat(QSurfaceFormat::defaultFormat());
    surface_.create();
    ASSERT_TRUE(context_.create());
    ASSERT_TRUE(context_.makeCurrent(&surface_));
    dev_ = ovktest::makeD3D11Device();
    slice3_ = decoderArray(dev_.device.Get(), 3);
  }
  void TearDown() override {
    resource_.reset();
    slice3_.Reset();
    dev_ = ovktest::D3D11TestDevice();
    if (QOpenGLContext::currentContext()) context_.doneCurrent();
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
    EXPECT_EQ(liveObjects_, winsim::liveObjectCount());
    winsim::reset();
    winsim::egl::reset();
  }

  // Creates the resource on first use and hands it the device before any map. The fixture keeps
  // ownership; a test that calls resource_.reset() gets a fresh resource, with no cached surface
  // or failure mark, from the next call.
  d3d11::InteropResource* resource() {
    if (!resource_) {
      resource_.reset(TxSurfaceInterop::d3d11Creator()->createEGLInteropResource());
      resource_->d3ddev = dev_.device;
    }
    return resource_.get();
  }

  // Maps the slice that SetUp filled. The texture name starts at 0 and is passed on whatever the
  // result, so the caller must check the return value too.
  bool map(int w = kW, int h = kH, GLuint* name = nullptr) {
    GLuint t = 0;
    const bool ok = resource()->map(slice3_, 3, &t, w, h, 0);
    if (name) *name = t;
    return ok;
  }

  // RGBA of texture `t` (w x h).
  std::vector<uint8_t> read(GLuint t, int w = kW, int h = kH) {
    return ovktest::readTextureRgba(context_.functions(), t, w, h);
  }

  // Counts exact name matches in the calls recorded on the immediate context; each comparison adds
  // 0 or 1.
  int contextCalls(const char* name) {
    int n = 0;
    for (const std::string& c : winsim::contextCalls(dev_.context.Get())) n += c == name;
    return n;
  }

  QtMessages messages_;
  QOffscreenSurface surface_;
  QOpenGLContext context_;
  ovktest::D3D11TestDevice dev_;
  ComPtr<ID3D11Texture2D> slice3_;
  std::unique_ptr<d3d11::InteropResource> resource_;
  long liveObjects_ = 0;
};

// Allows 12 steps per channel for rounding in the YUV to RGB conversion. Alpha is not compared.
void expectNear(const uint8_t* px, int r, int g, int b) {
  EXPECT_NEAR(r, px[0], 12);
  EXPECT_NEAR(g, px[1], 12);
  EXPECT_NEAR(b, px[2], 12);
}

}  // namespace

TEST_F(D3D11Egl, MapShowsTheDecoderSliceInTheResourcesOwnTexture) {
  GLuint t = 0;
  ASSERT_TRUE(map(kW, kH, &t));
  ASSERT_NE(0u, t);
  EXPECT_TRUE(resource()->holdsGLResources());
  const std::vector<uint8_t> px = read(t);
  // Texture row 0 is the picture's top row.
  expectNear(&px[(2 * kW + 5) * 4], 255, 0, 0);
  // Row 29 lies in the green lower half: pixel 29 * 64 + 5 = 1861, so byte 7444. Together with the
  // red sample this catches a picture that is upside down.
  expectNear(&px[((kH - 3) * kW + 5) * 4], 0, 255, 0);
  EXPECT_TRUE(resource()->unmap(t));
  EXPECT_FALSE(resource()->surface_map_failed());
}

TEST_F(D3D11Egl, SameSizeBuildsOnceASizeChangeRebuildsAfterReleasingWithReason2) {
  ASSERT_TRUE(map());
  ASSERT_TRUE(map());
  // Two maps of one size log a single build, so the second map reused the surface.
  EXPECT_EQ(1, QtMessages::countPrefix("[d3d11::EGLInteropResource::ensureSurface"));
  EXPECT_FALSE(QtMessages::containsText("reason: 2"));
  ASSERT_TRUE(map(kW / 2, kH / 2));
  EXPECT_EQ(2, QtMessages::countPrefix("[d3d11::EGLInteropResource::ensureSurface"));
  EXPECT_TRUE(QtMessages::containsText("reason: 2"));
  // The pbuffer of the old size must be gone: a rebuild that skipped the release would leave two.
  EXPECT_EQ(1, winsim::egl::liveSurfaceCount());
}

TEST_F(D3D11Egl, ShareTypeFollowsTheExtensionsAndFallsBackFromClientBuffer) {
  struct Case {
    const char* off;             // extension switched off
    const char* failOnce;        // EGL call failing once
    int pbufferSurfaces;         // eglCreatePbufferSurface calls expected (share type 2)
  };
  const Case cases[] = {
      {nullptr, nullptr, 0},
      {"EGL_ANGLE_d3d_share_handle_client_buffer", nullptr, 1},
      {nullptr, "eglCreatePbufferFromClientBuffer", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off ? c.off : c.failOnce ? c.failOnce : "both");
    // Besides clearing the call counts, this brings back the extension that the previous case
    // switched off; the last case needs it to reach the client-buffer call at all.
    winsim::egl::reset();
    if (c.off) winsim::egl::setExtensionEnabled(c.off, false);
    if (c.failOnce) winsim::egl::failCall(c.failOnce, EGL_BAD_ALLOC);
    resource_.reset();
    GLuint t = 0;
    ASSERT_TRUE(map(kW, kH, &t));
    EXPECT_EQ(c.pbufferSurfaces, winsim::egl::callCount("eglCreatePbufferSurface"));
    const std::vector<uint8_t> px = read(t);
    expectNear(&px[(2 * kW + 5) * 4], 255, 0, 0);
    // The message belongs to a failed call. With the extension off the call is not tried, so the
    // fallback leaves no such message.
    EXPECT_EQ(c.failOnce != nullptr, QtMessages::containsText("eglCreatePbufferFromClientBuffer(egl->dpy"));
    QtMessages::clear();
  }
}

// The remembered share type outlives the resource, so new resources stay quiet until the type
// changes. The maps run through type 1 (before the capture), then 2, then 1 three times, which
// gives one line for each change.
TEST_F(D3D11Egl, ShareTypeInfoIsLoggedOnceWhileTheTypeStays) {
  ASSERT_TRUE(map());  // share type 1, whatever the process used before
  resource_.reset();
  ovktest::LogCapture log(LOG_LEVEL_INFO);
  winsim::egl::setExtensionEnabled("EGL_ANGLE_d3d_share_handle_client_buffer", false);
  ASSERT_TRUE(map());
  resource_.reset();
  // Restores the extension, so the next maps return to share type 1.
  winsim::egl::reset();
  for (int i = 0; i < 3; ++i) {
    resource_.reset();
    ASSERT_TRUE(map());
  }
  EXPECT_EQ(1, log.count(LOG_LEVEL_INFO, "D3D11EGL: Using shareType 1: SHARE_HANDLE_CLIENT_BUFFER")) << log.dump();
  EXPECT_EQ(1, log.count(LOG_LEVEL_INFO, "D3D11EGL: Using shareType 2: ANGLE_QUERY_SURFACE_POINTER")) << log.dump();
}

// A legacy share handle opens only on a device of the adapter that made it (IDXGIResource::
// GetSharedHandle, ID3D11Device::OpenSharedResource): before either share type hands one across, the
// resource compares the decoder's adapter with the one of the device ANGLE publishes
// (EGL_EXT_device_query). On another adapter the map fails for good, says why once and shares
// nothing; a display that does not publish its device is trusted as before, and the platform refuses.
TEST_F(D3D11Egl, ALegacyHandleCrossesOnlyToAnglesAdapter) {
  const winsim::AdapterDesc machine = winsim::glAdapter();
  winsim::AdapterDesc integrated = machine;
  integrated.luid = {0x1001, 0};
  const std::string otherAdapter =
      "hardware interop of this stream ends, frames go through CPU planes: the decoder's adapter is not ANGLE's";
  struct Case {
    const char* name;
    bool glOnAnotherAdapter;
    bool deviceQuery;         // the display publishes ANGLE's device
    const char* shareOff;     // share extension switched off
    bool mapped;
    bool refusedByPlatform;   // the share handle was tried and refused
  };
  const Case cases[] = {
      {"one adapter", false, true, nullptr, true, false},
      {"one adapter, share type 2", false, true, "EGL_ANGLE_d3d_share_handle_client_buffer", true, false},
      {"two adapters", true, true, nullptr, false, false},
      {"two adapters, share type 2", true, true, "EGL_ANGLE_d3d_share_handle_client_buffer", false, false},
      {"one adapter, device not published", false, false, nullptr, true, false},
      {"two adapters, device not published", true, false, nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::clearViolations();
    if (c.refusedByPlatform) winsim::expectViolation("share-handle-adapter");
    winsim::egl::reset();
    winsim::setGLAdapter(c.glOnAnotherAdapter ? integrated : machine);
    if (!c.deviceQuery) winsim::egl::setExtensionEnabled("EGL_EXT_device_query", false);
    if (c.shareOff) winsim::egl::setExtensionEnabled(c.shareOff, false);
    resource_.reset();
    dev_ = ovktest::makeD3D11Device();
    slice3_ = decoderArray(dev_.device.Get(), 3);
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
      // Nothing shared or tried: no shared texture, no pbuffer of either share type.
      for (const D3D11_TEXTURE2D_DESC& d : winsim::createdTextures(dev_.device.Get()))
        EXPECT_EQ(0u, d.MiscFlags & D3D11_RESOURCE_MISC_SHARED);
      EXPECT_EQ(0, winsim::egl::callCount("eglCreatePbufferFromClientBuffer"));
      EXPECT_EQ(0, winsim::egl::callCount("eglCreatePbufferSurface"));
    }
    if (c.mapped) expectNear(&read(t)[(2 * kW + 5) * 4], 255, 0, 0);
  }
}

TEST_F(D3D11Egl, UiClosingReleasesOnceAndLaterMapsRebuild) {
  ASSERT_TRUE(map());
  EXPECT_TRUE(resource()->holdsGLResources());
  // Passing false must not trigger a release.
  resource()->set_is_starting_close_ui(false);
  EXPECT_TRUE(resource()->holdsGLResources());
  resource()->set_is_starting_close_ui(true);
  EXPECT_FALSE(resource()->holdsGLResources());
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  QtMessages::clear();
  // Nothing is left to release the second time, so no further release message may appear.
  resource()->set_is_starting_close_ui(true);
  EXPECT_FALSE(QtMessages::containsText("reason: 0"));
  // With the mark still set, a map rebuilds and the unmap after the draw releases again.
  GLuint t = 0;
  ASSERT_TRUE(map(kW, kH, &t));
  EXPECT_TRUE(resource()->unmap(t));
  EXPECT_TRUE(QtMessages::containsText("reason: 0"));
  EXPECT_FALSE(resource()->holdsGLResources());
}

// The conversion is handed to ANGLE's device through the one GPU hand-off of the roads: the event
// query polled until it reports done, at most kGpuWaitPolls times.
TEST_F(D3D11Egl, TheHandoffPollsTheEventQueryUntilDoneAndGivesUpAtTheLimit) {
  winsim::setGpuDelay(0);  // done as soon as the query lets it be
  struct Case {
    int held;
    int polls;
  };
  for (const Case c : {Case{0, 1}, Case{3, 4}, Case{-1, ostrel::kGpuWaitPolls}}) {
    SCOPED_TRACE(c.held);
    winsim::holdEventQueries(c.held);
    winsim::clearRecords(dev_.context.Get());
    ASSERT_TRUE(map());
    EXPECT_EQ(c.polls, contextCalls("GetData"));
    EXPECT_EQ(1, contextCalls("End"));
  }
}

// Released with no context current (a destructor on another thread): the pbuffer is destroyed and
// the texture handed to its share group, which deletes it when one of its contexts is current
// again; nothing is left with the resource and nothing is called an error.
TEST_F(D3D11Egl, ReleaseWithoutCurrentContextHandsTheTextureToItsGroup) {
  ovktest::LogCapture log;
  GLuint texture = 0;
  ASSERT_TRUE(map(kW, kH, &texture));
  context_.doneCurrent();
  resource()->set_is_starting_close_ui(true);
  EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_ERROR, "egl context is wrong")) << log.dump();
  EXPECT_FALSE(resource()->holdsGLResources());
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  ASSERT_TRUE(context_.makeCurrent(&surface_));
  EXPECT_TRUE(context_.functions()->glIsTexture(texture)) << "not deleted while its context was not current";
  resource()->set_is_starting_close_ui(false);
  GLuint again = 0;
  ASSERT_TRUE(map(kW, kH, &again));
  EXPECT_TRUE(again == texture || !context_.functions()->glIsTexture(texture)) << "deleted in its own group";
}

// Two top-level windows draw in two unshared contexts, each with a resource of its own. Released
// while the other window's context is current, the pbuffer resource deleted that context's texture
// of the same name: the other window lost a texture of its own.
TEST_F(D3D11Egl, ReleaseWithAnUnsharedContextCurrentDeletesNoneOfItsTextures) {
  GLuint texture = 0;
  ASSERT_TRUE(map(kW, kH, &texture));
  QOffscreenSurface otherSurface;
  otherSurface.setFormat(QSurfaceFormat::defaultFormat());
  otherSurface.create();
  QOpenGLContext other;  // shares nothing with context_
  ASSERT_TRUE(other.create());
  ASSERT_TRUE(other.makeCurrent(&otherSurface));
  ASSERT_NE(other.shareGroup(), context_.shareGroup());
  QOpenGLFunctions* f = other.functions();
  GLuint own[8] = {};
  f->glGenTextures(8, own);
  for (GLuint t : own) f->glBindTexture(GL_TEXTURE_2D, t);
  f->glBindTexture(GL_TEXTURE_2D, 0);
  ASSERT_TRUE(std::find(std::begin(own), std::end(own), texture) != std::end(own)) << "the names meet";

  resource_.reset();
  for (GLuint t : own) EXPECT_TRUE(f->glIsTexture(t)) << "texture " << t << " of the other context";
  f->glDeleteTextures(8, own);
  other.doneCurrent();
  ASSERT_TRUE(context_.makeCurrent(&surface_));
}

// A pbuffer whose eglDestroySurface fails is kept and destroyed at the next release or at
// teardown (it stayed for good).
TEST_F(D3D11Egl, AFailedSurfaceDestructionIsKeptAndRetried) {
  ovktest::LogCapture log;
  ASSERT_TRUE(map());
  winsim::egl::failCall("eglDestroySurface", EGL_BAD_ACCESS, 1);
  ASSERT_TRUE(map(kW + 2, kH));  // a size change releases the old pbuffer
  EXPECT_EQ(2, winsim::egl::liveSurfaceCount()) << "the old one is kept";
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "eglDestroySurface failed; the object is kept")) << log.dump();
  ASSERT_TRUE(map(kW, kH));  // the next release retries it
  EXPECT_EQ(1, winsim::egl::liveSurfaceCount());
  winsim::egl::failCall("eglDestroySurface", EGL_BAD_ACCESS, 1);
  resource_.reset();  // the destructor's release, then the last try at teardown
  EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
}

// A pbuffer made from a share handle needs a configuration that binds to RGBA textures; drivers
// list others first. The resource asks for the bind attribute, so a driver whose first RGBA8
// pbuffer configuration does not bind still gets one that does.
TEST_F(D3D11Egl, TheConfigurationChosenBindsToTextures) {
  const EGLDisplay dpy = eglGetCurrentDisplay();
  const EGLint plain[] = {EGL_RED_SIZE,   8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                          EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig first = nullptr;
  EGLint count = 0, id = 0;
  ASSERT_TRUE(eglChooseConfig(dpy, plain, &first, 1, &count));
  ASSERT_TRUE(eglGetConfigAttrib(dpy, first, EGL_CONFIG_ID, &id));
  winsim::egl::setConfigWithoutTextureBinding(id);
  GLuint t = 0;
  ASSERT_TRUE(map(kW, kH, &t)) << "a pbuffer on a configuration that binds";
  const std::vector<uint8_t> px = read(t);
  expectNear(&px[(2 * kW + 5) * 4], 255, 0, 0);
}

// The same failing call marks the resource as failed in the table test below. Here closing has
// already begun, so the map still fails but the mark stays clear.
TEST_F(D3D11Egl, FailedBuildAfterClosingIsNotReportedAsMapFailure) {
  resource()->set_is_starting_close();
  winsim::egl::failCall("eglChooseConfig", EGL_BAD_ATTRIBUTE);
  EXPECT_FALSE(map());
  EXPECT_FALSE(resource()->surface_map_failed());
  EXPECT_FALSE(resource()->holdsGLResources());
}

TEST_F(D3D11Egl, EveryFailureOfTheSurfaceBuildFailsTheMapWithItsMessage) {
  struct Case {
    const char* egl;      // EGL call failing once
    const char* d3d;      // Direct3D call failing once
    const char* offExt;   // extension switched off
    const char* message;  // start of the message (log or Qt)
    bool qt;
    int times = 1;        // how many calls of `egl` fail (< 0: all)
  };
  const Case cases[] = {
      {"eglGetCurrentContext", nullptr, nullptr, "Failed to get current EGL context - this: ", false},
      {"eglGetCurrentDisplay", nullptr, nullptr, "Failed to get current EGL display", false},
      {"eglChooseConfig", nullptr, nullptr, "Failed to create EGL configuration - error: 3003", false},
      {nullptr, "ID3D11Device::CreateTexture2D", nullptr, "D3D11EGL Interop error@", false},
      {nullptr, "IDXGIResource::GetSharedHandle", nullptr, "D3D11EGL Interop error@", false},
      {"eglCreatePbufferSurface", nullptr, "EGL_ANGLE_d3d_share_handle_client_buffer", "EGL error@", true},
      // Every look-up fails, the display device query's before the share too.
      {"eglGetProcAddress", nullptr, "EGL_ANGLE_d3d_share_handle_client_buffer",
       "EGL_ANGLE_query_surface_pointer is not supported", true, -1},
      {"eglQuerySurfacePointerANGLE", nullptr, "EGL_ANGLE_d3d_share_handle_client_buffer", "EGL error@", true},
      {nullptr, "ID3D11Device::OpenSharedResource", "EGL_ANGLE_d3d_share_handle_client_buffer",
       "D3D11EGL Interop error@", false},
      {nullptr, nullptr, "EGL_ANGLE_query_surface_pointer+client",
       "EGL extension 'ANGLE_d3d_share_handle_client_buffer' or 'ANGLE_query_surface_pointer' is required!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.egl ? c.egl : c.d3d ? c.d3d : c.offExt);
    ovktest::LogCapture log;
    QtMessages::clear();
    winsim::egl::reset();
    winsim::clearFaults();
    resource_.reset();
    if (c.offExt && std::string(c.offExt) == "EGL_ANGLE_query_surface_pointer+client") {
      winsim::egl::setExtensionEnabled("EGL_ANGLE_query_surface_pointer", false);
      winsim::egl::setExtensionEnabled("EGL_ANGLE_d3d_share_handle_client_buffer", false);
    } else if (c.offExt) {
      winsim::egl::setExtensionEnabled(c.offExt, false);
    }
    if (c.egl) winsim::egl::failCall(c.egl, EGL_BAD_ALLOC, c.times);
    if (c.d3d) winsim::failCall(c.d3d, E_OUTOFMEMORY);
    EXPECT_FALSE(map());
    EXPECT_TRUE(resource()->surface_map_failed());
    EXPECT_FALSE(resource()->holdsGLResources());
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
    if (c.qt) {
      EXPECT_TRUE(QtMessages::containsText(c.message));
    } else {
      EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, c.message)) << log.dump();
    }
  }
}

TEST_F(D3D11Egl, ProcessorThatCannotBeCreatedFailsTheMapAsAMapFailure) {
  // The surface build's own QueryInterface calls come first; the processor's is the last one.
  winsim::failAlways("ID3D11Device::QueryInterface", E_NOINTERFACE);
  EXPECT_FALSE(map());
  EXPECT_TRUE(QtMessages::containsText("create vp processor failed. Treat as surface map failed."));
  EXPECT_TRUE(resource()->surface_map_failed());
  // This fault does not end after one call, so it is lifted before TearDown releases the resource.
  winsim::clearFaults();
}

TEST_F(D3D11Egl, EngineStreamMapsThroughTheInteropAndFallsBackToCpuPlanesOnceItFails) {
  setSupportHardwareSurfaceOutput(true);
  ovktest::LogCapture log;
  struct Case {
    const char* fail;  // EGL call failing at the first map
    bool cpuAfter;
  };
  for (const Case c : {Case{nullptr, false}, Case{"eglGetCurrentContext", true}}) {
    SCOPED_TRACE(c.fail ? c.fail : "none");
    log.clear();
    TxD3D11HardwareStream stream;
    std::shared_ptr<TxVideoImageBuffer> frame = stream.deliver(slice3_.Get(), 3);
    auto* hw = dynamic_cast<TxHardwareVideoImageBuffer*>(frame.get());
    ASSERT_NE(nullptr, hw);
    EXPECT_EQ(TX_PIX_FMT_BGRA, hw->pixelFormatEx().code());  // the interop hands back one colour texture
    // Armed after the delivery, so the frame is still a hardware one and the failure strikes in
    // its map.
    if (c.fail) winsim::egl::failCall(c.fail, EGL_BAD_CONTEXT);
    GLuint name = 0;
    void* mapped = hw->get_surface_interop()->map(1, hw->pixelFormatEx(), &name, 0);
    EXPECT_EQ(c.fail == nullptr, mapped != nullptr);
    if (mapped) {
      // The vector returned by read() lives until the end of this full expression, so the pointer
      // into it stays valid during the call.
      expectNear(&read(name)[(2 * kW + 5) * 4], 255, 0, 0);
      hw->get_surface_interop()->unmap(&name);
    }
    // Two deliveries show that the fallback lasts and that its warning, counted below, is logged
    // once rather than per frame.
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<TxVideoImageBuffer> next = stream.deliver(slice3_.Get(), 3);
      ASSERT_NE(nullptr, next);
      EXPECT_EQ(c.cpuAfter, dynamic_cast<TxHardwareVideoImageBuffer*>(next.get()) == nullptr);
      if (c.cpuAfter) {
        EXPECT_EQ(TX_PIX_FMT_NV12, next->format());
        EXPECT_EQ(81, next->planeData(0)[0]);
        // The last row is reached through the plane's own stride, which may be wider than the
        // picture; 145 is the luma of the lower half.
        EXPECT_EQ(145, next->planeData(0)[next->planeStride(0) * (kH - 1)]);
      }
    }
    EXPECT_EQ(c.cpuAfter ? 1 : 0, log.countPrefix(LOG_LEVEL_WARN, "[D3D11 stream] the surface interop failed to map"))
        << log.dump();
    // A teardown release, here where the context is current, lets go of every GL object.
    hw->get_surface_interop()->setClosing(true);
    // Closing was requested through the frame's interop and is checked through the stream's, so
    // the release must be visible from both.
    EXPECT_FALSE(stream.surfaceInterop()->holdsGLResources());
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  }
}
