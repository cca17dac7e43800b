/*
 * Draws frames with OpenGLVideoRenderer into offscreen framebuffers and judges the result by the
 * pixels read back and the log lines captured meanwhile. A test hands a buffer to SetFrame, then
 * renderPass or renderTiles sets item size, matrix and opacity, calls Render and returns the
 * target as a QImage for comparison with the pattern or computed colours. The target is cleared to
 * white first, so a pixel outside the item shows whether a pass strayed. The passes work on the
 * thread's current GL context, which has to exist before a target is made and outlive the
 * renderers. The probe tests at the top do without a context and check version parsing, shader
 * headers and the silent no-context path.
 */
#include <gtest/gtest.h>

#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <vector>

#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include "glcontextkind.h"
#include "glpixels.h"
#include "logcapture.h"
#include "openglvideorenderer.h"

using ovktest::pixelNear;
using ovktest::plainPattern;

namespace {

// The same white as the clear colour of the targets, so an untouched pixel can be compared with
// tolerance 0.
const ostrel::Rgb kWhite{255, 255, 255};
const ostrel::Rgb kBlack{0, 0, 0};

// Draws one pass of `r` for an item at `item` inside a white target of `target` pixels, with the
// projection the scene graph would use (item pixels, y down).
QImage renderPass(OpenGLVideoRenderer& r, QSize target, QRect item, float opacity = 1.0f) {
  QOpenGLFramebufferObject fbo(target);
  fbo.bind();
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  f->glViewport(0, 0, target.width(), target.height());
  f->glClearColor(1, 1, 1, 1);
  f->glClear(GL_COLOR_BUFFER_BIT);
  QMatrix4x4 projection;
  // Bottom is the height and top is 0, which turns y downwards: in a target 96 high, y = 0 maps to
  // +1 and y = 96 to -1. toImage() flips GL's bottom-up rows, so a point at (30, 40) in target
  // pixels is also found at (30, 40) in the image.
  projection.ortho(0, target.width(), target.height(), 0, -1, 1);
  QMatrix4x4 modelView;
  modelView.translate(item.x(), item.y());
  // The renderer is told the item's size, while glViewport above covers the whole target. The
  // item's position reaches it through the matrix alone.
  r.SetViewportSize(item.width(), item.height());
  // Order matters: a vertex in item pixels is first moved to the item's place, then projected. The
  // other way round the offset would be applied in clip space, where the whole target is just 2
  // units wide.
  r.SetMatrix(projection * modelView);
  r.SetOpacity(opacity);
  r.Render();
  QImage img = fbo.toImage();
  fbo.release();
  return img;
}

// One target of `target` pixels, white, into which each renderer draws its item in turn, as the
// tiles of one window do.
struct Tile {
  // Not owned: the caller keeps the renderer alive until renderTiles returns.
  OpenGLVideoRenderer* renderer;
  QRect item;
  float opacity;
};
// Clears once, before the loop, so the tiles add up in one picture, and a later tile would draw
// over an earlier one where their items overlap.
QImage renderTiles(const std::vector<Tile>& tiles, QSize target) {
  QOpenGLFramebufferObject fbo(target);
  fbo.bind();
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  f->glViewport(0, 0, target.width(), target.height());
  f->glClearColor(1, 1, 1, 1);
  f->glClear(GL_COLOR_BUFFER_BIT);
  QMatrix4x4 projection;
  projection.ortho(0, target.width(), target.height(), 0, -1, 1);
  for (const Tile& t : tiles) {
    QMatrix4x4 modelView;
    modelView.translate(t.item.x(), t.item.y());
    // Size, matrix and opacity are set directly before this renderer's own Render, so the tiles'
    // draws interleave as they would in a window. A value left in GL by the previous tile must not
    // leak into this one.
    t.renderer->SetViewportSize(t.item.width(), t.item.height());
    t.renderer->SetMatrix(projection * modelView);
    t.renderer->SetOpacity(t.opacity);
    t.renderer->Render();
  }
  QImage img = fbo.toImage();
  fbo.release();
  return img;
}

// Counts captured lines by a piece of their text, whatever their level, so the marker must stay in
// step with the wording of the renderer's GL error lines. A line counts once even if it holds the
// marker twice.
int glErrorLines(const ovktest::LogCapture& capture) {
  int n = 0;
  for (const auto& line : capture.lines()) {
    if (line.text.find(", info: [") != std::string::npos) ++n;
  }
  return n;
}

// Owns the context for one test. GoogleTest builds a new fixture per test and destroys it after
// the body has returned, so renderers declared in a body are gone before the context is.
class OpenGLVideoRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the body from running, which is why the bodies can use
    // QOpenGLContext::currentContext() without a null check.
    if (!gl_.valid()) GTEST_SKIP() << "no GL context";
  }
  ovktest::OffscreenGL gl_;
};

}  // namespace

TEST(OpenGLVideoRendererProbe, ParsesVersionsFromContextStrings) {
  struct Case {
    bool es;
    const char* version;
    const char* glsl;
    // When false, both numbers are expected to be 0 as well, so a refused string leaves no
    // half-parsed version behind.
    bool ok;
    int glVersion, glslVersion;
  };
  // Versions are major * 100 + minor * 10, so "3.2" gives 320. The GLSL number is the one to write
  // in a shader, not the one reported: ES 3.20 gives 300, and desktop 4.50 and 4.60 give 440,
  // while 3.30 stays 330. For GL 2.1 an unreadable or null GLSL string still gives 120, but a GL
  // version without a minor part, such as "4", is refused.
  const Case cases[] = {
      {true, "OpenGL ES 3.0 Mesa 22.3.6", "OpenGL ES GLSL ES 3.00", true, 300, 300},
      {true, "OpenGL ES 3.2 Mesa 22.3.6", "OpenGL ES GLSL ES 3.20", true, 320, 300},
      {true, "OpenGL ES 2.0 (ANGLE 2.1.0)", "OpenGL ES GLSL ES 1.00", true, 200, 100},
      {true, "OpenGL ES 1.1", "", false, 0, 0},
      {true, "OpenGL ES garbage", "", false, 0, 0},
      {false, "4.6.0 NVIDIA 535.0", "4.60 NVIDIA", true, 460, 440},
      {false, "4.5 (Compatibility Profile) Mesa 22.3.6", "4.50", true, 450, 440},
      {false, "3.3 (Core Profile) Mesa", "3.30", true, 330, 330},
      {false, "2.1 Mesa 22.3.6", "1.20", true, 210, 120},
      {false, "2.1 Mesa 22.3.6", "unreadable", true, 210, 120},
      {false, "2.1 Mesa 22.3.6", nullptr, true, 210, 120},
      {false, "4", "4.50", false, 0, 0},
      {false, nullptr, "4.50", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(null)");
    OpenGLVideoRenderer::ContextVersions v;
    EXPECT_EQ(OpenGLVideoRenderer::ParseContextVersions(c.es, c.version, c.glsl, v), c.ok);
    EXPECT_EQ(v.glVersion, c.glVersion);
    EXPECT_EQ(v.glslVersion, c.glslVersion);
  }
}

TEST(OpenGLVideoRendererProbe, BuildsShaderHeaderForContextKind) {
  // GLSL ES fragment shaders have no default float precision, and highp is optional there in ES
  // 2.0, hence the #ifdef. The text follows the #version line because GLSL ES 3.00 wants that line
  // first. Desktop headers carry the version alone.
  const QString esPrecision =
      "\n#ifdef GL_FRAGMENT_PRECISION_HIGH\nprecision highp float;\n#else\nprecision mediump float;\n"
      "#endif\n\nprecision mediump sampler2D;\n\n";
  struct Case {
    bool es;
    int glsl;
    QString header;
  };
  const Case cases[] = {
      {true, 300, "#version 300 es\n" + esPrecision},
      {true, 100, "#version 100\n" + esPrecision},
      {false, 440, "#version 440\n"},
      {false, 120, "#version 120\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glsl);
    EXPECT_EQ(OpenGLVideoRenderer::BuildShaderHeader(c.es, c.glsl), c.header);
  }
}

TEST(OpenGLVideoRendererProbe, WithoutContextProbeFailsAndPassesDrawNothing) {
  ovktest::LogCapture capture;
  // A plain TEST without the fixture, so no context is made here. The renderer must cope with that
  // from construction through SetFrame and Render.
  OpenGLVideoRenderer r;
  EXPECT_EQ(r.GLVersion(), 0);
  EXPECT_EQ(r.GLSLVersion(), 0);
  r.SetViewportSize(100, 100);
  r.SetFrame(0, false, ostrel::makeTestPatternBuffer(0, 64, 48, {}));
  r.Render();  // must not touch GL
  // The pass must neither count as initialisation nor log anything, so a renderer used too early
  // stays quiet.
  EXPECT_FALSE(r.IsInitialized());
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(OpenGLVideoRendererTest, ProbesLiveContextAndDumpsIt) {
  // Opened before the renderer exists, and at INFO, because the lines counted below are info lines
  // logged by its probe.
  ovktest::LogCapture capture(LOG_LEVEL_INFO);
  OpenGLVideoRenderer r;
  const bool es = QOpenGLContext::currentContext()->isOpenGLES();
  EXPECT_EQ(r.IsES(), es);
  // The floors are ES 2.0 and desktop 2.1 in the major * 100 + minor * 10 form.
  EXPECT_GE(r.GLVersion(), es ? 200 : 210);
  EXPECT_GE(r.GLSLVersion(), 100);
  for (const char* prefix : {"openGLModuleType: ", "isOpenGLES: ", "hasGLSL: 1", "OpenGL version: ",
                             "colorspace: ", "context extensions: ", "GL_VERSION: ", "GL_VENDOR: ",
                             "GL_RENDERER: ", "GL_SHADING_LANGUAGE_VERSION: ", "GL_EXTENSIONS: "}) {
    // Exactly one: the getters called above must not repeat the dump.
    EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, prefix), 1) << prefix << "\n" << capture.dump();
  }
  // EGL is asked only on OpenGL ES. Without an EGL library in the process the loader fails; with
  // one but Qt on GLX there is no current EGL display, which is said at INFO; with Qt on EGL the EGL
  // lines follow.
  void* eglInProcess = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does not
  // change the condition being tested. A successful call still adds a reference, which is given
  // back here.
  if (eglInProcess) dlclose(eglInProcess);
  const bool onEgl = ovktest::onEgl();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, "initialize egl failed - this: "),
            es && !eglInProcess ? 1 : 0) << capture.dump();
  // No current EGL display under GLX is no failure (eglGetError says EGL_SUCCESS): no ERROR.
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, "eglGetCurrentDisplay failed - error: "), 0) << capture.dump();
  // On desktop GL this count and the other EGL counts are 0, since each condition includes es.
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "no current EGL display: "), es && eglInProcess && !onEgl ? 1 : 0)
      << capture.dump();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "EGL_VERSION: "), es && onEgl ? 1 : 0) << capture.dump();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "EGL_CLIENT_APIS: "), es && onEgl ? 1 : 0);
}

TEST_F(OpenGLVideoRendererTest, FillsTheItemWithTheFrameInEveryFormat) {
  struct Case {
    int format, w, h;
    QSize target;
    QRect item;
  };
  const Case cases[] = {
      {0, 64, 48, {128, 96}, {0, 0, 128, 96}},
      {23, 64, 48, {128, 96}, {0, 0, 128, 96}},
      {28, 64, 48, {128, 96}, {0, 0, 128, 96}},
      {0, 1280, 720, {400, 400}, {0, 0, 400, 400}},  // stretched, not fitted
      {23, 640, 360, {200, 200}, {30, 40, 120, 100}},
      {0, 641, 481, {160, 120}, {0, 0, 160, 120}},    // odd size: byte-aligned rows, wider chroma rows
      {23, 641, 481, {160, 120}, {0, 0, 160, 120}},
      {28, 33, 17, {99, 51}, {0, 0, 99, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " " << c.w << "x" << c.h);
    ovktest::LogCapture capture;
    // A new renderer for each case, so no texture or program from the previous format can help or
    // hide a mistake.
    OpenGLVideoRenderer r;
    const ostrel::TestPattern pattern = plainPattern(3);
    r.SetFrame(0, false, ostrel::makeTestPatternBuffer(c.format, c.w, c.h, pattern));
    const QImage img = renderPass(r, c.target, c.item);
    // The source size and the item are passed separately because the picture is scaled: 1280x720
    // has to fill a square of 400x400 edge to edge.
    ovktest::expectPattern(img, c.w, c.h, pattern.uid, c.item);
    // The item's own corner pixels are picture, the pixels just outside it are untouched.
    EXPECT_TRUE(pixelNear(img, c.item.left(), c.item.top(), ostrel::kMarkerTopLeft));
    EXPECT_TRUE(pixelNear(img, c.item.right(), c.item.top(), ostrel::kMarkerTopRight));
    // The outside checks need room beside the item. Of these cases only the item at (30, 40) has
    // it: its left neighbour is x = 29, and its bottom() is 40 + 100 - 1 = 139, so row 140 must
    // still be white.
    if (c.item.left() > 0) {
      EXPECT_TRUE(pixelNear(img, c.item.left() - 1, c.item.top(), kWhite, 0));
    }
    if (c.item.bottom() + 1 < c.target.height()) {
      EXPECT_TRUE(pixelNear(img, c.item.left(), c.item.bottom() + 1, kWhite, 0));
    }
    EXPECT_EQ(glErrorLines(capture), 0) << capture.dump();
  }
}

TEST_F(OpenGLVideoRendererTest, IgnoresRotationAndMirroring) {
  OpenGLVideoRenderer r;
  const ostrel::TestPattern pattern = plainPattern(5);
  // Rotation 90 and mirroring are passed in, yet the expected picture is the upright one. If
  // either were applied, the pattern would no longer match.
  r.SetFrame(90, true, ostrel::makeTestPatternBuffer(0, 64, 48, pattern));
  ovktest::expectPattern(renderPass(r, {128, 96}, {0, 0, 128, 96}), 64, 48, pattern.uid,
                         {0, 0, 128, 96});
}

TEST_F(OpenGLVideoRendererTest, FollowsFormatAndSizeChangesAcrossPasses) {
  ovktest::LogCapture capture;
  OpenGLVideoRenderer r;
  // Frames of one size and format follow each other too: those land in the storage made once.
  const int formats[] = {0, 0, 28, 28, 23, 23, 0, 0};
  // With the formats above, the steps cover a repeat (1, 3, 5), a format change alone (2, 6), a
  // size change alone (7) and both at once (4). Heights are three quarters of the widths: 64 gives
  // 48, 96 gives 72, 48 gives 36.
  const int widths[] = {64, 64, 64, 64, 96, 96, 96, 48};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // A different pattern number in each pass, so a picture left over from the pass before does
    // not match, even where format and size are the same.
    const ostrel::TestPattern pattern = plainPattern(i);
    const int h = widths[i] * 3 / 4;
    r.SetFrame(0, false, ostrel::makeTestPatternBuffer(formats[i], widths[i], h, pattern));
    ovktest::expectPattern(renderPass(r, {128, 96}, {0, 0, 128, 96}), widths[i], h, pattern.uid,
                           {0, 0, 128, 96});
  }
  EXPECT_EQ(glErrorLines(capture), 0) << capture.dump();
}

TEST_F(OpenGLVideoRendererTest, HonoursPlaneStridesOfHardwareFrames) {
  // A frame whose CPU planes have padded rows (as decoders and read-backs deliver them).
  const int w = 64, h = 48, pad = 40;
  auto tight = ostrel::makeTestPatternBuffer(23, w, h, plainPattern(0));
  // Each row takes 64 + 40 = 104 bytes, so luma row 1 starts at byte 104 instead of 64. The
  // interleaved chroma plane has half the rows but the same row length. An upload that took rows
  // as tightly packed would read padding as picture and shear the image.
  std::vector<uint8_t> y(size_t(w + pad) * h), uv(size_t(w + pad) * (h / 2));
  for (int row = 0; row < h; ++row) std::memcpy(&y[size_t(row) * (w + pad)], tight->planeData(0) + row * w, w);
  for (int row = 0; row < h / 2; ++row) {
    std::memcpy(&uv[size_t(row) * (w + pad)], tight->planeData(1) + row * w, w);
  }
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = w;
  desc.height = h;
  desc.hwFormat = 174;
  desc.swFormat = 23;
  // Raw pointers into the two vectors. They are declared before the frame and the renderer, so
  // they are destroyed after both.
  desc.planes[0] = y.data();
  desc.planes[1] = uv.data();
  desc.strides[0] = desc.strides[1] = w + pad;
  auto frame = std::make_shared<TxHardwareVideoImageBuffer>(desc);
  // Checks the premise first: unless the frame reports the padded stride, the picture below would
  // prove nothing about strides.
  ASSERT_EQ(frame->planeStride(0), w + pad);
  OpenGLVideoRenderer r;
  r.SetFrame(0, false, frame);
  ovktest::expectPattern(renderPass(r, {128, 96}, {0, 0, 128, 96}), w, h, 0, {0, 0, 128, 96});
}

TEST_F(OpenGLVideoRendererTest, ShortBufferIsRefusedNotRead) {
  const int w = 64, h = 48;
  // Format 0 at this size needs 3072 luma bytes plus two chroma planes of 32 * 24 = 768, 4608 in
  // all, and the buffer has 3072. Uploading the chroma planes would read past its end.
  std::vector<uint8_t> bytes(size_t(w) * h);  // luma only: chroma planes are missing
  auto frame = TxWrappedVideoBuffer::wrap(0, w, h, bytes.data(), int(bytes.size()), nullptr);
  ovktest::LogCapture capture;
  OpenGLVideoRenderer r;
  r.SetFrame(0, false, frame);
  renderPass(r, {128, 96}, {0, 0, 128, 96});
  // One pass gives one error line, so a bad frame is reported and not passed over in silence.
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, "frame without readable planes - this: "), 1)
      << capture.dump();
}

TEST_F(OpenGLVideoRendererTest, WithoutFrameOrViewportPaintsOnlyTheItemBlack) {
  struct Case {
    const char* name;
    bool withFrame;
    QRect item;
  };
  // The limit is on the item's area: 8 * 8 = 64 pixels is still too small to get a picture, and so
  // is 7 * 9 = 63. Both cases do have a frame, so the black comes from the size.
  const Case cases[] = {
      {"no frame", false, {20, 10, 60, 40}},
      {"viewport of 64 pixels", true, {20, 10, 8, 8}},
      {"viewport of 63 pixels", true, {20, 10, 7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovktest::LogCapture capture;
    OpenGLVideoRenderer r;
    if (c.withFrame) r.SetFrame(0, false, ostrel::makeTestPatternBuffer(0, 64, 48, {}));
    const QImage img = renderPass(r, {100, 60}, c.item);
    EXPECT_TRUE(pixelNear(img, c.item.center().x(), c.item.center().y(), kBlack, 0));
    EXPECT_TRUE(pixelNear(img, c.item.left(), c.item.top(), kBlack, 0));
    EXPECT_TRUE(pixelNear(img, c.item.right(), c.item.bottom(), kBlack, 0));
    EXPECT_TRUE(pixelNear(img, c.item.left() - 1, c.item.top(), kWhite, 0));
    EXPECT_TRUE(pixelNear(img, c.item.right() + 1, c.item.bottom(), kWhite, 0));
    // A pixel far from the item. Painting black with a clear of the whole target would pass the
    // checks inside the item and fail here.
    EXPECT_TRUE(pixelNear(img, 2, 2, kWhite, 0));
    EXPECT_EQ(glErrorLines(capture), 0) << capture.dump();
  }
}

TEST_F(OpenGLVideoRendererTest, OpacityScalesTheColour) {
  OpenGLVideoRenderer r;
  auto frame = TxSoftwareVideoBuffer::create(28, 16, 16);
  ostrel::fillSolid(*frame, {200, 100, 40});
  r.SetFrame(0, false, frame);
  // The colour is scaled, not mixed with the background: 200, 100, 40 times 0.5 is 100, 50, 20.
  // Blended over the white target, red would come to about 227. The tolerance of 3 leaves room for
  // rounding in the colour conversion.
  EXPECT_TRUE(pixelNear(renderPass(r, {64, 64}, {0, 0, 64, 64}, 0.5f), 32, 32, {100, 50, 20}, 3));
}

// The conversion is part of the program: a frame with another description gets its own, and the
// scene graph's blending (on, as Qt Quick leaves it) is back on after an opaque pass.
TEST_F(OpenGLVideoRendererTest, EachFramesDescriptionConvertsItAcrossPasses) {
  ovktest::LogCapture capture;
  OpenGLVideoRenderer r;
  const uint8_t yuv[3] = {180, 90, 200};
  // The order matters: the second and third entries are equal, so a description also repeats
  // without a change, and the last returns to the first after others were used.
  const TxColorDescription descriptions[] = {
      {TxColorMatrix::BT601, TxColorRange::Limited}, {TxColorMatrix::BT709, TxColorRange::Full},
      {TxColorMatrix::BT709, TxColorRange::Full},    {TxColorMatrix::Unspecified, TxColorRange::Unspecified},
      {TxColorMatrix::BT601, TxColorRange::Limited},
  };
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  for (const TxColorDescription& d : descriptions) {
    SCOPED_TRACE(testing::Message() << "matrix " << int(d.matrix) << " range " << int(d.range));
    auto frame = TxSoftwareVideoBuffer::create(0, 16, 16);
    // Flat planes, so neither scaling nor the place sampled affects the result and just the
    // conversion is measured. At 16x16, each of the two chroma planes is 8x8.
    std::memset(frame->planeData(0), yuv[0], 16 * 16);
    std::memset(frame->planeData(1), yuv[1], 8 * 8);
    std::memset(frame->planeData(2), yuv[2], 8 * 8);
    frame->setColorDescription(d);
    r.SetFrame(0, false, frame);
    const ovkcolor::YuvToRgb c = d.nativeCoefficients();
    int expected[3];
    for (int row = 0; row < 3; ++row) {
      // The same sum the picture must show: the offset plus the matrix row times the samples in
      // 0..1. It can leave the range. For full-range BT.709, red is about 180 + 1.5748 * (200 -
      // 128) = 293, so it is held to 255, as the framebuffer does.
      float v = c.offset[row];
      for (int col = 0; col < 3; ++col) v += c.m[row][col] * float(yuv[col]) / 255.0f;
      expected[row] = qBound(0, int(std::lround(v * 255.0f)), 255);
    }
    // Blending with premultiplied alpha is on before the pass. At opacity 1 it would not alter the
    // colour, so the glIsEnabled check after the pass is what shows that the state was put back.
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    const QImage img = renderPass(r, {32, 32}, {0, 0, 32, 32});
    EXPECT_TRUE(f->glIsEnabled(GL_BLEND));
    // Turned off again so that each round starts from the same state.
    f->glDisable(GL_BLEND);
    EXPECT_TRUE(pixelNear(img, 16, 16, {uint8_t(expected[0]), uint8_t(expected[1]), uint8_t(expected[2])}, 2))
        << expected[0] << "," << expected[1] << "," << expected[2];
  }
  EXPECT_EQ(glErrorLines(capture), 0) << capture.dump();
}

TEST_F(OpenGLVideoRendererTest, UninitializeReleasesEverythingAndNextPassRebuilds) {
  OpenGLVideoRenderer r;
  const ostrel::TestPattern pattern = plainPattern(2);
  r.SetFrame(0, false, ostrel::makeTestPatternBuffer(0, 64, 48, pattern));
  renderPass(r, {128, 96}, {0, 0, 128, 96});
  EXPECT_TRUE(r.IsInitialized());
  // SetFrame is not called again after this, so the renderer has to keep its frame while giving up
  // its GL objects.
  r.Uninitialize();
  EXPECT_FALSE(r.IsInitialized());
  // Same frame object, same size and format: nothing is dirty, yet the textures must come back.
  ovktest::expectPattern(renderPass(r, {128, 96}, {0, 0, 128, 96}), 64, 48, pattern.uid,
                         {0, 0, 128, 96});
}

// The quad's corners are kept between passes: an item that changes size must still be filled
// exactly, and nothing outside it touched, at every size it passes through.
TEST_F(OpenGLVideoRendererTest, FollowsTheItemAcrossSizeChanges) {
  ovktest::LogCapture capture;
  OpenGLVideoRenderer r;
  const ostrel::TestPattern pattern = plainPattern(3);
  r.SetFrame(0, false, ostrel::makeTestPatternBuffer(0, 64, 48, pattern));
  // Full, smaller, the same again, larger at another place, then full once more. The repeat covers
  // a pass whose corners need no change, and the last one the way back to an earlier size.
  const QRect items[] = {{0, 0, 128, 96}, {16, 8, 64, 48}, {16, 8, 64, 48}, {4, 4, 120, 60}, {0, 0, 128, 96}};
  for (const QRect& item : items) {
    SCOPED_TRACE(QString("%1x%2").arg(item.width()).arg(item.height()).toStdString());
    const QImage img = renderPass(r, {128, 96}, item);
    ovktest::expectPattern(img, 64, 48, pattern.uid, item);
    if (item.left() > 0) {
      EXPECT_TRUE(pixelNear(img, item.left() - 1, item.center().y(), kWhite, 0));
    }
    // 95 is the last row of the target. The item at (16, 8) ends at row 55, so row 56 is checked,
    // while a full-size item has no row below it.
    if (item.bottom() < 95) {
      EXPECT_TRUE(pixelNear(img, item.center().x(), item.bottom() + 1, kWhite, 0));
    }
  }
  EXPECT_EQ(glErrorLines(capture), 0) << capture.dump();
}

// The renderers of one context share their programs, and with them the matrix and opacity
// uniforms: each tile must still be drawn where and as its own renderer says, in any order, and the
// programs must outlive any one renderer.
TEST_F(OpenGLVideoRendererTest, RenderersOfOneContextDrawTheirOwnTilesWithSharedPrograms) {
  ovktest::LogCapture capture;
  // Held by pointer so that this renderer can be destroyed in mid-test while the other one goes on
  // drawing.
  auto a = std::make_unique<OpenGLVideoRenderer>();
  auto b = std::make_unique<OpenGLVideoRenderer>();
  const ostrel::TestPattern pa = plainPattern(4), pb = plainPattern(5);
  a->SetFrame(0, false, ostrel::makeTestPatternBuffer(0, 64, 48, pa));
  b->SetFrame(0, false, ostrel::makeTestPatternBuffer(0, 64, 48, pb));
  const QRect left(0, 0, 64, 48), right(64, 0, 64, 48), below(32, 48, 64, 48);
  // In the second pass neither renderer's own values have changed, but the shared uniforms still
  // hold b's. A renderer that skipped setting them because its own matrix was the same would draw
  // a's tile at b's place.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const QImage img = renderTiles({{a.get(), left, 1.0f}, {b.get(), right, 1.0f}}, {128, 96});
    ovktest::expectPattern(img, 64, 48, pa.uid, left);
    ovktest::expectPattern(img, 64, 48, pb.uid, right);
  }
  // Swapped places, and one tile half transparent over white.
  {
    const QImage img = renderTiles({{b.get(), left, 1.0f}, {a.get(), right, 0.5f}}, {128, 96});
    ovktest::expectPattern(img, 64, 48, pb.uid, left);
    // The same renderer, place and opacity without the other tile, as a reference. Comparing with
    // it exactly avoids working out the half-transparent colours by hand.
    const QImage alone = renderPass(*a, {128, 96}, right, 0.5f);
    // The points lie near the top left corner, at the centre and near the bottom right corner of
    // the right tile, which covers x 64 to 127 and y 0 to 47.
    for (const QPoint at : {QPoint(70, 6), QPoint(96, 24), QPoint(122, 42)}) {
      EXPECT_EQ(img.pixel(at), alone.pixel(at)) << at.x() << "," << at.y();
    }
  }
  // The first renderer goes; the second and a new one still draw with the context's programs.
  a.reset();
  // Made after the first renderer is gone, so it finds programs that must have survived that
  // renderer's destruction.
  OpenGLVideoRenderer c;
  const ostrel::TestPattern pc = plainPattern(6);
  c.SetFrame(0, false, ostrel::makeTestPatternBuffer(0, 64, 48, pc));
  const QImage img = renderTiles({{b.get(), right, 1.0f}, {&c, below, 1.0f}}, {128, 96});
  ovktest::expectPattern(img, 64, 48, pb.uid, right);
  ovktest::expectPattern(img, 64, 48, pc.uid, below);
  // No tile covers the left place this time, so it must show the clear colour.
  EXPECT_TRUE(pixelNear(img, 16, 24, kWhite, 0));
  EXPECT_EQ(glErrorLines(capture), 0) << capture.dump();
}

// Where Qt can make an OpenGL ES context on this machine, one pass draws through it whatever the
// run's default context kind is.
TEST(OpenGLVideoRendererEs, DrawsThroughAnOpenGLESContext) {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setRenderableType(QSurfaceFormat::OpenGLES);
  ovktest::OffscreenGL gl(format);
  // Asking for OpenGL ES is a request Qt may answer with another kind of context, so the kind is
  // checked as well as validity.
  if (!gl.valid() || !gl.context().isOpenGLES()) GTEST_SKIP() << "no OpenGL ES context here";
  OpenGLVideoRenderer r;
  EXPECT_TRUE(r.IsES());
  // Called without arguments, the header comes from what the renderer found in this context, so it
  // must contain the ES precision lines.
  EXPECT_TRUE(r.BuildShaderHeader().contains("precision mediump sampler2D;"));
  // One renderer takes the three formats in turn, so switching formats is covered on ES too.
  for (int fmt : {0, 23, 28}) {
    SCOPED_TRACE(fmt);
    const ostrel::TestPattern pattern = plainPattern(7);
    r.SetFrame(0, false, ostrel::makeTestPatternBuffer(fmt, 64, 48, pattern));
    ovktest::expectPattern(renderPass(r, {128, 96}, {0, 0, 128, 96}), 64, 48, pattern.uid,
                           {0, 0, 128, 96});
  }
}
