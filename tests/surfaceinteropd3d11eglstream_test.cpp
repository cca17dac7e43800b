// d3d11::EGLStreamInteropResource on the ANGLE-like EGL stand-in: an NV12 decoder frame reaches an
// OpenGL ES context through an EGL stream, by the shared path (same adapter, NT handle, posted by
// slice) and the copy path (another adapter or an unshared surface), with the GL state it touches
// restored exactly; set-up failures, per-frame failures, size changes and closing.
#include <gtest/gtest.h>

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>

#include <d3d11.h>
#include <d3d11_3.h>
#include <wrl/client.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/testpattern.h>
#include <winsim.h>
#include <winsim_egl.h>

#include "d3d11testdevice.h"
#include "glpixels.h"
#include "logcapture.h"
#include "streaminteroptest.h"
#include "surfaceinteropd3d11eglstream.h"

using Microsoft::WRL::ComPtr;
using ovktest::LogCapture;
using namespace ovktest::stream;

namespace {

class EGLStreamInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gl_.valid() || !gl_.context().isOpenGLES()) GTEST_SKIP() << "no OpenGL ES context on EGL";
    if (!standInIsCurrent()) GTEST_SKIP() << "the ANGLE-like EGL stand-in is not the process's EGL";
    f_ = gl_.context().extraFunctions();
    winsim::reset();
    winsim::egl::reset();
    winsim::egl::clearStreamPosts();
    angle_ = winsim::egl::streamDevice();  // made before the baseline: it lives for the process
    baseline_ = winsim::liveObjectCount();
    decoder_ = ovktest::makeD3D11Device();
  }
  void TearDown() override {
    if (!f_) return;
    resource_.reset();
    decoder_ = ovktest::D3D11TestDevice();
    EXPECT_EQ(baseline_, winsim::liveObjectCount()) << "simulated COM objects left alive";
    EXPECT_EQ(0, winsim::openHandleCount()) << "NT handles left open";
    EXPECT_EQ(0, winsim::egl::liveStreams()) << "streams left alive";
    winsim::reset();
    winsim::egl::reset();
  }
  d3d11::EGLStreamInteropResource& resource() {
    if (!resource_) {
      resource_ = std::make_unique<d3d11::EGLStreamInteropResource>();
      resource_->d3ddev = decoder_.device;
    }
    return *resource_;
  }
  std::string self() { return pointerText(&resource()); }
  bool map(ID3D11Texture2D* frames, int slice, int w, int h, GLuint* texture) {
    return resource().map(frames, slice, texture, w, h, 0);
  }
  void putDecoderOnTheEglAdapter() { onAdapterOf(decoder_.device.Get(), angle_); }

  ovktest::OffscreenGL gl_{esFormat()};
  QOpenGLExtraFunctions* f_ = nullptr;
  ID3D11Device* angle_ = nullptr;
  long baseline_ = 0;
  ovktest::D3D11TestDevice decoder_;
  std::unique_ptr<d3d11::EGLStreamInteropResource> resource_;
};

// ---- the frame arrives -------------------------------------------------------------------------

struct PathCase {
  const char* name;
  bool sameAdapter;
  bool ntShared;
  bool expectShared;
};

TEST_F(EGLStreamInteropTest, SharedAndCopyPathsShowTheDecodedSlice) {
  const PathCase cases[] = {
      {"same adapter, NT-handle surface", true, true, true},
      {"another adapter", false, true, false},
      {"same adapter, surface not shareable", true, false, false},
  };
  // An odd driver pitch: the copy must use each mapping's own row pitch, not the width.
  winsim::setRowPitch(64, 96);
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    decoder_ = ovktest::makeD3D11Device();
    if (c.sameAdapter) putDecoderOnTheEglAdapter();
    resource_.reset();
    winsim::egl::clearStreamPosts();
    LogCapture log;
    const int w = 96, h = 64;
    ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), w, h, c.ntShared, 7, 2);
    ASSERT_TRUE(frames);
    GLuint texture = 12345;
    ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture)) << log.dump();
    EXPECT_NE(12345u, texture);
    EXPECT_TRUE(log.contains(LOG_LEVEL_INFO, "this: " + self() + ", same adapter: " +
                                                 std::to_string(int(c.sameAdapter)) +
                                                 ", shared: " + std::to_string(int(c.ntShared))))
        << log.dump();
    const auto posts = winsim::egl::streamPosts();
    ASSERT_EQ(1u, posts.size());
    if (c.expectShared) {
      EXPECT_EQ(2, posts[0].subresource);
      EXPECT_EQ(winsim::textureMemoryId(frames.Get()), posts[0].memory) << "the decoder's own memory is posted";
      EXPECT_EQ(0, winsim::copyCount(decoder_.context.Get())) << "nothing copied";
    } else {
      EXPECT_EQ(0, posts[0].subresource);
      EXPECT_NE(winsim::textureMemoryId(frames.Get()), posts[0].memory);
      EXPECT_EQ(1, winsim::copyCount(decoder_.context.Get()));
    }
    ovktest::expectPattern(readTexture(f_, texture, w, h), w, h, 7, QRect(0, 0, w, h));
    EXPECT_TRUE(resource().holdsGLResources());
    EXPECT_EQ(4, resource().textureFormat(DXGI_FORMAT_NV12));
  }
}

TEST_F(EGLStreamInteropTest, EveryFrameIsPostedAndTheSurfaceOpenedOnce) {
  putDecoderOnTheEglAdapter();
  const int w = 64, h = 32;
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), w, h, true, 1, 2);
  writePattern(frames.Get(), w, h, 2, 0);
  GLuint texture = 0;
  ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture));
  ovktest::expectPattern(readTexture(f_, texture, w, h), w, h, 1, QRect(0, 0, w, h));
  ASSERT_TRUE(map(frames.Get(), 0, w, h, &texture));
  ovktest::expectPattern(readTexture(f_, texture, w, h), w, h, 2, QRect(0, 0, w, h));
  EXPECT_EQ(1, winsim::openHandleCount()) << "one handle for the decoder's array, kept while it is shown";
  const auto posts = winsim::egl::streamPosts();
  ASSERT_EQ(2u, posts.size());
  EXPECT_EQ(2, posts[0].subresource);
  EXPECT_EQ(0, posts[1].subresource);
  EXPECT_EQ(posts[0].memory, posts[1].memory);
}

// ---- GL state ----------------------------------------------------------------------------------

TEST_F(EGLStreamInteropTest, TheGLStateItTouchesIsRestoredExactly) {
  putDecoderOnTheEglAdapter();
  const int w = 64, h = 32;
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), w, h, true, 3, 2);
  CallerState caller(f_);
  caller.bindDistinctValues();
  const GLState before = GLState::read(f_);
  for (int round = 0; round < 2; ++round) {  // the set-up frame and an ordinary one
    SCOPED_TRACE(round);
    GLuint texture = 0;
    ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture));
    EXPECT_EQ(before, GLState::read(f_)) << GLState::read(f_).diff(before);
  }
  EXPECT_EQ(GLenum(GL_NO_ERROR), f_->glGetError());
}

// ---- edge cases ------------------------------------------------------------------------------

TEST_F(EGLStreamInteropTest, ASizeChangeRebuildsStreamTexturesAndProgram) {
  putDecoderOnTheEglAdapter();
  LogCapture log;
  ComPtr<ID3D11Texture2D> big = makeDecoderFrames(decoder_.device.Get(), 96, 64, true, 4, 1);
  ComPtr<ID3D11Texture2D> small = makeDecoderFrames(decoder_.device.Get(), 48, 32, true, 5, 1);
  GLuint first = 0, second = 0;
  ASSERT_TRUE(map(big.Get(), 1, 96, 64, &first));
  ASSERT_TRUE(map(big.Get(), 1, 96, 64, &first));
  EXPECT_EQ(1, log.count(LOG_LEVEL_INFO, "opengles: 1, valid: 1")) << "set up once for one size";
  ASSERT_TRUE(map(small.Get(), 1, 48, 32, &second));
  EXPECT_EQ(2, log.count(LOG_LEVEL_INFO, "opengles: 1, valid: 1")) << "set up again for the new size";
  EXPECT_EQ(1, winsim::egl::liveStreams()) << "the old stream was destroyed";
  EXPECT_EQ(1, winsim::openHandleCount()) << "the old surface's handle was closed";
  EXPECT_FALSE(f_->glIsTexture(first) && first != second) << "the old texture was deleted";
  ovktest::expectPattern(readTexture(f_, second, 48, 32), 48, 32, 5, QRect(0, 0, 48, 32));
}

TEST_F(EGLStreamInteropTest, AFrameTheStreamDoesNotReportNewLeavesThePicture) {
  putDecoderOnTheEglAdapter();
  const int w = 64, h = 32;
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), w, h, true, 1, 2);
  GLuint texture = 0;
  ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture));
  writePattern(frames.Get(), w, h, 2, 2);  // the next frame would show uid 2
  LogCapture log;
  winsim::egl::failCall("eglStreamPostD3DTextureNV12ANGLE", EGL_BAD_STATE_KHR, 1);
  GLuint again = 0;
  EXPECT_TRUE(map(frames.Get(), 2, w, h, &again));
  EXPECT_EQ(texture, again);
  EXPECT_TRUE(log.contains(LOG_LEVEL_WARN, "eglQueryStreamKHR - this: " + self() + ", state: 3219")) << log.dump();
  ovktest::expectPattern(readTexture(f_, texture, w, h), w, h, 1, QRect(0, 0, w, h));
  // The next frame gets through again.
  ASSERT_TRUE(map(frames.Get(), 2, w, h, &again));
  ovktest::expectPattern(readTexture(f_, texture, w, h), w, h, 2, QRect(0, 0, w, h));
}

TEST_F(EGLStreamInteropTest, AMissingExtensionFailsEveryMapWithItsMessage) {
  const struct {
    const char* extension;
    const char* message;
  } cases[] = {
      {"EGL_EXT_device_query", "not support EGL_EXT_device_query - this: "},
      {"EGL_KHR_stream", "not support EGL_KHR_stream - this: "},
      {"EGL_KHR_stream_consumer_gltexture", "not support stream - this: "},
      {"EGL_NV_stream_consumer_gltexture_yuv", "not support stream - this: "},
      {"EGL_ANGLE_stream_producer_d3d_texture_nv12", "not support stream - this: "},
  };
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, false, 1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    resource_.reset();
    resource();  // its EGL table is loaded with every extension present
    winsim::egl::setExtensionEnabled(c.extension, false);
    LogCapture log;
    GLuint texture = 0;
    EXPECT_FALSE(map(frames.Get(), 0, 64, 32, &texture));
    EXPECT_FALSE(map(frames.Get(), 0, 64, 32, &texture));
    EXPECT_EQ(2, log.count(LOG_LEVEL_ERROR, c.message + self())) << log.dump();
    EXPECT_FALSE(resource().holdsGLResources());
    EXPECT_FALSE(resource().surface_map_failed()) << "a set-up failure is not reported to the engine";
    winsim::egl::setExtensionEnabled(c.extension, true);
    EXPECT_TRUE(map(frames.Get(), 0, 64, 32, &texture));
    EXPECT_TRUE(resource().holdsGLResources());
  }
}

TEST_F(EGLStreamInteropTest, EachSetUpCallFailingOnceFailsThatMapOnly) {
  // Expected messages, with {this} for the resource and {*} for a pointer the test does not know.
  const struct {
    const char* call;
    long error;  // EGL error or HRESULT
    bool egl;
    std::vector<const char*> messages;
  } cases[] = {
      {"eglQueryDisplayAttribEXT", EGL_BAD_DISPLAY, true,
       {"eglQueryDisplayAttribEXT failed - this: {this}, result: 0, egl_device: (nil)"}},
      {"eglQueryDeviceAttribEXT", EGL_BAD_DEVICE_EXT, true,
       {"eglQueryDeviceAttribEXT failed - this: {this}, result: 0, egl_device: {*}"}},
      {"ID3D11Device::QueryInterface", E_NOINTERFACE, false, {"this: {this}, hr: 80004002, egl_device1: {*}"}},
      {"IDXGIDevice::GetAdapter", E_FAIL, false, {"GetAdapter failed - hr: 0x80004005", "this: {this}, egl_device: {*}"}},
      {"IDXGIAdapter1::GetDesc1", E_FAIL, false, {"GetDesc1 failed - hr: 0x80004005", "this: {this}, egl_device: {*}"}},
      {"eglCreateStreamKHR", EGL_BAD_ALLOC, true, {"eglCreateStreamKHR failed - this: {this}"}},
      {"eglStreamConsumerGLTextureExternalAttribsNV", EGL_BAD_ACCESS, true,
       {"eglStreamConsumerGLTextureExternalAttribsNV failed - this: {this}"}},
      {"eglCreateStreamProducerD3DTextureNV12ANGLE", EGL_BAD_ALLOC, true,
       {"eglCreateStreamProducerD3DTextureNV12ANGLE failed - this: {this}"}},
  };
  putDecoderOnTheEglAdapter();
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 6, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    resource_.reset();
    resource();
    LogCapture log;
    if (c.egl) {
      winsim::egl::failCall(c.call, EGLint(c.error), 1);
    } else {
      winsim::failCall(c.call, HRESULT(c.error), 1);
    }
    GLuint texture = 0;
    EXPECT_FALSE(map(frames.Get(), 2, 64, 32, &texture));
    for (const char* m : c.messages) EXPECT_TRUE(matchesLine(log, LOG_LEVEL_ERROR, m, self())) << m << log.dump();
    EXPECT_FALSE(resource().holdsGLResources());
    EXPECT_EQ(0, winsim::egl::liveStreams()) << "what the failed set-up made is released";
    EXPECT_TRUE(map(frames.Get(), 2, 64, 32, &texture));
    ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 6, QRect(0, 0, 64, 32));
  }
}

TEST_F(EGLStreamInteropTest, APerFrameFailureKeepsThePreviousPicture) {
  const struct {
    const char* call;
    HRESULT hr;
    bool sameAdapter;
    const char* message;
  } cases[] = {
      {"IDXGIResource1::CreateSharedHandle", E_OUTOFMEMORY, true, "CreateSharedHandle failed - this: {this}, hr: 8007000e"},
      {"ID3D11Device1::OpenSharedResource1", E_INVALIDARG, true, "OpenSharedResource1 failed - this: {this}, hr: 80070057"},
      {"ID3D11Device::CreateTexture2D", E_OUTOFMEMORY, false,
       "CreateTexture2D for decode failed - this: {this}, hr: 8007000e"},
      {"ID3D11DeviceContext::Map", E_OUTOFMEMORY, false, "Map for decode failed - this: {this}, hr: 8007000e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    decoder_ = ovktest::makeD3D11Device();
    if (c.sameAdapter) putDecoderOnTheEglAdapter();
    resource_.reset();
    ComPtr<ID3D11Texture2D> first = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 1, 1);
    ComPtr<ID3D11Texture2D> second = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 2, 1);
    GLuint texture = 0;
    ASSERT_TRUE(map(first.Get(), 1, 64, 32, &texture));
    LogCapture log;
    winsim::failCall(c.call, c.hr, 1);
    GLuint again = 0;
    EXPECT_TRUE(map(second.Get(), 1, 64, 32, &again)) << "a frame failing after the set-up still maps";
    EXPECT_EQ(texture, again);
    EXPECT_TRUE(matchesLine(log, LOG_LEVEL_ERROR, c.message, self())) << log.dump();
    ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 1, QRect(0, 0, 64, 32));
    EXPECT_EQ(0, winsim::openHandleCount()) << "no handle is left open by the failed frame";
    winsim::clearFaults();
    ASSERT_TRUE(map(second.Get(), 1, 64, 32, &again));
    ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 2, QRect(0, 0, 64, 32));
  }
}

// ---- closing -----------------------------------------------------------------------------------

TEST_F(EGLStreamInteropTest, ClosingReleasesOnceAndOnlyWhenClosing) {
  putDecoderOnTheEglAdapter();
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 1, 0);
  GLuint texture = 0;
  ASSERT_TRUE(map(frames.Get(), 0, 64, 32, &texture));

  resource().set_is_starting_close_ui(false);  // the mark is already false: nothing
  EXPECT_TRUE(resource().holdsGLResources());
  resource().set_is_starting_close_ui(true);
  EXPECT_FALSE(resource().holdsGLResources());
  EXPECT_EQ(0, winsim::egl::liveStreams());
  EXPECT_EQ(0, winsim::openHandleCount());
  EXPECT_FALSE(f_->glIsTexture(texture));

  // A map while closing builds again; a second true (no change of the mark) releases nothing.
  ASSERT_TRUE(map(frames.Get(), 0, 64, 32, &texture));
  resource().set_is_starting_close_ui(true);
  EXPECT_TRUE(resource().holdsGLResources()) << "the second true released again";
  // unmap with the mark set releases.
  EXPECT_TRUE(resource().unmap(texture));
  EXPECT_FALSE(resource().holdsGLResources());

  // false never releases, and unmap without the mark keeps everything.
  resource().set_is_starting_close_ui(false);
  ASSERT_TRUE(map(frames.Get(), 0, 64, 32, &texture));
  resource().set_is_starting_close_ui(false);
  EXPECT_TRUE(resource().unmap(texture));
  EXPECT_TRUE(resource().holdsGLResources());
  EXPECT_TRUE(f_->glIsTexture(texture));
}

TEST_F(EGLStreamInteropTest, WithoutAContextNothingIsMapped) {
  LogCapture log;
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, false, 1, 0);
  resource();
  gl_.context().doneCurrent();
  GLuint texture = 0;
  EXPECT_FALSE(map(frames.Get(), 0, 64, 32, &texture));
  EXPECT_TRUE(log.contains(LOG_LEVEL_ERROR, "invalid context - this: " + self()));
  ASSERT_TRUE(gl_.makeCurrent());
}

}  // namespace
