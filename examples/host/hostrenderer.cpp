// A host's own QtAV renderer, built against the installed package: frames made from the host's
// memory (planar YUV and a QImage's BGRA) are drawn by a VideoRenderer subclass the factory
// creates, and read back by pixels. Exit status 0 when both pictures show.
#include <QApplication>
#include <QImage>
#include <QResizeEvent>

#include <QtAVWidgets/QtAVWidgets>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hostrenderer.h"

namespace {

bool near(QRgb p, int r, int g, int b) {
  return std::abs(qRed(p) - r) <= 8 && std::abs(qGreen(p) - g) <= 8 && std::abs(qBlue(p) - b) <= 8;
}

// A picture that is red on its left half and blue on its right, in the host's own memory.
std::vector<uchar> yuv420pLeftRedRightBlue(int w, int h) {
  std::vector<uchar> bytes(size_t(w) * h * 3 / 2);
  uchar* y = bytes.data();
  uchar* u = y + w * h;
  uchar* v = u + (w / 2) * (h / 2);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) y[row * w + col] = col < w / 2 ? 81 : 41;  // BT.601 limited
  }
  for (int row = 0; row < h / 2; ++row) {
    for (int col = 0; col < w / 2; ++col) {
      u[row * (w / 2) + col] = col < w / 4 ? 90 : 240;
      v[row * (w / 2) + col] = col < w / 4 ? 240 : 110;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  HostImageRenderer::registerRenderer();
  std::unique_ptr<QtAV::VideoRenderer> renderer(QtAV::VideoRenderer::create("HostImage"));
  if (!renderer || !renderer->widget() || !renderer->isSupported(QtAV::VideoFormat::Format_YUV420P)) {
    std::fprintf(stderr, "hostrenderer: the factory did not make the host's renderer\n");
    return 1;
  }
  QWidget* w = renderer->widget();
  w->resize(160, 120);
  w->show();

  const int width = 64, height = 48;
  std::vector<uchar> yuv = yuv420pLeftRedRightBlue(width, height);
  QtAV::VideoFrame planar(width, height, QtAV::VideoFormat(QtAV::VideoFormat::Format_YUV420P));
  const int offsets[3] = {0, width * height, width * height + (width / 2) * (height / 2)};
  const int pitches[3] = {width, width / 2, width / 2};
  for (int p = 0; p < 3; ++p) {
    planar.setBits(yuv.data() + offsets[p], p);
    planar.setBytesPerLine(pitches[p], p);
  }
  planar.setColorSpace(QtAV::ColorSpace_BT601);
  planar.setColorRange(QtAV::ColorRange_Limited);

  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(QColor(0, 200, 0));
  QtAV::VideoFrame packed(width, height, QtAV::VideoFormat(image.format()));
  packed.setBits(image.bits());
  packed.setBytesPerLine(int(image.bytesPerLine()));

  bool ok = true;
  struct Check {
    const QtAV::VideoFrame* frame;
    QPoint at;
    int r, g, b;
  };
  for (const Check& c : {Check{&planar, QPoint(30, 60), 255, 0, 0}, Check{&planar, QPoint(130, 60), 0, 0, 255},
                         Check{&packed, QPoint(80, 60), 0, 200, 0}}) {
    renderer->receive(*c.frame);
    app.processEvents();  // the posted repaint
    const QImage shown = w->grab().toImage();
    const QRgb px = shown.pixel(c.at);
    if (!near(px, c.r, c.g, c.b)) {
      std::fprintf(stderr, "hostrenderer: (%d,%d) shows (%d,%d,%d), expected (%d,%d,%d)\n", c.at.x(), c.at.y(),
                   qRed(px), qGreen(px), qBlue(px), c.r, c.g, c.b);
      ok = false;
    }
  }
  // The layer's own widget renderer comes from the same factory.
  std::unique_ptr<QtAV::VideoRenderer> gl(QtAV::VideoRenderer::create(QtAV::VideoRendererId_OpenGLWidget));
  ok &= gl && gl->widget() && gl->opengl();
  std::printf("hostrenderer: %s\n", ok ? "the host's renderer draws its frames" : "WRONG PICTURE");
  return ok ? 0 : 1;
}
