// Drawing through the widget renderer, read back from its framebuffer.

#include <gtest/gtest.h>

#include <QTest>

#include <QtAVWidgets/OpenGLWidgetRenderer.h>

#include "qtav_testutil.h"

using namespace QtAV;
using qtavtest::describe;
using qtavtest::near;

namespace {

class Widget : public OpenGLWidgetRenderer {
 public:
  Widget() { setAttribute(Qt::WA_DontShowOnScreen, false); }
};

struct WidgetFixture : ::testing::Test {
  void SetUp() override {
    w.resize(400, 400);
    w.show();
    // A failed assertion here keeps the test body from running, so no test grabs an unexposed
    // widget.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  }
  QImage draw(const VideoFrame& f) {
    w.receive(f);
    return w.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
  }
  Widget w;
};

TEST_F(WidgetFixture, ColourBarsOfEachSoftwareFormat) {
  static const ostrel::Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  // Stretches the 4:3 pattern over the square widget, so positions can be computed as plain
  // fractions of 400 without black borders.
  w.setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  for (int format : {0, 23, 28}) {
    SCOPED_TRACE("format " + std::to_string(format));
    auto buf = qtavtest::pattern(format, 320, 240);
    const QImage img = draw(qtavtest::frameOver(buf));
    ASSERT_EQ(img.size(), QSize(400, 400));
    const int y = 400 * 27 / 32;  // middle of the bar strip
    for (int i = 1; i < 8; ++i) {  // bar 0 lies under the bottom-left marker
      // Samples the middle of each 50 pixel bar, away from its blended edges: bar 1 at 400 * 3 /
      // 16 = 75, bar 7 at 400 * 15 / 16 = 375.
      const QRgb p = img.pixel(400 * (2 * i + 1) / 16, y);
      EXPECT_TRUE(near(p, kBars[i])) << "bar " << i << " " << describe(p);
    }
    const QRgb tl = img.pixel(10, 10);
    EXPECT_TRUE(near(tl, ostrel::kMarkerTopLeft)) << describe(tl);
  }
}

}  // namespace
