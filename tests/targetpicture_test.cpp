// The picture both render targets show under Xvfb, one suite run on each: the video render widget
// and the QML item bound to a QtAV renderer. Rotation, mirroring and fill modes, read back from
// what the target composes.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <QtAV/OpenGLVideo.h>

#include <algorithm>

#include "glpixels.h"
#include "hardwareframe.h"
#include "txshader.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "txvideorenderwidget.h"

namespace {

using ostrel::Rgb;
using ovktest::kSceneUid;
using ovktest::scenePacket;
using ovktest::scenePattern;

const Rgb kBlack{0, 0, 0};

std::string describe(QRgb p) {
  return "(" + std::to_string(qRed(p)) + "," + std::to_string(qGreen(p)) + "," + std::to_string(qBlue(p)) + ")";
}

bool near(QRgb p, Rgb c, int tol = ovktest::kYuvTolerance) {
  return std::abs(qRed(p) - c.r) <= tol && std::abs(qGreen(p) - c.g) <= tol && std::abs(qBlue(p) - c.b) <= tol;
}

#define EXPECT_PIXEL(img, x, y, colour)                                                      \
  EXPECT_TRUE(near((img).pixel((x), (y)), (colour)))                                         \
      << "at (" << (x) << "," << (y) << ") got " << describe((img).pixel((x), (y))) << " want " \
      << describe(qRgb((colour).r, (colour).g, (colour).b))

// Both targets share the fill-mode values; the widget's names stand for both.
using FillMode = TxVideoRenderWidget::FillMode;
static_assert(int(TxVideoRenderWidget::Custom) == int(QmlOpenglItem::Custom) &&
                  int(TxVideoRenderWidget::PreserveAspectCrop) == int(QmlOpenglItem::PreserveAspectCrop),
              "the targets' fill modes differ");

// A target on screen at 128x128, fed as the item manager feeds it.
class Target {
 public:
  virtual ~Target() = default;
  virtual bool shown() const = 0;
  virtual void setFillMode(FillMode mode) = 0;
  virtual void setVideoContentFitRatio(int ratio) = 0;
  virtual void setAutoClip(bool on) = 0;
  virtual TxVideoRenderProxyItem& proxy() = 0;
  virtual QImage grab() = 0;
  virtual QtAV::OpenGLVideo* glv() = 0;

  // Prepare the packet, drop the engine buffer, then post-process.
  void feed(const std::shared_ptr<TxVideoFramePacket>& packet) {
    proxy().preProcessVideoFrame(packet);
    packet->buffer.reset();
    proxy().postProcessVideoFrame(packet);
  }
};

class WidgetTarget final : public Target {
 public:
  WidgetTarget() {
    w_.resize(128, 128);
    w_.show();
    shown_ = QTest::qWaitForWindowExposed(&w_);
  }
  ~WidgetTarget() override {
    // The cleanup registry is process-wide: leave it empty.
    w_.update();
    EXPECT_TRUE(QTest::qWaitFor([] { return TxVideoRenderWidget::pendingCleanupJobCount() == 0; }));
  }
  bool shown() const override { return shown_; }
  void setFillMode(FillMode mode) override { w_.setFillMode(mode); }
  void setVideoContentFitRatio(int ratio) override { w_.setVideoContentFitRatio(ratio); }
  void setAutoClip(bool on) override { w_.setAutoClip(on); }
  TxVideoRenderProxyItem& proxy() override { return w_; }
  QImage grab() override { return w_.grabFramebuffer(); }
  QtAV::OpenGLVideo* glv() override { return w_.opengl(); }

 private:
  TxVideoRenderWidget w_;
  bool shown_ = false;
};

class QmlItemTarget final : public Target {
 public:
  bool shown() const override { return s_.ok; }
  void setFillMode(FillMode mode) override { s_.item->setFillMode(static_cast<QmlOpenglItem::FillMode>(mode)); }
  void setVideoContentFitRatio(int ratio) override { s_.item->setVideoContentFitRatio(ratio); }
  void setAutoClip(bool on) override { s_.item->setAutoClip(on); }
  TxVideoRenderProxyItem& proxy() override { return *s_.item; }
  QImage grab() override { return s_.grab(); }
  QtAV::OpenGLVideo* glv() override { return s_.renderer->opengl(); }

 private:
  ovktest::QmlScene s_;
};

struct TargetKind {
  const char* name;
  std::function<std::unique_ptr<Target>()> make;
};
void PrintTo(const TargetKind& k, std::ostream* os) { *os << k.name; }

class TargetPicture : public ::testing::TestWithParam<TargetKind> {
 protected:
  std::unique_ptr<Target> make() {
    auto t = GetParam().make();
    EXPECT_TRUE(t->shown());
    return t;
  }
};

TEST_P(TargetPicture, ShowsThePacketsRotationAndMirroring) {
  struct Case {
    const char* name;
    uint16_t device, camera;
    bool mirror;
    Rgb tl, tr, bl, br;
  };
  const Rgb red = ostrel::kMarkerTopLeft, green = ostrel::kMarkerTopRight, blue = ostrel::kMarkerBottomLeft;
  const Rgb bg = ostrel::testPatternColor(kSceneUid);
  const Case cases[] = {
      {"upright", 0, 0, false, red, green, blue, bg},
      {"half turn (device 8)", 8, 0, false, bg, blue, green, red},
      // Rotation r turns the picture r degrees clockwise on screen (orientation 360 - r,
      // counter-clockwise): what a camera turned the other way needs to show upright.
      {"quarter turn (device 24)", 24, 0, false, blue, red, bg, green},
      {"three quarters (camera 96)", 0, 96, false, green, bg, red, blue},
      {"mirrored", 0, 0, true, green, red, bg, blue},
      {"mirrored half turn", 8, 0, true, blue, bg, red, green},
  };
  auto t = make();
  ASSERT_TRUE(t->shown());
  t->setFillMode(TxVideoRenderWidget::Stretch);
  const int m = ostrel::testPatternMarkerSize(128, 128);
  const int in = m / 2, far = 127 - m / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t flags = c.mirror ? PmrVideoFrameContext::kFlagMirror : 0;
    t->feed(scenePacket(scenePattern(128, 128), std::make_shared<PmrVideoFrameContext>(c.camera, c.device, flags)));
    const QImage img = t->grab();
    ASSERT_EQ(img.size(), QSize(128, 128));
    EXPECT_PIXEL(img, in, in, c.tl);
    EXPECT_PIXEL(img, far, in, c.tr);
    EXPECT_PIXEL(img, in, far, c.bl);
    EXPECT_PIXEL(img, far, far, c.br);
  }
}

TEST_P(TargetPicture, FillModesPlaceTheWiderPicture) {
  // A 128x64 picture in a 128x128 target: stretch fills, fit leaves bands, crop covers.
  const int m = ostrel::testPatternMarkerSize(128, 64);
  ASSERT_LE(m, 30) << "the sample points below assume small markers";
  struct Case {
    const char* name;
    FillMode mode;
    int ratio;
    Rgb corner;  // at (2, 2)
  };
  const Rgb bg = ostrel::testPatternColor(kSceneUid);
  const Case cases[] = {
      {"stretch", TxVideoRenderWidget::Stretch, 100, ostrel::kMarkerTopLeft},
      {"fit", TxVideoRenderWidget::PreserveAspectFit, 100, kBlack},
      {"crop", TxVideoRenderWidget::PreserveAspectCrop, 100, bg},
      {"custom 100 covers", TxVideoRenderWidget::Custom, 100, bg},
      {"custom 0 fits", TxVideoRenderWidget::Custom, 0, kBlack},
  };
  auto check = [&](Target& t, const Case& c) {
    t.setAutoClip(false);
    t.setFillMode(c.mode);
    t.setVideoContentFitRatio(c.ratio);
    t.feed(scenePacket(scenePattern(128, 64)));
    const QImage img = t.grab();
    EXPECT_PIXEL(img, 2, 2, c.corner);
    EXPECT_PIXEL(img, 64, 64, bg);
  };
  // Every mode in turn on one target that keeps showing. (A widget given its mode before it is
  // shown is the widget's own case: the QML item forwards a mode to its renderer only on change.)
  auto t = make();
  ASSERT_TRUE(t->shown());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(*t, c);
  }
}

std::shared_ptr<PmrVideoFrameContext> withMatrix(const float m[9]) {
  auto context = std::make_shared<PmrVideoFrameContext>();
  VideoTransformData td;
  td.hasPerspective = 1;
  std::copy(m, m + 9, td.perspective);
  context->setTransform(&td);
  return context;
}

// The perspective warp, by pixels, on every kind of frame it must work for: the player library's
// fragment templates declare one u_textureSize element per plane and, without rectangle textures,
// only v_TexCoords0, so the warp must compile and draw for three, two and one plane alike; rectangle
// textures sample in texel units (a hardware NV12 frame whose surface fails to map, so the renderer
// uploads its CPU planes). Moved half a picture to the left, the right half shows the warp's grey and
// the left half the picture's right half; the identity paints no grey; a frame without a matrix
// makes the picture whole again.
TEST_P(TargetPicture, PerspectiveWarpByPixels) {
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float shiftX[9] = {1, 0, 0, 0, 1, 0, 0.5f, 0, 1};  // column-major: x' = x + 0.5
  const Rgb grey{38, 38, 38};                               // 0.15 of full scale
  struct Case {
    const char* name;
    std::function<std::shared_ptr<TxVideoImageBuffer>()> frame;
  };
  ostrel::TestPattern tp;
  tp.uid = kSceneUid;
  tp.drawUid = false;
  tp.drawMovingSquare = false;
  tp.drawBars = false;
  const Case cases[] = {
      {"YUV420P, three planes", [&] { return ostrel::makeTestPatternBuffer(0, 128, 128, tp); }},
      {"NV12, two planes", [&] { return ostrel::makeTestPatternBuffer(23, 128, 128, tp); }},
      {"BGRA, one plane", [&] { return ostrel::makeTestPatternBuffer(28, 128, 128, tp); }},
      {"NV12 on rectangle textures", [&] { return ovktest::unmappableNv12Frame(128, 128, tp, true); }},
  };
  auto t = make();
  ASSERT_TRUE(t->shown());
  t->setFillMode(TxVideoRenderWidget::Stretch);
  const int m = ostrel::testPatternMarkerSize(128, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->feed(scenePacket(c.frame(), withMatrix(identity)));
    ASSERT_NE(dynamic_cast<TxShader*>(t->glv()->userShader()), nullptr);
    QImage img = t->grab();
    EXPECT_PIXEL(img, m / 2, m / 2, ostrel::kMarkerTopLeft);
    EXPECT_PIXEL(img, 127 - m / 2, m / 2, ostrel::kMarkerTopRight);
    EXPECT_PIXEL(img, m / 2, 127 - m / 2, ostrel::kMarkerBottomLeft);
    int greyPoints = 0;
    for (int y = 0; y < 128; y += 8)
      for (int x = 0; x < 128; x += 8) greyPoints += near(img.pixel(x, y), grey, 4);
    EXPECT_EQ(greyPoints, 0) << "the identity paints no grey";

    t->feed(scenePacket(c.frame(), withMatrix(shiftX)));
    img = t->grab();
    for (int y = 4; y < 128; y += 12) {
      for (int x = 68; x < 128; x += 12) EXPECT_PIXEL(img, x, y, grey);
      for (int x = 4; x < 60; x += 12) EXPECT_FALSE(near(img.pixel(x, y), grey, 4)) << x << "," << y;
    }
    EXPECT_PIXEL(img, 63 - m / 2, m / 2, ostrel::kMarkerTopRight);
    // Later frames still draw (a shader that failed to build would leave only the background).
    t->feed(scenePacket(c.frame(), withMatrix(shiftX)));
    EXPECT_PIXEL(t->grab(), 63 - m / 2, m / 2, ostrel::kMarkerTopRight);

    t->feed(scenePacket(c.frame()));
    float current[9];
    dynamic_cast<TxShader*>(t->glv()->userShader())->matrix(current);
    EXPECT_TRUE(std::equal(current, current + 9, identity));
    EXPECT_PIXEL(t->grab(), 127 - m / 2, m / 2, ostrel::kMarkerTopRight);
  }
}

// A software frame of no width or no height is a frame all the same: it replaces the picture, and
// only the background is left. Nothing about it is an error.
TEST_P(TargetPicture, SoftwareFramesWithoutPixelsLeaveOnlyTheBackground) {
  auto t = make();
  ASSERT_TRUE(t->shown());
  t->setFillMode(TxVideoRenderWidget::Stretch);
  const Rgb bg = ostrel::testPatternColor(kSceneUid);
  for (const QSize size : {QSize(0, 64), QSize(64, 0), QSize(0, 0)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    t->feed(scenePacket(scenePattern(128, 128)));
    EXPECT_PIXEL(t->grab(), 64, 64, bg);
    ovktest::LogCapture capture;
    t->feed(scenePacket(TxWrappedVideoBuffer::wrap(0, size.width(), size.height(), nullptr, 0, {})));
    EXPECT_PIXEL(t->grab(), 64, 64, kBlack);
    EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, ""), 0) << capture.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetPicture,
    ::testing::Values(TargetKind{"Widget", [] { return std::unique_ptr<Target>(new WidgetTarget); }},
                      TargetKind{"QmlItem", [] { return std::unique_ptr<Target>(new QmlItemTarget); }}),
    [](const ::testing::TestParamInfo<TargetKind>& p) { return std::string(p.param.name); });

}  // namespace
