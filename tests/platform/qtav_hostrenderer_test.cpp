// What a host writing its own renderer uses of the layer, by the published names: the renderer
// hooks and factory, pixel formats, frames over the host's memory and their conversion to images.
// The renderer is the example host's (examples/host/hostrenderer.h), which the package check also
// builds against the installed headers.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <QtAVWidgets/OpenGLWidgetRenderer.h>
#include <QtAVWidgets/QtAVWidgets>

#include <memory>
#include <vector>

#include "hostrenderer.h"
#include "qtav_testutil.h"

using namespace QtAV;
using qtavtest::describe;
using qtavtest::near;

namespace {

TEST(QtAVHostRenderer, FactoryMakesRegisteredRenderers) {
  HostImageRenderer::registerRenderer();
  EXPECT_FALSE(HostImageRenderer::registerRenderer()) << "an id is registered once";
  EXPECT_STREQ(VideoRenderer::name(HostImageRenderer::kId), "HostImage");
  EXPECT_EQ(VideoRenderer::id("hostimage"), HostImageRenderer::kId);
  EXPECT_EQ(VideoRenderer::id("nothing"), 0);
  EXPECT_EQ(VideoRenderer::create("nothing"), nullptr);
  std::vector<VideoRendererId> ids;
  for (VideoRendererId* id = VideoRenderer::next(); id; id = VideoRenderer::next(id)) ids.push_back(*id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), VideoRendererId_OpenGLWidget), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), HostImageRenderer::kId), ids.end());
  std::unique_ptr<VideoRenderer> gl(VideoRenderer::create("OpenGLWidget"));
  ASSERT_TRUE(gl);
  EXPECT_EQ(gl->id(), VideoRendererId_OpenGLWidget);
  EXPECT_EQ(gl->widget(), dynamic_cast<QWidget*>(gl.get()));
  EXPECT_TRUE(gl->isSupported(VideoFormat::Format_NV12));
  EXPECT_FALSE(gl->isSupported(VideoFormat::Format_YUV420P10LE));
}

TEST(QtAVHostRenderer, PixelFormatsMapToFfmpegCodesAndImageFormats) {
  struct Row {
    VideoFormat::PixelFormat fmt;
    int ff;
  };
  for (const Row& row : {Row{VideoFormat::Format_YUV420P, 0}, Row{VideoFormat::Format_NV12, 23},
                         Row{VideoFormat::Format_BGRA32, 28}, Row{VideoFormat::Format_RGBA32, 26},
                         Row{VideoFormat::Format_Y8, 8}}) {
    EXPECT_EQ(VideoFormat::pixelFormatToFFmpeg(row.fmt), row.ff);
    EXPECT_EQ(VideoFormat::pixelFormatFromFFmpeg(row.ff), row.fmt);
    EXPECT_EQ(VideoFormat(row.fmt).pixelFormatFFmpeg(), row.ff);
    EXPECT_EQ(VideoFormat(row.ff).pixelFormat(), row.fmt);
  }
  EXPECT_EQ(int(VideoFormat::Format_Invalid), -1);
  EXPECT_EQ(int(VideoFormat::Format_NV12), 23);  // the player library's numbering, not FFmpeg's
  EXPECT_EQ(VideoFormat::pixelFormatFromFFmpeg(174), VideoFormat::Format_Invalid);  // d3d11: no name
  EXPECT_EQ(VideoFormat(QImage::Format_ARGB32).pixelFormat(), VideoFormat::Format_BGRA32);
  EXPECT_EQ(VideoFormat(VideoFormat::Format_RGB24).imageFormat(), QImage::Format_RGB888);
  EXPECT_FALSE(VideoFormat().isValid());
}

// toImage reads the frame by its colour description, cuts and scales.
TEST(QtAVHostRenderer, FrameFromMemoryConvertsToAnImage) {
  auto yuv = qtavtest::pattern(0, 320, 240, 5);
  const VideoFrame frame = qtavtest::frameOver(yuv);  // BT.601 limited
  const QImage full = frame.toImage();
  ASSERT_EQ(full.size(), QSize(320, 240));
  EXPECT_EQ(full.format(), QImage::Format_ARGB32);
  EXPECT_TRUE(near(full.pixel(10, 10), {255, 0, 0})) << describe(full.pixel(10, 10));  // the pattern's red
  const QImage half = frame.toImage(QImage::Format_RGB32, QSize(160, 120));
  EXPECT_EQ(half.size(), QSize(160, 120));
  EXPECT_TRUE(near(half.pixel(5, 5), {255, 0, 0})) << describe(half.pixel(5, 5));
  const QImage corner = frame.toImage(QImage::Format_RGB32, QSize(), QRectF(0, 0, 40, 30));
  EXPECT_EQ(corner.size(), QSize(40, 30));
  EXPECT_TRUE(near(corner.pixel(20, 15), {255, 0, 0})) << describe(corner.pixel(20, 15));
  // No CPU planes (a hardware frame), or no frame: no image.
  EXPECT_TRUE(VideoFrame(64, 64, VideoFormat(23)).toImage().isNull());
  EXPECT_TRUE(VideoFrame().toImage().isNull());
  // A frame of a QImage holds a copy of its pixels, in the image's byte order.
  QImage image(8, 4, QImage::Format_RGB888);
  image.fill(QColor(10, 200, 30));
  const VideoFrame fromImage(image);
  image.fill(Qt::black);
  EXPECT_EQ(fromImage.pixelFormat(), VideoFormat::Format_RGB24);
  EXPECT_EQ(fromImage.size(), QSize(8, 4));
  EXPECT_TRUE(near(fromImage.toImage().pixel(2, 2), {10, 200, 30}, 1)) << describe(fromImage.toImage().pixel(2, 2));
  EXPECT_EQ(VideoFrame(QImage(4, 4, QImage::Format_Grayscale8)).pixelFormat(), VideoFormat::Format_BGRA32);
  // A BGRA frame keeps its alpha.
  auto bgra = qtavtest::solid(28, 16, 16, {0, 0, 255});
  const QImage b = qtavtest::frameOver(bgra).toImage();
  EXPECT_TRUE(near(b.pixel(3, 3), {0, 0, 255})) << describe(b.pixel(3, 3));
  EXPECT_EQ(qAlpha(b.pixel(3, 3)), qtavtest::frameOver(bgra).constBits(0)[3]);
}

TEST(QtAVHostRenderer, HostsOwnRendererDrawsFramesFromItsMemory) {
  HostImageRenderer::registerRenderer();
  std::unique_ptr<VideoRenderer> r(VideoRenderer::create(HostImageRenderer::kId));
  ASSERT_TRUE(r);
  QWidget* w = r->widget();
  ASSERT_TRUE(w);
  w->resize(160, 120);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  for (const ostrel::Rgb colour : {ostrel::Rgb{255, 0, 0}, ostrel::Rgb{0, 0, 255}}) {
    auto buf = qtavtest::solid(0, 64, 48, colour);
    EXPECT_TRUE(r->receive(qtavtest::frameOver(buf)));
    EXPECT_EQ(r->videoFrameSize(), QSize(64, 48));
    QTRY_VERIFY(near(w->grab().toImage().pixel(80, 60), colour));  // repainted through updateUi()
  }
}

// A subclass of the layer's widget renderer draws the frame and then its own marks on top.
class MarkingRenderer : public OpenGLWidgetRenderer {
 protected:
  void drawFrame() override {
    OpenGLWidgetRenderer::drawFrame();
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 20, 20);
    glClearColor(1, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }
};

TEST(QtAVHostRenderer, SubclassOfTheWidgetRendererDrawsOverTheFrame) {
  MarkingRenderer r;
  r.resize(160, 120);
  r.setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  r.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&r));
  auto buf = qtavtest::solid(23, 64, 48, {0, 0, 255});
  r.receive(qtavtest::frameOver(buf));
  const QImage img = r.grabFramebuffer();
  EXPECT_TRUE(near(img.pixel(80, 40), {0, 0, 255})) << describe(img.pixel(80, 40));
  EXPECT_TRUE(near(img.pixel(5, 115), {255, 255, 0})) << describe(img.pixel(5, 115));
}

}  // namespace
