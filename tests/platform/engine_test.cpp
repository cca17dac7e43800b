/*
 * Checks the layer that video pictures pass through: pixel format codes and plane layouts, the
 * buffers that hold or wrap pixels, the generated test picture, the frame context and the clocks.
 * The picture tests form a chain: makeTestPatternBuffer paints a buffer, sampleRgb turns one of
 * its pixels back into RGB, and expectNear compares it with the colour wanted. The live buffer
 * count, the death observer and the two clock deltas are process-wide, so tests count from a
 * baseline or put them back.
 */
#include <gtest/gtest.h>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txclock.h>
#include <ostrel/txpixelformat.h>
#include <ostrel/txvideoimagebuffer.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <thread>
#include <vector>

// The engine speaks FFmpeg 4.x numbers; the installed FFmpeg may number differently. This table
// can fail if FFmpeg renames a format.
TEST(PixelFormat, MapsEngineCodesToInstalledFFmpegByName) {
  struct Row {
    int code;
    const char* name;
  } rows[] = {{0, "yuv420p"}, {23, "nv12"}, {28, "bgra"}, {53, "dxva2_vld"}, {118, "d3d11va_vld"}, {174, "d3d11"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int av = txToAVPixelFormat(r.code);
    ASSERT_NE(av, -1);
    EXPECT_STREQ(av_get_pix_fmt_name(static_cast<AVPixelFormat>(av)), r.name);
    EXPECT_EQ(txFromAVPixelFormat(av), r.code);
  }
  EXPECT_EQ(txToAVPixelFormat(999), -1);
  EXPECT_EQ(txFromAVPixelFormat(-1), -1);
}

// Chroma sizes are halved upwards, so 641x481 has chroma of 321x241. An NV12 chroma row holds 321
// pairs of 2 bytes, hence 642, while YUV420P has two planes of 321. Planes a format doesn't have
// report 0 bytes and 0 rows.
TEST(PixelFormat, PlaneLayout) {
  struct Row {
    int code;
    int w, h;
    int planes;
    int bpl[3];
    int rows[3];
  } rows[] = {
      {TX_PIX_FMT_YUV420P, 640, 480, 3, {640, 320, 320}, {480, 240, 240}},
      {TX_PIX_FMT_YUV420P, 641, 481, 3, {641, 321, 321}, {481, 241, 241}},
      {TX_PIX_FMT_NV12, 1280, 720, 2, {1280, 1280, 0}, {720, 360, 0}},
      {TX_PIX_FMT_NV12, 641, 481, 2, {641, 642, 0}, {481, 241, 0}},
      {TX_PIX_FMT_BGRA, 320, 180, 1, {1280, 0, 0}, {180, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.code << " " << r.w << "x" << r.h);
    const TxPixelFormatEx f(r.code);
    EXPECT_TRUE(f.isValid());
    EXPECT_EQ(f.planeCount(), r.planes);
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(f.bytesPerLine(r.w, p), r.bpl[p]) << "plane " << p;
      EXPECT_EQ(f.planeHeight(r.h, p), r.rows[p]) << "plane " << p;
    }
  }
  const TxPixelFormatEx hw(TX_PIX_FMT_D3D11);
  EXPECT_TRUE(hw.isValid());
  EXPECT_TRUE(hw.isHardware());
  EXPECT_EQ(hw.planeCount(), 0);
  EXPECT_FALSE(TxPixelFormatEx(-1).isValid());
  EXPECT_FALSE(TxPixelFormatEx(12345).isValid());
}

TEST(VideoBuffers, SoftwareBufferHoldsPlanesBackToBack) {
  auto b = TxSoftwareVideoBuffer::create(TX_PIX_FMT_YUV420P, 640, 480);
  ASSERT_TRUE(b);
  // 4:2:0 takes one and a half bytes a pixel: 307200 for luma and 76800 for each chroma plane,
  // 460800 in all. Rows have no padding, so U starts at 307200 and V at 384000.
  EXPECT_EQ(b->dataSize(), 640 * 480 * 3 / 2);
  EXPECT_EQ(b->planeData(0), b->data());
  EXPECT_EQ(b->planeData(1), b->data() + 640 * 480);
  EXPECT_EQ(b->planeData(2), b->data() + 640 * 480 + 320 * 240);
  EXPECT_EQ(b->planeStride(1), 320);
  EXPECT_EQ(b->hwFormat(), -1);
  EXPECT_FALSE(TxSoftwareVideoBuffer::create(TX_PIX_FMT_D3D11, 64, 64));
  EXPECT_FALSE(TxSoftwareVideoBuffer::create(TX_PIX_FMT_NV12, 0, 64));
}

TEST(VideoBuffers, LiveCountAndWrappedReleaseOnTheDyingThread) {
  const int64_t before = TxVideoImageBuffer::liveCount();
  std::vector<uint8_t> memory(64 * 64 * 4);
  int released = 0;
  std::thread::id releasedOn;
  std::thread::id diedOn;
  TxVideoImageBuffer::setDeathObserver([&](const TxVideoImageBuffer*) { diedOn = std::this_thread::get_id(); });
  auto w = TxWrappedVideoBuffer::wrap(TX_PIX_FMT_BGRA, 64, 64, memory.data(), static_cast<int>(memory.size()),
                                      [&](uint8_t* p) {
                                        EXPECT_EQ(p, memory.data());
                                        ++released;
                                        releasedOn = std::this_thread::get_id();
                                      });
  ASSERT_TRUE(w);
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), before + 1);
  // The worker holds the buffer's only owner and drops it, so the release callback and the
  // observer must both run there, not on the thread that wrapped the memory. The lambda is mutable
  // because reset() changes its captured pointer.
  std::thread t([moved = std::move(w)]() mutable { moved.reset(); });
  // Read before join(), after which t no longer has the worker's id.
  const std::thread::id worker = t.get_id();
  t.join();
  // Cleared while diedOn still exists: the observer holds a reference to it and would otherwise be
  // called for buffers of later tests.
  TxVideoImageBuffer::setDeathObserver({});
  EXPECT_EQ(released, 1);
  EXPECT_EQ(releasedOn, worker);
  EXPECT_EQ(diedOn, worker);
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), before);
}

TEST(VideoBuffers, ShortWrappedBufferHasNoMissingPlanes) {
  std::vector<uint8_t> memory(100);
  // Wrapping succeeds although luma alone needs 64*64 = 4096 bytes. The shortage shows up per
  // plane, as a null pointer instead of one past the end of the memory.
  auto w = TxWrappedVideoBuffer::wrap(TX_PIX_FMT_YUV420P, 64, 64, memory.data(), 100, nullptr);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->planeData(0), nullptr);  // 64*64 bytes don't fit in 100
  uint8_t* dst[4] = {};
  int stride[4] = {};
  EXPECT_FALSE(w->copyToPlanes(dst, stride));
}

TEST(VideoBuffers, CopyHonoursWiderStridesOnBothSides) {
  auto src = TxSoftwareVideoBuffer::create(TX_PIX_FMT_NV12, 6, 4);
  ASSERT_TRUE(src);
  // The 24 luma and 12 chroma bytes become 1 to 36, so none equals the 0xEE (238) that fills the
  // targets.
  for (int i = 0; i < src->dataSize(); ++i) src->data()[i] = static_cast<uint8_t>(i + 1);
  const int pitch = 16;
  std::vector<uint8_t> y(pitch * 4, 0xEE), uv(pitch * 2, 0xEE);
  uint8_t* dst[4] = {y.data(), uv.data(), nullptr, nullptr};
  int strides[4] = {pitch, pitch, 0, 0};
  // Source rows are 6 bytes and target rows 16, so luma row 1 goes from source byte 6 to target
  // byte 16. Chroma has half the rows, each again 6 bytes: 3 pairs.
  ASSERT_TRUE(src->copyToPlanes(dst, strides));
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(0, std::memcmp(&y[row * pitch], src->planeData(0) + row * 6, 6));
    EXPECT_EQ(y[row * pitch + 6], 0xEE);  // padding untouched
  }
  for (int row = 0; row < 2; ++row) EXPECT_EQ(0, std::memcmp(&uv[row * pitch], src->planeData(1) + row * 6, 6));
  // A pitch of 4 can't hold a row of 6 bytes; the copy is refused rather than letting rows
  // overlap.
  int narrow[4] = {4, 4, 0, 0};
  EXPECT_FALSE(src->copyToPlanes(dst, narrow));
}

// format() and the plane arithmetic answer for the software format (23), and hwFormat() for the
// surface (174). So there are two planes by count but no bytes behind them: data() is null.
TEST(VideoBuffers, HardwareBufferReportsItsDescription) {
  TxHardwareVideoImageBuffer::Desc d;
  d.width = 1280;
  d.height = 720;
  d.hwFormat = TX_PIX_FMT_D3D11;
  d.swFormat = TX_PIX_FMT_NV12;
  d.rectTexture = true;
  TxHardwareVideoImageBuffer hw(d);
  EXPECT_TRUE(hw.isValid());
  EXPECT_EQ(hw.hwFormat(), 174);
  EXPECT_EQ(hw.format(), 23);
  EXPECT_EQ(hw.pixelFormatEx().code(), 23);
  EXPECT_EQ(hw.planeCount(), 2);
  EXPECT_EQ(hw.bytesPerLine(1), 1280);
  EXPECT_FLOAT_EQ(hw.displayAspectRatio(), 1280.0f / 720.0f);
  EXPECT_TRUE(hw.isRectTexture());
  EXPECT_FALSE(hw.get_surface_interop());
  EXPECT_EQ(hw.data(), nullptr);
}

namespace {
// Reads one pixel as RGB, using the limited-range BT.601 formulas for YUV. Luma and BGRA are
// indexed by the width alone, so those rows must have no padding. Formats other than BGRA and NV12
// are read as three-plane 4:2:0, and x and y must lie inside the picture.
ostrel::Rgb sampleRgb(const TxVideoImageBuffer& b, int x, int y) {
  const int w = b.size().width;
  if (b.format() == TX_PIX_FMT_BGRA) {
    const uint8_t* p = b.planeData(0) + (y * w + x) * 4;
    return {p[2], p[1], p[0]};
  }
  const int Y = b.planeData(0)[y * w + x];
  int U, V;
  if (b.format() == TX_PIX_FMT_NV12) {
    // One U, V pair serves a 2x2 block: pixels 4 and 5 of rows 2 and 3 read bytes 4 and 5 of
    // chroma row 1.
    const uint8_t* uv = b.planeData(1) + (y / 2) * b.planeStride(1) + (x / 2) * 2;
    U = uv[0];
    V = uv[1];
  } else {
    U = b.planeData(1)[(y / 2) * b.planeStride(1) + x / 2];
    V = b.planeData(2)[(y / 2) * b.planeStride(2) + x / 2];
  }
  // Adds 0.5 to round, then clamps before the cast, since converting a double outside the range of
  // uint8_t is undefined. Y 81, U 90, V 240 gives about 254.9, 0.02 and -0.5, so 254, 0, 0.
  auto c = [](double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v + 0.5))); };
  const double yy = 1.164383 * (Y - 16);
  return {c(yy + 1.596027 * (V - 128)), c(yy - 0.391762 * (U - 128) - 0.812968 * (V - 128)),
          c(yy + 2.017232 * (U - 128))};
}
// Eight-bit YUV can't hold every RGB colour exactly, so a channel may be off by up to 3.
void expectNear(ostrel::Rgb got, ostrel::Rgb want) {
  EXPECT_NEAR(got.r, want.r, 3);
  EXPECT_NEAR(got.g, want.g, 3);
  EXPECT_NEAR(got.b, want.b, 3);
}
}  // namespace

TEST(TestPattern, MarkersAndCentreReadBackInEveryFormat) {
  for (int format : {TX_PIX_FMT_YUV420P, TX_PIX_FMT_NV12, TX_PIX_FMT_BGRA}) {
    SCOPED_TRACE(format);
    ostrel::TestPattern p;
    p.uid = 1234;
    auto b = ostrel::makeTestPatternBuffer(format, 320, 180, p);
    ASSERT_TRUE(b);
    // Samples sit half a marker in from the edges, clear of chroma shared across a marker's
    // border. The fourth corner has no marker of its own and shows the uid's colour, like the
    // centre.
    const int m = ostrel::testPatternMarkerSize(320, 180);
    expectNear(sampleRgb(*b, m / 2, m / 2), ostrel::kMarkerTopLeft);
    expectNear(sampleRgb(*b, 319 - m / 2, m / 2), ostrel::kMarkerTopRight);
    expectNear(sampleRgb(*b, m / 2, 179 - m / 2), ostrel::kMarkerBottomLeft);
    expectNear(sampleRgb(*b, 319 - m / 2, 179 - m / 2), ostrel::testPatternColor(1234));
    expectNear(sampleRgb(*b, 160, 90), ostrel::testPatternColor(1234));
  }
  EXPECT_FALSE(ostrel::makeTestPatternBuffer(TX_PIX_FMT_YUV444P, 64, 64, {}));
}

// A camera delivers its picture turned by its mount; the frame context's codes say how to turn it
// back. The buffer keeps its size; its corners show where the mount took each upright marker.
TEST(TestPattern, CameraDeliversThePictureTurnedByItsMount) {
  const ostrel::Rgb R = ostrel::kMarkerTopLeft, G = ostrel::kMarkerTopRight, B = ostrel::kMarkerBottomLeft;
  const ostrel::Rgb o = ostrel::testPatternColor(7);
  struct Case {
    const char* name;
    uint16_t camera, device;
    uint32_t flags;
    bool flipEnabled;
    int transformKind;  // -1: no record; the record mirrors top to bottom
    int turn;
    bool mirrored;
    ostrel::Rgb tl, tr, br, bl;  // buffer corners
  };
  const uint32_t flip = PmrVideoFrameContext::kFlagLandscapeFlip, mirror = PmrVideoFrameContext::kFlagMirror;
  // Corners run clockwise from the top left: upright is R, G, o, B. In a 90 degree row they are G,
  // o, B, R, and turning that buffer clockwise by 90 brings R back to the top left. The landscape
  // flip moves device 16 by a half turn, from 270 to 90, but only when enabled. A top-bottom
  // mirror equals a left-right mirror plus a half turn, which is why that row has both 180 and
  // mirrored.
  const Case cases[] = {
      {"upright", 0, 0, 0, false, -1, 0, false, R, G, o, B},
      {"device 24: a quarter turn", 0, 24, 0, false, -1, 90, false, G, o, B, R},
      {"camera 64: a quarter turn", 64, 0, 0, false, -1, 90, false, G, o, B, R},
      {"camera 96: three quarters", 96, 0, 0, false, -1, 270, false, B, R, G, o},
      {"device 8: a half turn", 0, 8, 0, false, -1, 180, false, o, B, R, G},
      {"camera 32 and device 8 cancel", 32, 8, 0, false, -1, 0, false, R, G, o, B},
      {"device 16 with landscape flip", 0, 16, flip, true, -1, 90, false, G, o, B, R},
      {"landscape flip not enabled", 0, 16, flip, false, -1, 270, false, B, R, G, o},
      {"mirror flag", 0, 0, mirror, false, -1, 0, true, G, R, B, o},
      {"record: top-bottom mirror", 0, 0, 0, false, 0, 180, true, B, o, G, R},
      {"record of another kind", 0, 0, 0, false, 1, 0, false, R, G, o, B},
      {"unknown code", 100, 4, 0, false, -1, 0, false, R, G, o, B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PmrVideoFrameContext ctx(c.camera, c.device, c.flags);
    ctx.landscapeFlipEnabled = c.flipEnabled ? 1 : 0;
    if (c.transformKind >= 0) {
      // td ends with this block while cameraMountOf reads the context after it, so this relies on
      // setTransform keeping a copy of the record.
      VideoTransformData td;
      td.kind = static_cast<uint8_t>(c.transformKind);
      td.mirrorVertical = 1;
      ctx.setTransform(&td);
    }
    const ostrel::CameraMount mount = ostrel::cameraMountOf(ctx);
    EXPECT_EQ(mount.turn, c.turn);
    EXPECT_EQ(mount.mirrored, c.mirrored);
    ostrel::TestPattern p;
    p.uid = 7;
    p.mount = mount;
    auto b = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, 320, 180, p);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size().width, 320);
    const int m = ostrel::testPatternMarkerSize(320, 180) / 2;
    expectNear(sampleRgb(*b, m, m), c.tl);
    expectNear(sampleRgb(*b, 319 - m, m), c.tr);
    expectNear(sampleRgb(*b, 319 - m, 179 - m), c.br);
    expectNear(sampleRgb(*b, m, 179 - m), c.bl);
    expectNear(sampleRgb(*b, 160, 90), o);
  }
}

TEST(FrameContext, FlagsAndOwnedTransform) {
  PmrVideoFrameContext ctx(96, 16, PmrVideoFrameContext::kFlagMirror);
  EXPECT_TRUE(ctx.mirror());
  EXPECT_FALSE(ctx.landscapeFlip());
  VideoTransformData td;
  td.mirrorVertical = 1;
  ctx.setTransform(&td);
  ASSERT_NE(ctx.transform, nullptr);
  EXPECT_EQ(ctx.transform->mirrorVertical, 1);
  ctx.setTransform(nullptr);
  EXPECT_EQ(ctx.transform, nullptr);
}

TEST(Clock, WallAndServerFollowTheDeltas) {
  gDeltaOfSteadyAndWallTime = 1000;
  gDeltaOfTimestampWithServer = 500;
  const int64_t steady = ostrel::steadyMs();
  const int64_t wall = ostrel::wallMs();
  const int64_t server = ostrel::serverMs();
  // wall is steady - 1000 and server is wall - 500: at steady 10000 they read 9000 and 8500. The
  // 50 ms margin covers time passing between the three reads.
  EXPECT_NEAR(static_cast<double>(steady - wall), 1000.0, 50.0);
  EXPECT_NEAR(static_cast<double>(wall - server), 500.0, 50.0);
  // Reached even when a check above fails, since EXPECT doesn't end the test; later tests would
  // otherwise inherit the deltas.
  gDeltaOfSteadyAndWallTime = 0;
  gDeltaOfTimestampWithServer = 0;
}
