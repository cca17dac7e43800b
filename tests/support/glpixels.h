#pragma once
// Drawing-test helpers: a current offscreen GL context of the run's kind, read-back of a texture,
// and colour checks with a tolerance that fits YUV rounding.

#include <gtest/gtest.h>

#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <ostrel/testpattern.h>

namespace ovktest {

// Per channel, after limited-range YUV conversion and chroma subsampling.
constexpr int kYuvTolerance = 12;

// A context of the default surface format (OpenGL ES under OVK_TEST_GLES=1), made current on an
// offscreen surface for the lifetime of the object. valid() is false when none could be made.
class OffscreenGL {
 public:
  explicit OffscreenGL(const QSurfaceFormat& format = QSurfaceFormat::defaultFormat()) {
    surface_.setFormat(format);
    surface_.create();
    context_.setFormat(format);
    if (!context_.create()) return;
    valid_ = context_.makeCurrent(&surface_);
  }
  ~OffscreenGL() {
    if (valid_) context_.doneCurrent();
  }
  bool valid() const { return valid_; }
  QOpenGLContext& context() { return context_; }
  // Makes the context current again (after a test let it go).
  bool makeCurrent() { return context_.makeCurrent(&surface_); }

 private:
  QOffscreenSurface surface_;
  QOpenGLContext context_;
  bool valid_ = false;
};

// RGBA of texture `texture` (w x h, its row 0 first), read through a framebuffer of its own; all
// zero when the texture cannot be attached. The caller's framebuffer binding is kept.
inline std::vector<uint8_t> readTextureRgba(QOpenGLFunctions* f, GLuint texture, int w, int h) {
  GLint previous = 0;
  f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  GLuint fbo = 0;
  f->glGenFramebuffers(1, &fbo);
  f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<uint8_t> px(size_t(w) * h * 4, 0);
  if (f->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
    f->glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
  f->glDeleteFramebuffers(1, &fbo);
  return px;
}

inline ::testing::AssertionResult pixelNear(const QImage& img, int x, int y, ostrel::Rgb want,
                                            int tolerance = kYuvTolerance) {
  if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) {
    return ::testing::AssertionFailure() << "(" << x << "," << y << ") outside " << img.width() << "x"
                                         << img.height();
  }
  const QRgb got = img.pixel(x, y);
  if (std::abs(qRed(got) - want.r) <= tolerance && std::abs(qGreen(got) - want.g) <= tolerance &&
      std::abs(qBlue(got) - want.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is (" << qRed(got) << ","
                                       << qGreen(got) << "," << qBlue(got) << "), want ("
                                       << int(want.r) << "," << int(want.g) << "," << int(want.b)
                                       << ") +-" << tolerance;
}

// The test pattern of `uid` with nothing over its flat regions (no uid digits, moving square or
// colour bars), so that probes see the stream's own colours.
inline ostrel::TestPattern plainPattern(int64_t uid) {
  ostrel::TestPattern p;
  p.uid = uid;
  p.drawUid = false;
  p.drawMovingSquare = false;
  p.drawBars = false;
  return p;
}

// Where the test pattern's checkable regions land when a w x h pattern is stretched over `area`.
struct PatternProbe {
  const char* name;
  int x, y;
  ostrel::Rgb colour;
};
inline std::vector<PatternProbe> patternProbes(int w, int h, int64_t uid, const QRect& area) {
  const int m = ostrel::testPatternMarkerSize(w, h);
  auto at = [&](double px, double py, const char* name, ostrel::Rgb c) {
    return PatternProbe{name, area.x() + int(px / w * area.width()), area.y() + int(py / h * area.height()),
                        c};
  };
  return {
      at(m / 2.0, m / 2.0, "top-left marker", ostrel::kMarkerTopLeft),
      at(w - m / 2.0, m / 2.0, "top-right marker", ostrel::kMarkerTopRight),
      at(m / 2.0, h - m / 2.0, "bottom-left marker", ostrel::kMarkerBottomLeft),
      at(w - m / 2.0, h - m / 2.0, "bottom-right background", ostrel::testPatternColor(uid)),
      at(w / 2.0, h / 2.0, "centre", ostrel::testPatternColor(uid)),
  };
}

inline void expectPattern(const QImage& img, int w, int h, int64_t uid, const QRect& area) {
  for (const PatternProbe& p : patternProbes(w, h, uid, area)) {
    EXPECT_TRUE(pixelNear(img, p.x, p.y, p.colour)) << p.name;
  }
}

}  // namespace ovktest
