/*
 * Checks the state VideoRenderer keeps between calls, without drawing anything. A stub subclass
 * turns the dirty flags into a short string, so a test can clear them, make one call and compare
 * exactly what that call raised. Frames come from a helper that takes just a size and two format
 * codes, and expected errors are read back through a log capture. Frame validation and the fitted
 * rectangle are static functions, tested from tables without a renderer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include <ostrel/txvideoimagebuffer.h>

#include "logcapture.h"
#include "videorenderer.h"
#include "formatonlyframe.h"

namespace {

std::shared_ptr<TxVideoImageBuffer> frame(int w, int h, int sw = 0, int hw = -1) {
  return std::make_shared<ovktest::FormatOnlyFrame>(w, h, sw, hw);
}

// Stubs the virtual methods so the base class state can be exercised without a graphics device.
class TestRenderer : public VideoRenderer {
 public:
  bool IsInitialized() override { return false; }
  bool Initialize() override { return true; }
  void Uninitialize() override {}
  void Render() override {}
  void ClearAllFlags() {
    TakeFlag(transformDirty_);
    TakeFlag(sizeDirty_);
    TakeFlag(formatDirty_);
    TakeFlag(uniformDirty_);
    TakeFlag(frameDirty_);
  }
  // Reads the flags without taking them. The fixed order T, S, F, U, R makes combined results such
  // as "SF" comparable, and "-" means none.
  std::string Flags() const {
    std::string s;
    if (IsTransformDirty()) s += "T";
    if (IsSizeDirty()) s += "S";
    if (IsFormatDirty()) s += "F";
    if (IsUniformDirty()) s += "U";
    if (IsFrameDirty()) s += "R";
    return s.empty() ? "-" : s;
  }
};

}  // namespace

TEST(VideoRenderer, StartsEmptyWithIdentityTransformAndNoFlags) {
  TestRenderer r;
  EXPECT_FALSE(r.IsDeviceLost());
  EXPECT_EQ(r.ViewportWidth(), 0);
  EXPECT_EQ(r.Opacity(), 1.0f);
  EXPECT_EQ(QMatrix4x4(r.Transform()).transposed(), QMatrix4x4());
  EXPECT_EQ(r.SoftwareFormat(), -1);
  EXPECT_EQ(r.HardwareFormat(), -1);
  EXPECT_EQ(r.PixelFormat().code(), 0);
  EXPECT_EQ(r.GetFrame(), nullptr);
  EXPECT_EQ(r.Flags(), "-");
  EXPECT_FALSE(r.IsViewportValid());
}

// The rows pin the order of the checks: 0x0 with formats 25 and 99 is wrong three times over, yet
// only its size is reported. A single zero side passes, while 0x0 and a negative width fail.
TEST(VideoRenderer, ValidatesSizeThenSoftwareThenHardwareFormat) {
  struct Case {
    int w, h, sw, hw;
    bool valid;
    std::string log;  // expected ERROR line, with %p standing for the frame
  };
  const Case cases[] = {
      {640, 480, 0, -1, true, ""},
      {640, 480, 23, -1, true, ""},
      {640, 480, 28, -1, true, ""},
      {0, 480, 0, -1, true, ""},
      {640, 0, 0, -1, true, ""},
      {640, 480, 0, 53, true, ""},
      {640, 480, 23, 118, true, ""},
      {640, 480, 23, 174, true, ""},
      {0, 0, 25, 99, false, "invalid size - frame: %p, size: (0x0)"},
      {-2, 480, 0, -1, false, "invalid size - frame: %p, size: (-2x480)"},
      {640, 480, 25, -1, false, "invalid sw format - frame: %p, sw format: 25"},
      {640, 480, -1, 174, false, "invalid sw format - frame: %p, sw format: -1"},
      {640, 480, 0, 51, false, "invalid hw format - frame: %p, hw format: 51"},
      {640, 480, 28, 0, false, "invalid hw format - frame: %p, hw format: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sw " << c.sw << " hw " << c.hw);
    ovktest::LogCapture capture;
    auto f = frame(c.w, c.h, c.sw, c.hw);
    EXPECT_EQ(VideoRenderer::ValidateFrame(f), c.valid);
    if (c.valid) {
      EXPECT_TRUE(capture.lines().empty()) << capture.dump();
    } else {
      std::string expected = c.log;
      char ptr[32];
      std::snprintf(ptr, sizeof ptr, "%p", static_cast<const void*>(f.get()));
      // The address is known only at run time. Every invalid row needs "%p" in its text, because
      // find would otherwise return npos and replace would throw.
      expected.replace(expected.find("%p"), 2, ptr);
      EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, expected), 1) << capture.dump();
      EXPECT_EQ(capture.lines().size(), 1u) << capture.dump();
    }
  }
  // A null pointer is rejected silently, unlike a frame with bad contents.
  ovktest::LogCapture capture;
  EXPECT_FALSE(VideoRenderer::ValidateFrame(nullptr));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(VideoRenderer, SameFrameObjectTwiceCountsOnceAndRaisesNothing) {
  TestRenderer r;
  auto f = frame(640, 480);
  r.SetFrame(0, false, f);
  EXPECT_EQ(r.FrameCount(), 1u);
  EXPECT_EQ(r.Flags(), "R");
  r.ClearAllFlags();

  // The repeated object is ignored as a whole, so the rotation and mirroring passed with it are
  // not stored either.
  r.SetFrame(90, true, f);
  EXPECT_EQ(r.FrameCount(), 1u);
  EXPECT_EQ(r.Flags(), "-");
  EXPECT_EQ(r.Rotation(), 0);
  EXPECT_FALSE(r.Mirrored());
  EXPECT_EQ(r.GetFrame(), f);
}

// A rejected frame leaves null as the current frame rather than the previous picture. It is not
// counted, but R still signals the change.
TEST(VideoRenderer, RejectedFrameDropsCurrentAndStillRaisesFrameDirty) {
  TestRenderer r;
  r.SetFrame(0, false, frame(640, 480));
  r.ClearAllFlags();
  ovktest::LogCapture capture;
  r.SetFrame(0, false, frame(0, 0));
  EXPECT_EQ(r.GetFrame(), nullptr);
  EXPECT_EQ(r.FrameCount(), 1u);
  EXPECT_EQ(r.Flags(), "R");
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, "invalid size - frame: "), 1);
}

TEST(VideoRenderer, RaisesEachFlagOnlyForRealChanges) {
  // Each step runs on a renderer that has seen a 640x480 format-0 frame, viewport 100x100,
  // rotation 0, unmirrored, identity transform, opacity 1, all flags cleared.
  struct Step {
    const char* name;
    std::function<void(TestRenderer&)> act;
    std::string flags;
  };
  QMatrix4x4 moved;
  moved.translate(1, 0);
  QMatrix4x4 negativeZero;
  negativeZero(0, 1) = -0.0f;  // equal as a number, different bits
  // SetFrame raises R, plus T when rotation or mirroring changes; S and F come from
  // UpdateFrameInfo. The bits-only row expects U although 0.0f == -0.0f is true, so a numeric
  // comparison would miss it.
  const Step steps[] = {
      {"same viewport", [](TestRenderer& r) { r.SetViewportSize(100, 100); }, "-"},
      {"new viewport", [](TestRenderer& r) { r.SetViewportSize(100, 101); }, "T"},
      {"same matrix", [](TestRenderer& r) { r.SetMatrix(QMatrix4x4()); }, "-"},
      {"new matrix", [&](TestRenderer& r) { r.SetMatrix(moved); }, "U"},
      {"matrix differing only in bits", [&](TestRenderer& r) { r.SetMatrix(negativeZero); }, "U"},
      {"same opacity", [](TestRenderer& r) { r.SetOpacity(1.0f); }, "-"},
      {"new opacity", [](TestRenderer& r) { r.SetOpacity(0.5f); }, "U"},
      {"new frame, same everything", [](TestRenderer& r) { r.SetFrame(0, false, frame(640, 480)); }, "R"},
      {"new frame rotated", [](TestRenderer& r) { r.SetFrame(90, false, frame(640, 480)); }, "TR"},
      {"new frame mirrored", [](TestRenderer& r) { r.SetFrame(0, true, frame(640, 480)); }, "TR"},
      {"info of same size and format", [](TestRenderer& r) { r.UpdateFrameInfo(frame(640, 480)); }, "-"},
      {"info of new size", [](TestRenderer& r) { r.UpdateFrameInfo(frame(640, 360)); }, "S"},
      {"info of new sw format", [](TestRenderer& r) { r.UpdateFrameInfo(frame(640, 480, 23)); }, "F"},
      {"info of new hw format", [](TestRenderer& r) { r.UpdateFrameInfo(frame(640, 480, 0, 174)); }, "F"},
      {"info of new size and format", [](TestRenderer& r) { r.UpdateFrameInfo(frame(8, 8, 28)); }, "SF"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    TestRenderer r;
    auto first = frame(640, 480);
    r.SetFrame(0, false, first);
    // Sets the size and formats the info rows are compared with. The formats start at -1, so
    // without this call even the row with the same info would raise F.
    r.UpdateFrameInfo(first);
    r.SetViewportSize(100, 100);
    r.ClearAllFlags();
    s.act(r);
    EXPECT_EQ(r.Flags(), s.flags);
  }
}

// The return value tells whether anything changed, and a new software format alone is enough. The
// descriptor follows the software format: its code is 23 beside hardware format 174, and going
// from 23 to 28 takes it from two planes to one.
TEST(VideoRenderer, UpdateFrameInfoStoresSizeAndFormatsAndRebuildsDescriptor) {
  TestRenderer r;
  EXPECT_TRUE(r.UpdateFrameInfo(frame(641, 481, 23, 174)));
  EXPECT_EQ(r.FrameWidth(), 641);
  EXPECT_EQ(r.FrameHeight(), 481);
  EXPECT_EQ(r.SoftwareFormat(), 23);
  EXPECT_EQ(r.HardwareFormat(), 174);
  EXPECT_EQ(r.PixelFormat().code(), 23);
  EXPECT_EQ(r.PixelFormat().planeCount(), 2);
  EXPECT_FALSE(r.UpdateFrameInfo(frame(641, 481, 23, 174)));
  EXPECT_TRUE(r.UpdateFrameInfo(frame(641, 481, 28, 174)));
  EXPECT_EQ(r.PixelFormat().planeCount(), 1);
}

// The area decides, not each side: 9x8 is 72 and passes, 64x1 is exactly 64 and fails. Negative
// sides need their own check, as -10 times -10 is 100, and the last row's area of 2^40 does not
// fit a 32-bit int.
TEST(VideoRenderer, ViewportIsValidAboveSixtyFourPixels) {
  struct Case {
    int w, h;
    bool valid;
  };
  const Case cases[] = {{8, 8, false},    {64, 1, false},   {65, 1, true},   {1, 65, true},
                        {9, 8, true},     {0, 1000, false}, {1000, 0, false}, {-10, -10, false},
                        {-100, 5, false}, {1 << 20, 1 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    TestRenderer r;
    r.SetViewportSize(c.w, c.h);
    EXPECT_EQ(r.IsViewportValid(), c.valid);
  }
}

// At 4:3, 1000x500 holds content 666.67 wide, leaving 166.67 on each side, hence edges 167 and
// 833. At 16:9, 400x400 holds content 225 high with exact edges 87.5 and 312.5; both go down, so
// the height stays 225. Right and bottom are exclusive.
TEST(VideoRenderer, ComputeFitRectCentresContent) {
  // NaN compares false with every number, so a check for aspect <= 0 alone would let it through,
  // and infinity as well.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    QSize viewport;
    float aspect;
    int left, top, right, bottom;
  };
  const Case cases[] = {
      {{1000, 500}, 640.0f / 480.0f, 167, 0, 833, 500},  // wider viewport: bars left and right
      {{400, 400}, 1280.0f / 720.0f, 0, 87, 400, 312},   // taller viewport: bars top and bottom
      {{1280, 720}, 1280.0f / 720.0f, 0, 0, 1280, 720},  // same aspect: all of it
      {{640, 480}, 640.0f / 480.0f, 0, 0, 640, 480},
      // Degenerate input gives the whole viewport rather than undefined arithmetic.
      {{0, 0}, 1.0f, 0, 0, 0, 0},
      {{100, 0}, 1.0f, 0, 0, 100, 0},
      {{100, 50}, 0.0f, 0, 0, 100, 50},
      {{100, 50}, -2.0f, 0, 0, 100, 50},
      {{100, 50}, nan, 0, 0, 100, 50},
      {{100, 50}, inf, 0, 0, 100, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.viewport.width() << "x" << c.viewport.height() << " aspect "
                                    << c.aspect);
    // No row expects -1, so an edge the call leaves unwritten fails the comparison.
    int l = -1, t = -1, rr = -1, b = -1;
    VideoRenderer::ComputeFitRect(c.viewport, c.aspect, l, t, rr, b);
    EXPECT_EQ(l, c.left);
    EXPECT_EQ(t, c.top);
    EXPECT_EQ(rr, c.right);
    EXPECT_EQ(b, c.bottom);
  }
}
