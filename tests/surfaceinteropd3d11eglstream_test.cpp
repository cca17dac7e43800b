// d3d11::EGLStreamInteropResource on the ANGLE-like EGL stand-in: an NV12 decoder frame reaches an
// OpenGL ES context through an EGL stream, by the shared path (same adapter, NT handle, posted by
// slice) and the copy path (another adapter or an unshared surface), with the GL state it touches
// restored exactly; set-up failures, per-frame failures, size changes and closing.
#include <gtest/gtest.h>

#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>

#include <d3d11.h>
#include <d3d11_3.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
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

// Fixture for one interop resource on a current OpenGL ES context. SetUp counts the live simulated
// COM objects before it makes the decoder device, and TearDown releases what the test made and
// expects that count again, with no NT handle or stream left. The resource itself is made on first
// use, so a test can place the decoder on an adapter or swap the device before it exists.
class EGLStreamInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before f_ is set, and TearDown takes a null f_ as the sign that nothing was
    // set up.
    if (!gl_.valid() || !gl_.context().isOpenGLES()) GTEST_SKIP() << "no OpenGL ES context on EGL";
    if (!standInIsCurrent()) GTEST_SKIP() << "the ANGLE-like EGL stand-in is not the process's EGL";
    f_ = gl_.context().extraFunctions();
    winsim::reset();
    winsim::egl::reset();
    winsim::egl::clearStreamPosts();
    angle_ = winsim::egl::streamDevice();  // made before the baseline: it lives for the process
    // Counted before the decoder device is made, so a reference to that device still held at the
    // end shows up as a difference in TearDown.
    baseline_ = winsim::liveObjectCount();
    decoder_ = ovktest::makeD3D11Device();
  }
  void TearDown() override {
    if (!f_) return;
    // The resource goes first because it holds a reference to the decoder's device. With the order
    // swapped the count would still be right, but the resource would be torn down after the
    // fixture had let go of its device.
    resource_.reset();
    decoder_ = ovktest::D3D11TestDevice();
    EXPECT_EQ(baseline_, winsim::liveObjectCount()) << "simulated COM objects left alive";
    EXPECT_EQ(0, winsim::openHandleCount()) << "NT handles left open";
    EXPECT_EQ(0, winsim::egl::liveStreams()) << "streams left alive";
    // The simulation is reset after the three counts are read, so that the checks see what the
    // test really left behind.
    winsim::reset();
    winsim::egl::reset();
  }
  // Makes the resource on first call and hands it the decoder device of that moment. An existing
  // resource keeps the device it was given, so a test that replaces decoder_ must also reset
  // resource_ before its next map.
  d3d11::EGLStreamInteropResource& resource() {
    if (!resource_) {
      resource_ = std::make_unique<d3d11::EGLStreamInteropResource>();
      resource_->d3ddev = decoder_.device;
    }
    return *resource_;
  }
  // The resource's log lines carry its address, and matching on it ties a line to this resource.
  // Calling this makes the resource if there is none.
  std::string self() { return pointerText(&resource()); }
  // Goes through resource(), so a map after resource_.reset() builds a new resource and runs its
  // set-up again.
  bool map(ID3D11Texture2D* frames, int slice, int w, int h, GLuint* texture) {
    return resource().map(frames, slice, texture, w, h, 0);
  }
  // The adapter is set for the device held now. After decoder_ is replaced, one of these helpers
  // has to be called again for the new device.
  void putDecoderOnTheEglAdapter() { onAdapterOf(decoder_.device.Get(), angle_); }
  void putDecoderOnAnotherAdapter() { onAnotherAdapterThan(decoder_.device.Get(), angle_); }
  void putDecoder(bool onTheEglAdapter) {
    if (onTheEglAdapter)
      putDecoderOnTheEglAdapter();
    else
      putDecoderOnAnotherAdapter();
  }

  // Declared first, so it is built before SetUp asks for its context and destroyed after the
  // members below it, resource_ included.
  ovktest::OffscreenGL gl_{esFormat()};
  QOpenGLExtraFunctions* f_ = nullptr;
  // A plain pointer to the EGL side's device, which the fixture does not release. It serves as the
  // reference for placing the decoder on the same or another adapter.
  ID3D11Device* angle_ = nullptr;
  long baseline_ = 0;
  ovktest::D3D11TestDevice decoder_;
  std::unique_ptr<d3d11::EGLStreamInteropResource> resource_;
};

// ---- the frame arrives -------------------------------------------------------------------------

struct PathCase {
  const char* name;
  // Where the decoder device is placed in relation to the EGL stream's device.
  bool sameAdapter;
  // Whether the decoder's texture array is created for sharing by NT handle.
  bool ntShared;
  // Whether the decoder's own memory should be posted. It is a field of its own because it does
  // not follow from the two above: in the last case both are true and the frame is still copied,
  // since the bind flags rule out sampling.
  bool expectShared;
  UINT bind = kSampledDecoderBind;
};

TEST_F(EGLStreamInteropTest, SharedAndCopyPathsShowTheDecodedSlice) {
  const PathCase cases[] = {
      {"same adapter, NT-handle surface", true, true, true},
      {"another adapter", false, true, false},
      {"same adapter, surface not shareable", true, false, false},
      // ANGLE samples a posted texture through shader-resource views, which Direct3D 11 refuses for
      // a texture without D3D11_BIND_SHADER_RESOURCE: such a pool takes the copy path.
      {"same adapter, NT-handle surface bound for decoding only", true, true, false, D3D11_BIND_DECODER},
  };
  // An odd driver pitch: the copy must use each mapping's own row pitch, not the width.
  winsim::setRowPitch(64, 96);
  // Each case gets a new device, so that copyCount() of its context covers this case alone. The
  // resource is dropped as well, because it would go on using the previous case's device.
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    decoder_ = ovktest::makeD3D11Device();
    putDecoder(c.sameAdapter);
    resource_.reset();
    // The list of posts outlives the resource. Without this the second case would find two posts
    // where it expects one.
    winsim::egl::clearStreamPosts();
    LogCapture log;
    const int w = 96, h = 64;
    ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), w, h, c.ntShared, 7, 2, c.bind);
    ASSERT_TRUE(frames);
    // A marker value, to show that map() wrote a texture name on success.
    GLuint texture = 12345;
    ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture)) << log.dump();
    EXPECT_NE(12345u, texture);
    // The line reports how the surface was made, not which path was taken: the decode-only pool
    // logs "same adapter: 1, shared: 1" and is copied all the same. The path is therefore checked
    // below from the posts and the copy count.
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
      // The copy holds the one wanted slice, so slice 2 of the decoder's array is posted as
      // subresource 0 of another texture, after exactly one copy on the decoder's context.
      EXPECT_EQ(0, posts[0].subresource);
      EXPECT_NE(winsim::textureMemoryId(frames.Get()), posts[0].memory);
      EXPECT_EQ(1, winsim::copyCount(decoder_.context.Get()));
    }
    // The picture is checked over its full area in both branches, so a copy that mistook the row
    // pitch would show as skewed rows.
    ovktest::expectPattern(readTexture(f_, texture, w, h), w, h, 7, QRect(0, 0, w, h));
    EXPECT_TRUE(resource().holdsGLResources());
    EXPECT_EQ(4, resource().textureFormat(DXGI_FORMAT_NV12));
  }
}

// One array carries two pictures, uid 1 in slice 2 and uid 2 in slice 0. Going from one slice to
// the other must change the posted subresource and nothing else.
TEST_F(EGLStreamInteropTest, EveryFrameIsPostedAndTheSurfaceOpenedOnce) {
  putDecoderOnTheEglAdapter();
  const int w = 64, h = 32;
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), w, h, true, 1, 2);
  writePattern(frames.Get(), w, h, 2, 0);
  GLuint texture = 0;
  ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture));
  ovktest::expectPattern(readTexture(f_, texture, w, h), w, h, 1, QRect(0, 0, w, h));
  // The same texture array with another slice: the surface opened for the first frame is used
  // again, which the single open handle and the equal memory ids below confirm.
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
  // Distinct values, because with the defaults bound, code that resets a binding to zero instead
  // of restoring it would go unnoticed. The snapshot is taken after this call.
  caller.bindDistinctValues();
  const GLState before = GLState::read(f_);
  for (int round = 0; round < 2; ++round) {  // the set-up frame and an ordinary one
    SCOPED_TRACE(round);
    GLuint texture = 0;
    ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture));
    EXPECT_EQ(before, GLState::read(f_)) << GLState::read(f_).diff(before);
  }
  // Comparing bindings does not reveal a GL error raised on the way, which would otherwise surface
  // in the caller's own next glGetError().
  EXPECT_EQ(GLenum(GL_NO_ERROR), f_->glGetError());
}

// ---- edge cases ------------------------------------------------------------------------------

TEST_F(EGLStreamInteropTest, ASizeChangeRebuildsStreamTexturesAndProgram) {
  putDecoderOnTheEglAdapter();
  LogCapture log;
  // The two arrays differ in size and in picture, 96 x 64 with uid 4 and 48 x 32 with uid 5, so
  // the last check fails if anything of the first set-up is still shown.
  ComPtr<ID3D11Texture2D> big = makeDecoderFrames(decoder_.device.Get(), 96, 64, true, 4, 1);
  ComPtr<ID3D11Texture2D> small = makeDecoderFrames(decoder_.device.Get(), 48, 32, true, 5, 1);
  GLuint first = 0, second = 0;
  ASSERT_TRUE(map(big.Get(), 1, 96, 64, &first));
  // A repeat at the same size. The set-up line is logged once per set-up, so counting it tells
  // whether this map built anything.
  ASSERT_TRUE(map(big.Get(), 1, 96, 64, &first));
  EXPECT_EQ(1, log.count(LOG_LEVEL_INFO, "opengles: 1, valid: 1")) << "set up once for one size";
  ASSERT_TRUE(map(small.Get(), 1, 48, 32, &second));
  EXPECT_EQ(2, log.count(LOG_LEVEL_INFO, "opengles: 1, valid: 1")) << "set up again for the new size";
  EXPECT_EQ(1, winsim::egl::liveStreams()) << "the old stream was destroyed";
  EXPECT_EQ(1, winsim::openHandleCount()) << "the old surface's handle was closed";
  // GL may hand out a freed name again. If the new texture received the old number,
  // glIsTexture(first) is rightly true, so the check counts just when the two names differ.
  EXPECT_FALSE(f_->glIsTexture(first) && first != second) << "the old texture was deleted";
  ovktest::expectPattern(readTexture(f_, second, 48, 32), 48, 32, 5, QRect(0, 0, 48, 32));
}

TEST_F(EGLStreamInteropTest, AFrameTheStreamDoesNotReportNewLeavesThePicture) {
  putDecoderOnTheEglAdapter();
  const int w = 64, h = 32;
  // Slice 2 is first shown with uid 1 and then overwritten in place with uid 2. Which picture is
  // read back therefore tells whether the second frame got through.
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), w, h, true, 1, 2);
  GLuint texture = 0;
  ASSERT_TRUE(map(frames.Get(), 2, w, h, &texture));
  writePattern(frames.Get(), w, h, 2, 2);  // the next frame would show uid 2
  LogCapture log;
  // Fails the next post and no later one, so the stream has no new frame to give while the map
  // runs.
  winsim::egl::failCall("eglStreamPostD3DTextureNV12ANGLE", EGL_BAD_STATE_KHR, 1);
  GLuint again = 0;
  // The map still succeeds and returns the same texture, which keeps the picture of the last frame
  // that arrived.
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
  // An unshareable surface is enough here: the refusal concerns the EGL extensions and comes
  // before the kind of surface matters.
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, false, 1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    resource_.reset();
    resource();  // its EGL table is loaded with every extension present
    winsim::egl::setExtensionEnabled(c.extension, false);
    LogCapture log;
    GLuint texture = 0;
    EXPECT_FALSE(map(frames.Get(), 0, 64, 32, &texture));
    // Mapped twice on purpose. The reason is logged by each failing map, hence the count of 2
    // below, while the line that ends the interop of the stream appears once.
    EXPECT_FALSE(map(frames.Get(), 0, 64, 32, &texture));
    EXPECT_EQ(2, log.count(LOG_LEVEL_ERROR, c.message + self())) << log.dump();
    EXPECT_FALSE(resource().holdsGLResources());
    // A missing extension cannot pass on retry: the stream falls back at once, saying why once.
    EXPECT_TRUE(resource().surface_map_failed());
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends")) << log.dump();
    // Enabled again before the next case, which must miss just its own extension. The same
    // resource then maps: having reported failure does not make map() refuse, so falling back is
    // up to the caller.
    winsim::egl::setExtensionEnabled(c.extension, true);
    EXPECT_TRUE(map(frames.Get(), 0, 64, 32, &texture));
    EXPECT_TRUE(resource().holdsGLResources());
  }
}

TEST_F(EGLStreamInteropTest, EachSetUpCallFailingOnceFailsThatMapOnly) {
  // Expected messages, with {this} for the resource and {*} for a pointer the test does not know.
  const struct {
    const char* call;
    // Holds either kind of error. The egl flag decides whether it is cast to EGLint or to HRESULT,
    // and which simulation gets the fault.
    long error;  // EGL error or HRESULT
    bool egl;
    // The lines expected from one failure. GetAdapter and GetDesc1 have two, the failed call's own
    // line and the one in which the resource reports the device it could not use.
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
    // The resource is built before the fault is armed. The fault fires once, and a call made
    // during construction could otherwise use it up before map() runs.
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
    // A set-up that stops halfway must leave nothing. For example, when the producer cannot be
    // created the stream already exists, and it has to be destroyed again.
    EXPECT_FALSE(resource().holdsGLResources());
    EXPECT_EQ(0, winsim::egl::liveStreams()) << "what the failed set-up made is released";
    // The fault is spent, so the same resource runs its set-up again from the start and shows the
    // frame. A single failure must not be remembered as lasting.
    EXPECT_TRUE(map(frames.Get(), 2, 64, 32, &texture));
    ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 6, QRect(0, 0, 64, 32));
  }
}

TEST_F(EGLStreamInteropTest, APerFrameFailureKeepsThePreviousPicture) {
  const struct {
    const char* call;
    HRESULT hr;
    // Chooses the path on which the failing call is made: handles are created and opened on the
    // shared path, while the CPU-readable texture is created and mapped on the copy path.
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
    putDecoder(c.sameAdapter);
    resource_.reset();
    ComPtr<ID3D11Texture2D> first = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 1, 1);
    // A second array rather than another slice of the first. The shared path keeps an opened
    // surface, so it takes a new array to make it create and open a handle again.
    ComPtr<ID3D11Texture2D> second = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 2, 1);
    GLuint texture = 0;
    ASSERT_TRUE(map(first.Get(), 1, 64, 32, &texture));
    LogCapture log;
    // Armed after the first map, so the set-up has succeeded and there is a picture to keep. The
    // same failure then costs one frame and not the map.
    winsim::failCall(c.call, c.hr, 1);
    GLuint again = 0;
    EXPECT_TRUE(map(second.Get(), 1, 64, 32, &again)) << "a frame failing after the set-up still maps";
    EXPECT_EQ(texture, again);
    EXPECT_TRUE(matchesLine(log, LOG_LEVEL_ERROR, c.message, self())) << log.dump();
    ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 1, QRect(0, 0, 64, 32));
    // Zero, although the first map of a shared case left one handle open: the previous surface's
    // handle is closed when the surface changes, and a handle created just before
    // OpenSharedResource1 failed must be closed too.
    EXPECT_EQ(0, winsim::openHandleCount()) << "no handle is left open by the failed frame";
    // Clears the faults before the retry, which must then show uid 2 in the texture that still
    // held uid 1.
    winsim::clearFaults();
    ASSERT_TRUE(map(second.Get(), 1, 64, 32, &again));
    ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 2, QRect(0, 0, 64, 32));
  }
}

// A frame that cannot reach the stream keeps the previous picture for that frame only: a removed
// decoder device is reported at once, another failure once it repeats, so that the stream falls
// back with one line instead of showing the last picture for the rest of the call.
TEST_F(EGLStreamInteropTest, AFrameThatCannotReachTheStreamIsReportedWhenItCannotPassOnRetry) {
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "decoder device removed" : "copy failing every frame");
    decoder_ = ovktest::makeD3D11Device();
    // The copy path, because the repeated failure is injected into the context's Map call, which
    // this path makes for each frame.
    onAnotherAdapterThan(decoder_.device.Get(), winsim::egl::streamDevice());  // the copy path
    resource_.reset();
    ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 1, 1);
    GLuint texture = 0;
    ASSERT_TRUE(map(frames.Get(), 1, 64, 32, &texture));
    LogCapture log;
    if (removed) {
      ASSERT_TRUE(winsim::removeDevice(decoder_.device.Get()));
    } else {
      winsim::failAlways("ID3D11DeviceContext::Map", E_OUTOFMEMORY);
    }
    // A removed device cannot come back, so one failed frame is enough. Other failures must repeat
    // for the number of frames set by the constant.
    const int frames_until_reported = removed ? 1 : ovk::interop::kTransientMapFailuresBeforeFallback;
    for (int i = 0; i < frames_until_reported; ++i) {
      // Asked before each map, so it sees 0 up to limit - 1 failed frames, and the report must
      // still be off at each of them. After the loop the limit is reached and the report must be
      // on.
      EXPECT_FALSE(resource().surface_map_failed()) << "frame " << i;
      GLuint again = 0;
      EXPECT_TRUE(map(frames.Get(), 1, 64, 32, &again)) << "the previous picture stays for the frame";
    }
    EXPECT_TRUE(resource().surface_map_failed());
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends")) << log.dump();
    winsim::clearFaults();
  }
}

// ---- contexts ----------------------------------------------------------------------------------

// Two widgets of one window draw in two contexts of one share group on one thread: the engine gives
// them one resource. When the second takes the stream, the first context's objects are released;
// framebuffers are never shared between contexts, so deleting the first context's framebuffer name
// with the second current deleted one of the second's own (and crashed its next paint).
TEST_F(EGLStreamInteropTest, AContextOfTheSameGroupTakingTheStreamLosesNoneOfItsOwnObjects) {
  putDecoderOnTheEglAdapter();
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 3, 1);
  GLuint texture = 0;
  ASSERT_TRUE(map(frames.Get(), 1, 64, 32, &texture));

  QOffscreenSurface surface;
  surface.setFormat(esFormat());
  surface.create();
  QOpenGLContext second;
  second.setFormat(esFormat());
  // The share context has to be set before create(), which is when the sharing takes effect.
  // Textures are then common to both contexts, while framebuffer names stay separate.
  second.setShareContext(&gl_.context());
  ASSERT_TRUE(second.create());
  ASSERT_TRUE(second.makeCurrent(&surface));
  // Without a common share group the test would not reach the case it is about, so it stops here.
  ASSERT_EQ(gl_.context().shareGroup(), second.shareGroup());
  QOpenGLExtraFunctions* f = second.extraFunctions();
  // Framebuffers of the second context's own, with the names the first context's have.
  GLuint own[8] = {};
  f->glGenFramebuffers(8, own);
  // glGenFramebuffers only reserves names. A framebuffer object comes into being when its name is
  // first bound, and until then glIsFramebuffer() would return false even if nothing had been
  // deleted.
  for (GLuint fbo : own) f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  f->glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // Same resource and frame, but the second context is current: the resource has to build its
  // objects here without deleting the first context's framebuffer names in this one.
  ASSERT_TRUE(map(frames.Get(), 1, 64, 32, &texture));
  for (GLuint fbo : own) EXPECT_TRUE(f->glIsFramebuffer(fbo)) << "framebuffer " << fbo << " of the second context";
  ovktest::expectPattern(readTexture(f, texture, 64, 32), 64, 32, 3, QRect(0, 0, 64, 32));
  // Deleted while the second context is still current, as the names mean something only there.
  f->glDeleteFramebuffers(8, own);

  // Back in the first context: what was handed to it is released there, and the stream shows again.
  second.doneCurrent();
  ASSERT_TRUE(gl_.makeCurrent());
  ASSERT_TRUE(map(frames.Get(), 1, 64, 32, &texture));
  ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 3, QRect(0, 0, 64, 32));
}

// A release call that fails keeps its object: it is released at the next chance (the next map)
// or at teardown, never forgotten (the stream or handle stayed for good).
TEST_F(EGLStreamInteropTest, AFailedReleaseIsKeptAndReleasedAtTheNextChance) {
  const struct {
    const char* call;
    bool egl;
  } cases[] = {{"eglDestroyStreamKHR", true}, {"CloseHandle", false}};
  putDecoderOnTheEglAdapter();
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, true, 4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    resource_.reset();
    GLuint texture = 0;
    ASSERT_TRUE(map(frames.Get(), 0, 64, 32, &texture));
    LogCapture log;
    if (c.egl) {
      winsim::egl::failCall(c.call, EGL_BAD_ACCESS, 1);
    } else {
      winsim::failCall(c.call, E_FAIL, 1);
    }
    resource().set_is_starting_close_ui(true);
    // Closing should release one stream and one handle. With one release failing, one object
    // stays: a stream and no handle, or a handle and no stream. The sum is 1 in both cases.
    EXPECT_EQ(1, winsim::egl::liveStreams() + winsim::openHandleCount()) << "kept, not yet released";
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, std::string(c.call) + " failed; the object is kept")) << log.dump();
    // Clearing the mark releases nothing by itself. It ends the closing state, so the map below is
    // an ordinary one.
    resource().set_is_starting_close_ui(false);
    ASSERT_TRUE(map(frames.Get(), 0, 64, 32, &texture));  // the next chance
    // The map builds a new stream or handle and also retries the kept one. A count of 2 here or in
    // the next line would mean that the old object was forgotten.
    EXPECT_EQ(1, winsim::egl::liveStreams());
    EXPECT_EQ(1, winsim::openHandleCount());
    ovktest::expectPattern(readTexture(f_, texture, 64, 32), 64, 32, 4, QRect(0, 0, 64, 32));
  }
  // And at teardown: a kept stream the destructor's last try releases.
  resource_.reset();
  GLuint texture = 0;
  ASSERT_TRUE(map(frames.Get(), 0, 64, 32, &texture));
  // The one failure is used up by the first attempt to destroy the stream, so the destructor has
  // to try once more for the count below to reach 0.
  winsim::egl::failCall("eglDestroyStreamKHR", EGL_BAD_ACCESS, 1);
  resource_.reset();
  EXPECT_EQ(0, winsim::egl::liveStreams());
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
  // The texture handed out by the earlier map goes with the rest. A caller must not go on drawing
  // with that name after closing.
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
  // The unmap above released everything, so this map sets up again and gives the next two calls
  // something they could wrongly release.
  ASSERT_TRUE(map(frames.Get(), 0, 64, 32, &texture));
  resource().set_is_starting_close_ui(false);
  EXPECT_TRUE(resource().unmap(texture));
  EXPECT_TRUE(resource().holdsGLResources());
  EXPECT_TRUE(f_->glIsTexture(texture));
}

TEST_F(EGLStreamInteropTest, WithoutAContextNothingIsMapped) {
  LogCapture log;
  ComPtr<ID3D11Texture2D> frames = makeDecoderFrames(decoder_.device.Get(), 64, 32, false, 1, 0);
  // Made while the context is still current, so that the failure below comes from map() and not
  // from building the resource.
  resource();
  gl_.context().doneCurrent();
  GLuint texture = 0;
  EXPECT_FALSE(map(frames.Get(), 0, 64, 32, &texture));
  EXPECT_TRUE(log.contains(LOG_LEVEL_ERROR, "invalid context - this: " + self()));
  // Made current again so that TearDown runs under the same conditions as after the other tests.
  ASSERT_TRUE(gl_.makeCurrent());
}

}  // namespace

// ---- colour --------------------------------------------------------------------------------------

// Y'CbCr values of a colour test frame: luma changes from pixel to pixel, chroma from one 8 x 8
// block of pixels to the next, so that the middle of a block samples one chroma pair.
struct ColourFrame {
  // Both sizes are multiples of 8, so the frame consists of 16 x 8 whole chroma blocks.
  static constexpr int kW = 128, kH = 64;
  // Wraps at 256, so the whole byte range occurs, also below 16 and above 235 where limited-range
  // conversion has to clamp. At (40,0) the value is 280 % 256 = 24.
  static uint8_t luma(int x, int y) { return uint8_t((x * 7 + y * 13) % 256); }
  // Constant within a block, since x / 8 and y / 8 are integer divisions. The block at column 1,
  // row 1 gets 37 + 91 = 128.
  static uint8_t cb(int x, int y) { return uint8_t(((x / 8) * 37 + (y / 8) * 91) % 256); }
  static uint8_t cr(int x, int y) { return uint8_t(((x / 8) * 53 + (y / 8) * 29 + 100) % 256); }
  // Offsets 2 to 5 in both directions. Chroma samples sit at 1, 3, 5 and 7 within a block, so a
  // pixel centred at 5.5 is filtered between 5 and 7 of its own block, whereas one at 7.5 would
  // mix in the next block's first sample.
  static bool blockMiddle(int x, int y) { return x % 8 >= 2 && x % 8 < 6 && y % 8 >= 2 && y % 8 < 6; }
  // Replaces both planes of one slice. The assertions need a function returning void, and a
  // failing one leaves this function but not the test that called it.
  static void write(ID3D11Texture2D* frames, UINT slice) {
    // The chroma plane has half the rows, each with kW / 2 pairs of two bytes. Its rows are thus
    // as long as the luma rows, and the plane takes kW * kH / 2 = 4096 bytes.
    std::vector<uint8_t> y(size_t(kW) * kH), uv(size_t(kW) * kH / 2);
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) y[size_t(r) * kW + c] = luma(c, r);
    for (int r = 0; r < kH / 2; ++r) {
      for (int c = 0; c < kW / 2; ++c) {
        // NV12 interleaves the pairs, Cb first. Sample c = 5 covers pixels 10 and 11, goes to
        // bytes 10 and 11 of its row and takes the value of block column 1.
        uv[size_t(r) * kW + 2 * c] = cb(2 * c, 2 * r);
        uv[size_t(r) * kW + 2 * c + 1] = cr(2 * c, 2 * r);
      }
    }
    ASSERT_TRUE(winsim::writeTexturePlane(frames, slice, 0, y.data(), UINT(kW)));
    ASSERT_TRUE(winsim::writeTexturePlane(frames, slice, 1, uv.data(), UINT(kW)));
  }
};

// The road's picture of the colour frame as it was drawn before frames carried a description: the
// planes as plain textures (sampled as the stand-in's external ones are) and the conversion with
// its constants written out.
QImage undescribedReference(QOpenGLExtraFunctions* f) {
  const int w = ColourFrame::kW, h = ColourFrame::kH;
  // The sized formats GL_R8 and GL_RG8 belong to OpenGL ES 3. On an ES 2 context the internal
  // format has to equal the unsized format.
  const bool es3 = QOpenGLContext::currentContext()->format().majorVersion() >= 3;
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * h / 2);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[size_t(r) * w + c] = ColourFrame::luma(c, r);
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      uv[size_t(r) * w + 2 * c] = ColourFrame::cb(2 * c, 2 * r);
      uv[size_t(r) * w + 2 * c + 1] = ColourFrame::cr(2 * c, 2 * r);
    }
  }
  GLuint tex[3] = {};
  f->glGenTextures(3, tex);
  auto upload = [&](GLuint t, GLint internal, GLenum format, int tw, int th, const uint8_t* bytes) {
    f->glBindTexture(GL_TEXTURE_2D, t);
    // Rows are passed without padding. That fits GL's default unpack alignment of 4, as a row of
    // either plane is 128 bytes long.
    f->glTexImage2D(GL_TEXTURE_2D, 0, internal, tw, th, 0, format, GL_UNSIGNED_BYTE, bytes);
    // The default minifying filter expects mipmaps, and a texture without them would be incomplete
    // and sample as black. Linear filtering also matters for the result, because chroma is
    // enlarged to twice its size.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  };
  upload(tex[0], es3 ? GL_R8 : GL_RED, GL_RED, w, h, y.data());
  upload(tex[1], es3 ? GL_RG8 : GL_RG, GL_RG, w / 2, h / 2, uv.data());
  // Storage without contents: this is the target of the draw below.
  upload(tex[2], GL_RGBA, GL_RGBA, w, h, nullptr);
  GLuint fbo = 0;
  f->glGenFramebuffers(1, &fbo);
  f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[2], 0);
  QOpenGLShaderProgram program;
  // Positions from -1 to 1 become texture coordinates from 0 to 1 without a flip, so row 0 of the
  // planes lands in row 0 of the target.
  program.addShaderFromSourceCode(QOpenGLShader::Vertex,
                                  "attribute vec2 position;\n"
                                  "varying vec2 texcoordVarying;\n"
                                  "void main() {\n"
                                  "  gl_Position = vec4(position, 0.0, 1.0);\n"
                                  "  texcoordVarying = position * 0.5 + 0.5;\n"
                                  "}\n");
  // The luma offset is 16 / 256 = 0.0625, not 16 / 255. Luma 235 gives (0.9216 - 0.0625) *
  // 1.164383, just above 1, so it clamps to full white. The result is compared byte for byte, so a
  // change to any constant here can fail the test.
  program.addShaderFromSourceCode(QOpenGLShader::Fragment,
                                  "precision highp float;\n"
                                  "varying vec2 texcoordVarying;\n"
                                  "uniform sampler2D y;\n"
                                  "uniform sampler2D uv;\n"
                                  "void main() {\n"
                                  "  float c = texture2D(y, texcoordVarying).r - 16.0 / 256.0;\n"
                                  "  float d = texture2D(uv, texcoordVarying).r - 0.5;\n"
                                  "  float e = texture2D(uv, texcoordVarying).g - 0.5;\n"
                                  "  gl_FragColor = vec4(1.164383 * c + 1.596027 * e,\n"
                                  "                      1.164383 * c - 0.391762 * d - 0.812968 * e,\n"
                                  "                      1.164383 * c + 2.017232 * d,\n"
                                  "                      1.0);\n"
                                  "}\n");
  // Takes effect at link time, so it must come before link(). The vertex data below relies on
  // location 0.
  program.bindAttributeLocation("position", 0);
  EXPECT_TRUE(program.link()) << program.log().toStdString();
  program.bind();
  // The sampler uniforms hold texture unit numbers, matched by the bindings that follow. Unit 0 is
  // bound last, which leaves it active.
  program.setUniformValue("y", 0);
  program.setUniformValue("uv", 1);
  f->glActiveTexture(GL_TEXTURE1);
  f->glBindTexture(GL_TEXTURE_2D, tex[1]);
  f->glActiveTexture(GL_TEXTURE0);
  f->glBindTexture(GL_TEXTURE_2D, tex[0]);
  static const GLfloat quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
  // With no buffer bound, the pointer passed to glVertexAttribPointer is read as client memory.
  // With one bound it would be taken as an offset into that buffer.
  f->glBindBuffer(GL_ARRAY_BUFFER, 0);
  f->glEnableVertexAttribArray(0);
  f->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
  f->glViewport(0, 0, w, h);
  f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  f->glDisableVertexAttribArray(0);
  program.release();
  f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Deleting the framebuffer leaves its attached texture alive, so the picture can still be read
  // from tex[2] before the textures go.
  f->glDeleteFramebuffers(1, &fbo);
  const QImage img = readTexture(f, tex[2], w, h);
  f->glDeleteTextures(3, tex);
  return img;
}

// The road converts by the frame's description (the project's one table), and a frame without one
// exactly as it always has; the description of each map counts, on both paths.
TEST_F(EGLStreamInteropTest, ColourFollowsTheFramesDescription) {
  struct Case {
    const char* name;
    TxColorDescription colour;
    // Picks the shareable or the unshareable surface for the case. The decoder itself stays on the
    // EGL adapter throughout, so the copy path is reached through the surface.
    bool sameAdapter;
  };
  auto described = [](TxColorMatrix m, TxColorRange r) {
    TxColorDescription d;
    d.matrix = m;
    d.range = r;
    return d;
  };
  // The undescribed frame comes first and again last, after three described ones and on the other
  // path. A description that stuck to the resource would show in the last case.
  const Case cases[] = {
      {"no description", {}, true},
      {"BT.709 limited", described(TxColorMatrix::BT709, TxColorRange::Limited), true},
      {"BT.601 full", described(TxColorMatrix::BT601, TxColorRange::Full), false},
      {"BT.709 full", described(TxColorMatrix::BT709, TxColorRange::Full), true},
      {"no description again", {}, false},
  };
  putDecoderOnTheEglAdapter();
  ComPtr<ID3D11Texture2D> shared = makeDecoderFrames(decoder_.device.Get(), ColourFrame::kW, ColourFrame::kH, true, 1, 0);
  ComPtr<ID3D11Texture2D> unshared = makeDecoderFrames(decoder_.device.Get(), ColourFrame::kW, ColourFrame::kH, false, 1, 0);
  // Slice 1 of both arrays receives the same samples, so the expected colours do not depend on the
  // path.
  ColourFrame::write(shared.Get(), 1);
  ColourFrame::write(unshared.Get(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each map on one and the same resource, which is not rebuilt between the cases.
    // The conversion therefore has to follow a description that changes from frame to frame.
    resource().sourceColor = c.colour;
    GLuint texture = 0;
    ASSERT_TRUE(map((c.sameAdapter ? shared : unshared).Get(), 1, ColourFrame::kW, ColourFrame::kH, &texture));
    const QImage img = readTexture(f_, texture, ColourFrame::kW, ColourFrame::kH);
    // The reference is drawn just for undescribed frames. For the others the image stays null and
    // is not read, as their expected colours come from the coefficients.
    const QImage before = c.colour.hasColor() ? QImage() : undescribedReference(f_);
    const ovkcolor::YuvToRgb exact = ovkcolor::coefficients(c.colour.matrix, c.colour.range);
    int checked = 0, worst = 0;
    QString first;
    for (int y = 0; y < ColourFrame::kH; ++y) {
      for (int x = 0; x < ColourFrame::kW; ++x) {
        const uint8_t Y = ColourFrame::luma(x, y), U = ColourFrame::cb(x, y), V = ColourFrame::cr(x, y);
        QRgb want;
        if (!c.colour.hasColor()) {
          want = before.pixel(x, y);
        } else if (ColourFrame::blockMiddle(x, y)) {
          uint8_t rgb[3];
          ovkcolor::convert(exact, Y, U, V, rgb);
          want = qRgb(rgb[0], rgb[1], rgb[2]);
        } else {
          // Near a block's edge the filtered chroma mixes two blocks, so converting a single
          // Y'CbCr triple would not give the expected colour.
          continue;
        }
        const QRgb got = img.pixel(x, y);
        // The error of a pixel is that of its worst channel, so good channels cannot average out a
        // bad one.
        const int off = std::max({std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                                  std::abs(qBlue(got) - qBlue(want))});
        // Strictly greater, so the text describes the first pixel that reached the largest error.
        if (off > worst) {
          worst = off;
          first = QString("at (%1,%2) YUV %3,%4,%5: got %6, want %7")
                      .arg(x).arg(y).arg(Y).arg(U).arg(V).arg(got & 0xffffff, 6, 16, QChar('0'))
                      .arg(want & 0xffffff, 6, 16, QChar('0'));
        }
        ++checked;
      }
    }
    // Guards against a loop that compared too little: 128 x 64 = 8192 pixels without a
    // description, and a quarter of them, 2048, with one, as a block's middle is 16 of its 64
    // pixels.
    EXPECT_EQ(checked, ColourFrame::kW * ColourFrame::kH / (c.colour.hasColor() ? 4 : 1));
    // Without a description: the very same bytes as before, everywhere; described: the exact
    // conversion, to the rounding of float arithmetic, where a block's chroma is sampled alone.
    EXPECT_LE(worst, c.colour.hasColor() ? 1 : 0) << first.toStdString();
  }
}
