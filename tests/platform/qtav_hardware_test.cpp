// Hardware frames: pictures reached through a surface interop, mapped on the GL thread.

#include <gtest/gtest.h>

#include <climits>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <QThread>

#include <QtAVSeam/quickrenderers.h>
#include <QtAV/SurfaceInterop.h>
#include <QtAVWidgets/OpenGLWidgetRenderer.h>

#include "qtav_testutil.h"

using namespace QtAV;
using qtavtest::describe;
using qtavtest::near;

#ifndef GL_TEXTURE_RECTANGLE
#define GL_TEXTURE_RECTANGLE 0x84F5
#endif
#ifndef GL_RED
#define GL_RED 0x1903
#endif
#ifndef GL_RG
#define GL_RG 0x8227
#endif
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_RG8
#define GL_RG8 0x822B
#endif

namespace {

struct Call {
  bool map;
  int plane;
  void* handle;
  GLuint texture;
  std::thread::id thread;
  bool contextCurrent;
};

// Fills the textures the renderer hands it from a software picture of the same format, the way a
// decoder interop fills them from a GPU surface; or, as `wholeFrame`, replaces the texture with one
// of its own holding the frame as RGBA.
class TestInterop : public QtAV::VideoSurfaceInterop {
 public:
  TestInterop(std::shared_ptr<TxVideoImageBuffer> picture, std::atomic<int>* alive)
      : picture_(std::move(picture)), alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~TestInterop() override {
    if (contextAtDeath) *contextAtDeath = QOpenGLContext::currentContext() != nullptr;
    if (own_ && QOpenGLContext::currentContext()) QOpenGLContext::currentContext()->functions()->glDeleteTextures(1, &own_);
    if (alive_) --*alive_;
  }

  void* map(SurfaceType type, const VideoFormat& fmt, void* handle, int plane) override {
    auto* tex = static_cast<GLuint*>(handle);
    record(true, plane, handle, *tex);
    if (type != GLTextureSurface || fail) return nullptr;
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    QOpenGLFunctions* f = ctx->functions();
    const bool rg = !ctx->isOpenGLES() || ctx->format().majorVersion() >= 3;
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (wholeFrame) {
      if (!own_) {
        // RGBA bytes of the BGRA picture.
        std::vector<uint8_t> rgba(size_t(picture_->width()) * picture_->height() * 4);
        const uint8_t* s = picture_->data();
        for (size_t i = 0; i < rgba.size(); i += 4) {
          rgba[i] = s[i + 2], rgba[i + 1] = s[i + 1], rgba[i + 2] = s[i], rgba[i + 3] = s[i + 3];
        }
        f->glGenTextures(1, &own_);
        f->glBindTexture(target, own_);
        f->glTexImage2D(target, 0, GL_RGBA, picture_->width(), picture_->height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        rgba.data());
      }
      *tex = own_;
    } else {
      const int w = fmt.width(picture_->width(), plane), h = fmt.height(picture_->height(), plane);
      const uint8_t* bits = picture_->data();
      for (int p = 0; p < plane; ++p) bits += fmt.bytesPerLine(picture_->width(), p) * fmt.height(picture_->height(), p);
      const GLenum format = fmt.bytesPerPixel(plane) == 2 ? (rg ? GL_RG : GL_LUMINANCE_ALPHA) : (rg ? GL_RED : GL_LUMINANCE);
      f->glBindTexture(target, *tex);
      if (oversized) {
        // As a shared surface of twice the plane's size would: the plane in its top-left corner.
        std::vector<uint8_t> junk(size_t(w) * 2 * h * 2 * 2, 0xee);
        const GLint internal = fmt.bytesPerPixel(plane) == 2 ? (rg ? GL_RG8 : GL_LUMINANCE_ALPHA) : (rg ? GL_R8 : GL_LUMINANCE);
        f->glTexImage2D(target, 0, internal, 2 * w, 2 * h, 0, format, GL_UNSIGNED_BYTE, junk.data());
      }
      f->glTexSubImage2D(target, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, bits);
    }
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glBindTexture(target, 0);
    return handle;
  }
  void unmap(void* handle) override { record(false, -1, handle, *static_cast<GLuint*>(handle)); }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  GLenum target = GL_TEXTURE_2D;
  bool wholeFrame = false;
  bool oversized = false;  // each plane's texture made twice the plane's size
  bool fail = false;
  bool* contextAtDeath = nullptr;  // set at destruction: was a GL context current?

 private:
  void record(bool map, int plane, void* handle, GLuint tex) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({map, plane, handle, tex, std::this_thread::get_id(), QOpenGLContext::currentContext() != nullptr});
  }
  std::shared_ptr<TxVideoImageBuffer> picture_;
  std::atomic<int>* alive_;
  GLuint own_ = 0;
  std::mutex mutex_;  // guards: calls_ (the render thread records, the test thread reads)
  std::vector<Call> calls_;
};

// A hardware frame: format and size of `picture`, no CPU planes, its pixels behind `interop`.
VideoFrame hardwareFrame(const std::shared_ptr<TxVideoImageBuffer>& picture, const QSharedPointer<TestInterop>& interop,
                         int format) {
  VideoFrame f(picture->width(), picture->height(), VideoFormat(format));
  f.setColorSpace(QtAV::ColorSpace_BT601);
  f.setColorRange(QtAV::ColorRange_Limited);
  f.setMetaData(QStringLiteral("surface_interop"), QVariant::fromValue(interop.staticCast<QtAV::VideoSurfaceInterop>()));
  return f;
}

int worstDifference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 3; y < a.height(); y += 6) {
    for (int x = 3; x < a.width(); x += 6) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return worst;
}

// Maps and unmaps come in pairs with the same handles, on one thread with a context current: every
// plane mapped in the order 1, 2, ..., 0, then unmapped in the same order.
void expectPairedCalls(const std::vector<Call>& calls, int planesPerDraw) {
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls.size() % size_t(2 * planesPerDraw), 0u);
  for (size_t i = 0; i < calls.size(); i += 2 * planesPerDraw) {
    for (int p = 0; p < planesPerDraw; ++p) {
      const Call& m = calls[i + p];
      const Call& u = calls[i + planesPerDraw + p];
      EXPECT_TRUE(m.map);
      EXPECT_EQ(m.plane, (p + 1) % planesPerDraw);
      EXPECT_FALSE(u.map);
      EXPECT_EQ(u.handle, m.handle);
    }
  }
  for (const Call& c : calls) {
    EXPECT_EQ(c.thread, calls.front().thread);
    EXPECT_TRUE(c.contextCurrent);
  }
}

struct WidgetFixture : ::testing::Test {
  void SetUp() override {
    w = std::make_unique<OpenGLWidgetRenderer>();
    w->resize(320, 240);
    w->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  }
  QImage show(const VideoFrame& f) {
    EXPECT_TRUE(w->receive(f));
    return w->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
  }
  bool desktop() {
    w->makeCurrent();
    const bool d = !w->context()->isOpenGLES();
    w->doneCurrent();
    return d;
  }
  std::unique_ptr<OpenGLWidgetRenderer> w;
};

TEST_F(WidgetFixture, PlaneByPlaneMapDrawsTheSoftwarePicture) {
  struct Row {
    int format;
    bool rect;
    bool oversized;
  };
  for (const Row& row : {Row{23, false, false}, Row{0, false, false}, Row{23, true, false}, Row{23, false, true}}) {
    SCOPED_TRACE("format " + std::to_string(row.format) + (row.rect ? " rect" : "") + (row.oversized ? " oversized" : ""));
    if (row.rect && !desktop()) continue;  // OpenGL ES has no rectangle textures
    if (row.oversized && !desktop()) continue;  // the sharing interops that do this are desktop-only
    auto picture = qtavtest::pattern(row.format, 320, 240, 6);
    const QImage software = show(qtavtest::frameOver(picture));
    auto interop = QSharedPointer<TestInterop>::create(picture, nullptr);
    interop->oversized = row.oversized;
    VideoFrame hw = hardwareFrame(picture, interop, row.format);
    if (row.rect) {
      interop->target = GL_TEXTURE_RECTANGLE;
      hw.setMetaData(QStringLiteral("target"), QByteArray("rect"));
    }
    const QImage hardware = show(hw);
    EXPECT_LE(worstDifference(software, hardware), 2);
    EXPECT_TRUE(near(hardware.pixel(10, 10), {255, 0, 0})) << describe(hardware.pixel(10, 10));
    // Drawn again without a new frame: mapped again, and the picture is the same. (The player
    // library maps only for a new frame and samples what is left on a redraw: an unlocked WGL
    // object, which GL may only use while locked -- WGL_NV_DX_interop, wglDXLockObjectsNV.)
    EXPECT_LE(worstDifference(software, w->grabFramebuffer().convertToFormat(QImage::Format_RGB32)), 2);
    const int planes = VideoFormat(row.format).planeCount();
    const auto calls = interop->calls();
    EXPECT_EQ(calls.size(), size_t(4 * planes));
    expectPairedCalls(calls, planes);
    EXPECT_EQ(calls.front().thread, std::this_thread::get_id());  // the widget's GL thread
  }
}

// An interop that hands back one RGBA texture for the whole picture: the frame is sampled as its
// own format says, so it must be tagged with a packed RGB format; tagged NV12 its texture is read
// as luma and chroma, and a format without planes maps nothing at all.
TEST_F(WidgetFixture, InteropTextureOfTheWholeFrameNeedsAnRgbFormat) {
  auto bgra = qtavtest::pattern(28, 320, 240, 7);
  const QImage software = show(qtavtest::frameOver(bgra));
  struct Row {
    int format;
    size_t maps;  // planes mapped (and unmapped)
    bool picture;
  };
  for (const Row& row : {Row{28, 1, true}, Row{23, 2, false}, Row{174, 0, false}}) {
    SCOPED_TRACE("format " + std::to_string(row.format));
    auto interop = QSharedPointer<TestInterop>::create(bgra, nullptr);
    interop->wholeFrame = true;
    const QImage hardware = show(hardwareFrame(bgra, interop, row.format));
    if (row.picture) {
      EXPECT_LE(worstDifference(software, hardware), 1);
    } else {
      EXPECT_GT(worstDifference(software, hardware), 40);
    }
    const auto calls = interop->calls();
    ASSERT_EQ(calls.size(), 2 * row.maps);
    if (row.maps) expectPairedCalls(calls, int(row.maps));
    if (row.maps == 1) {
      EXPECT_NE(calls[0].texture, calls[1].texture);  // unmap sees the interop's own texture
    }
    w->makeCurrent();  // the interop's texture goes with the context current
    interop.reset();
    w->receive(VideoFrame());
    w->grabFramebuffer();
  }
}

// Plane 0 with CPU bits wins: the interop is not asked. Without them every plane is mapped, and
// unmapped after the draw even when its map failed.
TEST_F(WidgetFixture, CpuPlanesWinOverTheInteropAndFailedMapsAreUnmapped) {
  auto picture = qtavtest::pattern(23, 320, 240, 8);
  const QImage software = show(qtavtest::frameOver(picture));
  // The interop would draw another picture.
  auto interop = QSharedPointer<TestInterop>::create(qtavtest::pattern(23, 320, 240, 3), nullptr);
  VideoFrame withPlanes = qtavtest::frameOver(picture);
  withPlanes.setMetaData(QStringLiteral("surface_interop"), QVariant::fromValue(interop.staticCast<QtAV::VideoSurfaceInterop>()));
  EXPECT_LE(worstDifference(software, show(withPlanes)), 2);
  EXPECT_TRUE(interop->calls().empty());

  interop->fail = true;
  show(hardwareFrame(picture, interop, 23));
  const auto calls = interop->calls();
  ASSERT_EQ(calls.size(), 4u);
  expectPairedCalls(calls, 2);
}

// Hands back a texture of its own for every plane, filled from `picture` on the first map (and on
// every map while `refill`), the way a decoder interop that owns its GL textures does.
class OwnTexturesInterop : public QtAV::VideoSurfaceInterop {
 public:
  explicit OwnTexturesInterop(std::shared_ptr<TxVideoImageBuffer> picture) : picture_(std::move(picture)) {}
  ~OwnTexturesInterop() override {
    if (QOpenGLContext::currentContext()) QOpenGLContext::currentContext()->functions()->glDeleteTextures(3, own_);
  }
  void* map(SurfaceType, const VideoFormat& fmt, void* handle, int plane) override {
    auto* tex = static_cast<GLuint*>(handle);
    given.push_back(*tex);
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    QOpenGLFunctions* f = ctx->functions();
    const bool rg = !ctx->isOpenGLES() || ctx->format().majorVersion() >= 3;
    const bool fill = !own_[plane] || refill;
    if (!own_[plane]) f->glGenTextures(1, &own_[plane]);
    if (fill) {
      const int w = fmt.width(picture_->width(), plane), h = fmt.height(picture_->height(), plane);
      const uint8_t* bits = picture_->data();
      for (int p = 0; p < plane; ++p) bits += fmt.bytesPerLine(picture_->width(), p) * fmt.height(picture_->height(), p);
      const bool two = fmt.bytesPerPixel(plane) == 2;
      const GLenum format = two ? (rg ? GL_RG : GL_LUMINANCE_ALPHA) : (rg ? GL_RED : GL_LUMINANCE);
      const GLint internal = two ? (rg ? GL_RG8 : GL_LUMINANCE_ALPHA) : (rg ? GL_R8 : GL_LUMINANCE);
      f->glBindTexture(GL_TEXTURE_2D, own_[plane]);
      f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      f->glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, GL_UNSIGNED_BYTE, bits);
      f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      f->glBindTexture(GL_TEXTURE_2D, 0);
    }
    *tex = own_[plane];
    return handle;
  }
  void unmap(void*) override {}

  GLuint own_[3] = {0, 0, 0};
  std::vector<GLuint> given;  // the texture name each map found in its handle
  bool refill = true;

 private:
  std::shared_ptr<TxVideoImageBuffer> picture_;
};

VideoFrame hardwareFrameOf(const std::shared_ptr<TxVideoImageBuffer>& picture,
                           const QSharedPointer<QtAV::VideoSurfaceInterop>& interop, int format) {
  VideoFrame f(picture->width(), picture->height(), VideoFormat(format));
  f.setColorSpace(QtAV::ColorSpace_BT601);
  f.setColorRange(QtAV::ColorRange_Limited);
  f.setMetaData(QStringLiteral("surface_interop"), QVariant::fromValue(interop));
  return f;
}

// An interop's own texture is adopted as the plane's texture, as the player library does: ours is
// deleted and the interop is handed its own name from then on. A CPU frame of the same format that
// follows is uploaded into textures of our own, never into the interop's.
TEST_F(WidgetFixture, InteropsOwnTextureIsAdoptedAndCpuFramesAfterItDrawRight) {
  auto cpuPicture = qtavtest::pattern(23, 320, 240, 6);
  auto hwPicture = qtavtest::pattern(23, 320, 240, 3);
  const QImage cpuLook = show(qtavtest::frameOver(cpuPicture));
  const QImage hwLook = show(qtavtest::frameOver(hwPicture));
  ASSERT_GT(worstDifference(cpuLook, hwLook), 40);

  auto interop = QSharedPointer<OwnTexturesInterop>::create(hwPicture);
  EXPECT_LE(worstDifference(hwLook, show(hardwareFrameOf(hwPicture, interop, 23))), 2);
  EXPECT_LE(worstDifference(hwLook, show(hardwareFrameOf(hwPicture, interop, 23))), 2);
  // Map order 1, 0: the first two maps got our textures, the next two the interop's own.
  ASSERT_EQ(interop->given.size(), 4u);
  EXPECT_EQ(interop->given[2], interop->own_[1]);
  EXPECT_EQ(interop->given[3], interop->own_[0]);
  w->makeCurrent();
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(interop->given[i], interop->own_[1 - i]);
    EXPECT_FALSE(w->context()->functions()->glIsTexture(interop->given[i])) << "ours is deleted";
  }
  w->doneCurrent();

  // The road changes to CPU frames of the same format, and back.
  EXPECT_LE(worstDifference(cpuLook, show(qtavtest::frameOver(cpuPicture))), 2);
  interop->refill = false;  // what its textures still hold
  EXPECT_LE(worstDifference(hwLook, show(hardwareFrameOf(hwPicture, interop, 23))), 2);
  EXPECT_LE(worstDifference(cpuLook, show(qtavtest::frameOver(cpuPicture))), 2);
  w->makeCurrent();  // the interop's textures go with the context current
  interop.reset();
  w->receive(VideoFrame());
  w->grabFramebuffer();
  w->doneCurrent();
  // With the interop gone its names are no textures: the next hardware frame gets textures of ours.
  auto next = QSharedPointer<TestInterop>::create(hwPicture, nullptr);
  EXPECT_LE(worstDifference(hwLook, show(hardwareFrame(hwPicture, next, 23))), 2);
}

// An interop may re-specify the texture it is given (a WGL registration shares the decoder's
// surface into it, of the surface's size); CPU frames of the same format after it still draw right.
TEST_F(WidgetFixture, CpuFramesAfterAnInteropReshapedOurTexturesDrawRight) {
  if (!desktop()) GTEST_SKIP() << "the sharing interops that reshape textures are desktop-only";
  auto cpuPicture = qtavtest::pattern(23, 320, 240, 6);
  auto hwPicture = qtavtest::pattern(23, 320, 240, 3);
  const QImage cpuLook = show(qtavtest::frameOver(cpuPicture));
  const QImage hwLook = show(qtavtest::frameOver(hwPicture));
  auto interop = QSharedPointer<TestInterop>::create(hwPicture, nullptr);
  interop->oversized = true;
  EXPECT_LE(worstDifference(hwLook, show(hardwareFrame(hwPicture, interop, 23))), 2);
  EXPECT_LE(worstDifference(cpuLook, show(qtavtest::frameOver(cpuPicture))), 2);
  EXPECT_LE(worstDifference(hwLook, show(hardwareFrame(hwPicture, interop, 23))), 2);
  EXPECT_LE(worstDifference(cpuLook, show(qtavtest::frameOver(cpuPicture))), 2);
}

TEST_F(WidgetFixture, ShownSurfaceLivesUntilTheNextFrameIsDrawn) {
  std::atomic<int> alive{0};
  auto picture = qtavtest::pattern(23, 320, 240);
  auto interop = QSharedPointer<TestInterop>::create(picture, &alive);
  show(hardwareFrame(picture, interop, 23));
  interop.reset();
  EXPECT_EQ(alive.load(), 1);  // on screen
  w->receive(qtavtest::frameOver(qtavtest::solid(0, 64, 64, {0, 255, 0})));
  EXPECT_EQ(alive.load(), 1);  // replaced, but the replacement isn't drawn yet
  w->grabFramebuffer();
  EXPECT_EQ(alive.load(), 0);
  // A frame received but never drawn dies as soon as a newer one replaces it.
  auto second = QSharedPointer<TestInterop>::create(picture, &alive);
  w->receive(hardwareFrame(picture, second, 23));
  second.reset();
  EXPECT_EQ(alive.load(), 1);
  w->receive(VideoFrame());
  EXPECT_EQ(alive.load(), 0);
}

TEST_F(WidgetFixture, SurfaceOnScreenIsReleasedWithTheContextCurrent) {
  std::atomic<int> alive{0};
  bool contextAtDeath = false;
  auto picture = qtavtest::pattern(23, 320, 240);
  auto interop = QSharedPointer<TestInterop>::create(picture, &alive);
  interop->contextAtDeath = &contextAtDeath;
  show(hardwareFrame(picture, interop, 23));
  interop.reset();
  ASSERT_EQ(alive.load(), 1);
  w.reset();  // the widget dies with the frame on screen
  EXPECT_EQ(alive.load(), 0);
  EXPECT_TRUE(contextAtDeath);
}

// A hardware frame of a size no texture can have (a bad descriptor) draws nothing and maps
// nothing; the next real frame draws as usual. Mesa's rasteriser overran its stack for the widest.
TEST_F(WidgetFixture, FrameLargerThanAnyTextureDrawsNothing) {
  auto picture = qtavtest::pattern(23, 320, 240, 6);
  const QImage before = show(qtavtest::frameOver(picture));
  for (const QSize size : {QSize(INT_MAX, 16), QSize(16, 65536 * 4), QSize(1 << 20, 1 << 20)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    auto interop = QSharedPointer<TestInterop>::create(picture, nullptr);
    VideoFrame hw(size.width(), size.height(), VideoFormat(23));
    hw.setMetaData(QStringLiteral("surface_interop"), QVariant::fromValue(interop.staticCast<QtAV::VideoSurfaceInterop>()));
    show(hw);
    EXPECT_TRUE(interop->calls().empty());
  }
  EXPECT_LE(worstDifference(before, show(qtavtest::frameOver(picture))), 2);
}

TEST(QtAVQuickHardware, MappedOnTheRenderThreadInPairs) {
  registerQuickTypes();
  QQmlEngine engine;
  QQmlComponent c(&engine);
  c.setData(
      "import QtQuick 2.15\nimport QtQuick.Window 2.15\nimport QtAV 1.5\n"
      "Window { width: 320; height: 240; visible: true\n"
      "  VideoOutput2 { objectName: \"video\"; anchors.fill: parent; fillMode: 0 } }\n",
      QUrl());
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(c.create()));
  ASSERT_TRUE(window) << qPrintable(c.errorString());
  auto* item = window->findChild<QuickVideoRenderer*>(QStringLiteral("video"));
  ASSERT_TRUE(item);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  auto picture = qtavtest::pattern(23, 320, 240, 9);
  item->receive(qtavtest::frameOver(picture));
  const QImage software = window->grabWindow().convertToFormat(QImage::Format_RGB32);
  std::atomic<int> alive{0};
  auto interop = QSharedPointer<TestInterop>::create(picture, &alive);
  item->receive(hardwareFrame(picture, interop, 23));
  const QImage hardware = window->grabWindow().convertToFormat(QImage::Format_RGB32);
  EXPECT_LE(worstDifference(software, hardware), 2);
  expectPairedCalls(interop->calls(), 2);
  interop.reset();
  window.reset();  // the scene goes, and with it the frame on screen
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
