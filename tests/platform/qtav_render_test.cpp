// Drawing through the widget renderer and the Qt Quick renderer, read back as pixels.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <QtAV/OpenGLVideo.h>
#include <QtAVSeam/quickrenderers.h>
#include <QtAV/VideoShader.h>
#include <QtAVSeam/rendererseam.h>
#include <QtAVWidgets/OpenGLWidgetRenderer.h>

#include "glcontextkind.h"
#include "qtav_surfaces.h"
#include "qtav_testutil.h"
#include "waitfor.h"

using namespace QtAV;
using qtavtest::describe;
using qtavtest::near;

using qtavtest::CountingWidget;
using qtavtest::QuickSurface;
using qtavtest::Render;
using qtavtest::WidgetSurface;

namespace {

// Each picture colour has channels at 0 or 255 only, so a wrong channel shows up far outside the
// tolerances passed to near(). kBlack is also what the tests that set no background colour expect
// outside the picture.
constexpr ostrel::Rgb kRed{255, 0, 0};
constexpr ostrel::Rgb kGreen{0, 255, 0};
constexpr ostrel::Rgb kBlue{0, 0, 255};
constexpr ostrel::Rgb kBlack{0, 0, 0};

// Each TEST_P below runs twice, once per string, so an expectation has to hold for both the widget
// and the Qt Quick target.
INSTANTIATE_TEST_SUITE_P(Targets, Render, ::testing::Values("widget", "quick"));

TEST_P(Render, ColourBarsOfEachSoftwareFormat) {
  static const ostrel::Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  // The 320 x 240 picture is stretched over the whole 400 x 400 target, so positions on screen are
  // plain fractions of 400 in both directions.
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  for (int format : {0, 23, 28}) {
    SCOPED_TRACE("format " + std::to_string(format));
    auto buf = qtavtest::pattern(format, 320, 240, 3);
    const QImage img = show(qtavtest::frameOver(buf));
    ASSERT_EQ(img.size(), QSize(400, 400));
    // 400 * 27 / 32 is 337 in integer arithmetic, which is source row 202 of 240.
    const int y = 400 * 27 / 32;  // middle of the bar strip
    for (int i = 1; i < 8; ++i) {  // bar 0 lies under the bottom-left marker
      // Samples the middle of a bar. Eight bars over 400 pixels are 50 wide each, so bar 1 is read
      // at 400 * 3 / 16 = 75 and bar 7 at 400 * 15 / 16 = 375.
      const QRgb p = img.pixel(400 * (2 * i + 1) / 16, y);
      EXPECT_TRUE(near(p, kBars[i])) << "bar " << i << " " << describe(p);
    }
    // The centre of the target lies outside both the markers and the bar strip, so it shows the
    // pattern's background colour for index 3, the last argument given to pattern().
    const QRgb bg = img.pixel(200, 200);
    EXPECT_TRUE(near(bg, ostrel::testPatternColor(3))) << describe(bg);
  }
}

// One YUV value (Y=117 U=96 V=174) drawn with each colour description; the renderer reads an
// unknown space by the frame's size (BT.709 from 1280 wide or more than 576 high) and an unknown
// range as full.
TEST_P(Render, ColourByTheFramesDescription) {
  struct Row {
    const char* name;
    int w, h;
    QtAV::ColorSpace space;
    QtAV::ColorRange range;
    ostrel::Rgb want;
  };
  // Worked example for BT.709 limited: luma gives 1.164 * (117 - 16) = 117.6, and the chroma
  // offsets are U - 128 = -32 and V - 128 = 46. Red is 117.6 + 1.793 * 46 = 200, green 117.6 +
  // 0.213 * 32 - 0.533 * 46 = 100, blue 117.6 - 2.112 * 32 = 50. The full range rows use luma 117
  // unscaled.
  const Row rows[] = {
      {"bt709 limited", 64, 64, QtAV::ColorSpace_BT709, QtAV::ColorRange_Limited, {200, 100, 50}},
      {"bt601 limited", 64, 64, QtAV::ColorSpace_BT601, QtAV::ColorRange_Limited, {191, 93, 53}},
      {"bt601 full", 64, 64, QtAV::ColorSpace_BT601, QtAV::ColorRange_Full, {182, 95, 60}},
      {"unknown, small: bt601 full", 64, 64, QtAV::ColorSpace_Unknown, QtAV::ColorRange_Unknown, {182, 95, 60}},
      {"unknown, 1280 wide: bt709 full", 1280, 64, QtAV::ColorSpace_Unknown, QtAV::ColorRange_Unknown,
       {189, 102, 58}},
      {"unknown, 578 high: bt709 full", 64, 578, QtAV::ColorSpace_Unknown, QtAV::ColorRange_Unknown,
       {189, 102, 58}},
      {"unknown, 576 high: bt601, limited set", 64, 576, QtAV::ColorSpace_Unknown, QtAV::ColorRange_Limited,
       {191, 93, 53}},
  };
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto buf = TxSoftwareVideoBuffer::create(0, row.w, row.h);
    uint8_t* p = buf->data();
    // Format 0 is filled as three tightly packed planes: luma, then two chroma planes of half the
    // width and half the height. At 64 x 64 they start at bytes 0, 4096 and 5120. The sizes in the
    // table are all even, so the halving loses nothing.
    const int luma = row.w * row.h, chroma = (row.w / 2) * (row.h / 2);
    std::fill(p, p + luma, uint8_t(117));
    std::fill(p + luma, p + luma + chroma, uint8_t(96));
    std::fill(p + luma + chroma, p + luma + 2 * chroma, uint8_t(174));
    VideoFrame f = qtavtest::frameOver(buf);
    f.setColorSpace(row.space);
    f.setColorRange(row.range);
    const QRgb c = show(f).pixel(200, 200);
    // The tolerance of 4 is smaller than the 7 levels in red and green between the BT.601 full and
    // BT.709 full results, so choosing the wrong matrix for an unknown space fails the row.
    EXPECT_TRUE(near(c, row.want, 4)) << describe(c);
  }
}

// A 1280x720 frame, red where x < 320 or y < 180 and blue elsewhere, in a 400 x 400 target.
// Expected: the visible picture's box and where the red/blue edges land on screen.
TEST_P(Render, AspectModesPlaceThePicture) {
  auto buf = qtavtest::solid(0, 1280, 720, kBlue);
  ostrel::fillRect(*buf, 0, 0, 320, 720, kRed);
  ostrel::fillRect(*buf, 0, 0, 1280, 180, kRed);
  struct Row {
    const char* name;
    int mode, ratio;
    // The part of the picture that falls inside the target. For crop this is the whole target,
    // although the scaled picture is wider.
    QRectF box;   // visible picture
    double edgeX;  // screen x of source x = 320
    double edgeY;  // screen y of source y = 180
  };
  // Worked example for fit: the scale is 400 / 1280 = 0.3125, so the height is 225 and the top is
  // (400 - 225) / 2 = 87.5. Source x = 320 lands at 100 and source y = 180 at 87.5 + 56.25 =
  // 143.75. For crop the scale is 400 / 720, and x = 320 lands at 177.8 - 155.6 = 22.2.
  const Row rows[] = {
      {"stretch", 0, 0, {0, 0, 400, 400}, 100.0, 100.0},
      {"fit", 1, 0, {0, 87.5, 400, 225}, 100.0, 143.75},
      // 711.1 x 400 centred: 155.6 cut off on each side.
      {"crop", 3, 0, {0, 0, 400, 400}, 22.2, 100.0},
      // Halfway between fit (400 x 225) and crop (711.1 x 400): 555.6 x 312.5, centred.
      {"content fit 50", 4, 50, {0, 43.75, 400, 312.5}, 61.1, 121.9},
      {"content fit 0", 4, 0, {0, 87.5, 400, 225}, 100.0, 143.75},
      {"content fit 100", 4, 100, {0, 0, 400, 400}, 22.2, 100.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r->setOutAspectRatioMode(row.mode, row.ratio);
    const QImage img = show(qtavtest::frameOver(buf));
    // Red and blue both have a channel at 255, so whatever is not close to black counts as
    // picture. The tolerance of 40 keeps faintly blended border rows from counting.
    auto isPicture = [&](int x, int y) { return !near(img.pixel(x, y), kBlack, 40); };
    // Column 200 crosses the red strip and then the blue area in each listed mode, so the scans
    // from both ends stop at the first picture row they meet. With no picture at all they end at
    // 400 and -1, and the checks below fail.
    int top = 0;
    while (top < 400 && !isPicture(200, top)) ++top;
    int bottom = 399;
    while (bottom >= 0 && !isPicture(200, bottom)) --bottom;
    EXPECT_NEAR(top, row.box.top(), 1.0);
    // bottom is the last row that holds picture while box.bottom() is the edge just after it,
    // hence the + 1. For fit the edge is 87.5 + 225 = 312.5.
    EXPECT_NEAR(bottom + 1, row.box.bottom(), 1.0);
    // In all the listed modes the picture reaches both sides of the target, so bars may appear
    // only above and below it.
    EXPECT_TRUE(isPicture(0, 200) && isPicture(399, 200));
    // Picks a row halfway between the lower edge of the red strip and the bottom of the picture,
    // so that a scan from the left meets only the red column and then blue. For fit this is
    // (143.75 + 312.5) / 2 = 228.
    const int rowY = int((row.edgeY + row.box.bottom()) / 2);
    int x = 0;
    while (x < 400 && !near(img.pixel(x, rowY), kBlue, 60)) ++x;
    EXPECT_NEAR(x, row.edgeX, 1.5) << "row " << rowY;
    // The same idea for the horizontal edge: a column halfway between the red column and the right
    // side, 250 for fit and 211 for crop, where only the red strip lies above the blue.
    const int colX = int((row.edgeX + 400) / 2);
    int y = int(row.box.top());
    while (y < 400 && !near(img.pixel(colX, y), kBlue, 60)) ++y;
    // Filtering blends red and blue over the pixels around the edge, and the scan stops at the
    // first one close enough to blue, so the result may be off by a pixel or so.
    EXPECT_NEAR(y, row.edgeY, 1.5) << "column " << colX;
  }
}

// Corner markers of the engine pattern (TL red, TR green, BL blue, BR background) after turning
// clockwise and mirroring top to bottom.
TEST_P(Render, OrientationAndMirrorMoveTheCorners) {
  auto buf = qtavtest::pattern(0, 320, 240, 0);
  const ostrel::Rgb bg = ostrel::testPatternColor(0);
  struct Row {
    int orientation;
    bool mirror;
    // Expected colours by position on screen after the change, not by the marker's place in the
    // source.
    ostrel::Rgb tl, tr, bl, br;
  };
  // Counter-clockwise on screen: at 90 the picture's top-right corner is at the top left.
  const Row rows[] = {
      {0, false, kRed, kGreen, kBlue, bg},  {90, false, kGreen, bg, kRed, kBlue},
      {180, false, bg, kBlue, kGreen, kRed}, {270, false, kBlue, kRed, bg, kGreen},
      {0, true, kBlue, bg, kRed, kGreen},    {90, true, kRed, kBlue, kGreen, bg},
      {180, true, kGreen, kRed, bg, kBlue},  {270, true, bg, kGreen, kBlue, kRed},
  };
  // Stretching makes the picture fill the square target at each angle, so the corners stay at the
  // same screen positions when width and height change places.
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  for (const Row& row : rows) {
    SCOPED_TRACE("orientation " + std::to_string(row.orientation) + (row.mirror ? " mirrored" : ""));
    r->setOrientation(row.orientation);
    // The mirror acts on the picture as already turned: its table rows are the unmirrored ones
    // with top and bottom swapped. At 90 the corners are green, background above red, blue;
    // mirrored they are red, blue above green, background. Mirroring before the turn would put the
    // background at the top left.
    r->setVerticallyMirror(row.mirror);
    const QImage img = show(qtavtest::frameOver(buf));
    // The samples are 15 pixels in from the borders (384 = 399 - 15), which is inside the corner
    // markers and away from their filtered edges.
    EXPECT_TRUE(near(img.pixel(15, 15), row.tl)) << describe(img.pixel(15, 15));
    EXPECT_TRUE(near(img.pixel(384, 15), row.tr)) << describe(img.pixel(384, 15));
    EXPECT_TRUE(near(img.pixel(15, 384), row.bl)) << describe(img.pixel(15, 384));
    EXPECT_TRUE(near(img.pixel(384, 384), row.br)) << describe(img.pixel(384, 384));
  }
}

TEST_P(Render, TurnedPictureFitsByItsTurnedAspect) {
  // 1280x720 turned by 90 is 720 wide and 1280 high: fit gives a 225 x 400 column.
  auto buf = qtavtest::solid(0, 1280, 720, kGreen);
  r->setOutAspectRatioMode(VideoRenderer::VideoAspectRatio);
  r->setOrientation(90);
  const QImage img = show(qtavtest::frameOver(buf));
  // An unturned fit would begin at row 87.5 and leave this pixel black, so green here shows that
  // the turned height reaches the top.
  EXPECT_TRUE(near(img.pixel(200, 5), kGreen)) << describe(img.pixel(200, 5));
  // The column is centred and runs from (400 - 225) / 2 = 87.5 to 312.5. Thus x = 92 is just
  // inside, while 84 and 316 are just outside.
  EXPECT_TRUE(near(img.pixel(92, 200), kGreen)) << describe(img.pixel(92, 200));
  EXPECT_TRUE(near(img.pixel(84, 200), kBlack)) << describe(img.pixel(84, 200));
  EXPECT_TRUE(near(img.pixel(316, 200), kBlack)) << describe(img.pixel(316, 200));
}

TEST_P(Render, EmptyFrameLeavesOnlyTheBackground) {
  r->setBackgroundColor(QColor(10, 20, 30));
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  auto buf = qtavtest::pattern(23, 320, 240);
  QImage img = show(qtavtest::frameOver(buf));
  // Makes sure a picture really was on screen. Without this, the background expected after the
  // empty frame could simply mean that nothing had ever been drawn.
  ASSERT_TRUE(near(img.pixel(15, 15), kRed));
  // A default-constructed frame has no picture. The points include a former marker position and
  // the centre, so remains of the previous frame would be noticed.
  img = show(VideoFrame());
  for (QPoint p : {QPoint(0, 0), QPoint(15, 15), QPoint(200, 200), QPoint(399, 399)}) {
    EXPECT_TRUE(near(img.pixel(p), {10, 20, 30}, 1)) << describe(img.pixel(p));
  }
  // Outside a fitted picture, too.
  r->setOutAspectRatioMode(VideoRenderer::VideoAspectRatio);
  img = show(qtavtest::frameOver(buf));
  // 320 x 240 fitted into 400 x 400 is 400 x 300 and starts at row 50, so row 10 lies in the upper
  // bar.
  EXPECT_TRUE(near(img.pixel(200, 10), {10, 20, 30}, 1)) << describe(img.pixel(200, 10));
}

// Formats with alpha keep it: the picture is blended over the background, as the player library
// blends every format that has alpha (a fourth byte below 255 lets the background through).
TEST_P(Render, AlphaOfThePictureShowsTheBackground) {
  r->setBackgroundColor(QColor(0, 0, 255));
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  struct Row {
    int format;
    int alphaByte;  // index of the alpha byte in a pixel
    int rByte;
  };
  // Red sits at byte 2 in BGRA and at byte 0 in RGBA, and alpha is byte 3 in both. Running both
  // layouts catches red and blue being exchanged.
  for (const Row& row : {Row{28, 3, 2}, Row{26, 3, 0}}) {  // BGRA, RGBA
    for (const int alpha : {255, 128, 0}) {
      SCOPED_TRACE("format " + std::to_string(row.format) + " alpha " + std::to_string(alpha));
      auto buf = TxSoftwareVideoBuffer::create(row.format, 64, 64);
      uint8_t* px = buf->data();
      for (int i = 0; i < 64 * 64; ++i, px += 4) {
        // The colour bytes are cleared first, then red is set at full strength whatever the alpha
        // is. The pixel data is therefore straight, not premultiplied, and the blend has to apply
        // the alpha itself.
        px[0] = px[1] = px[2] = 0;
        px[row.rByte] = 255;
        px[row.alphaByte] = uint8_t(alpha);
      }
      const QImage img = show(qtavtest::frameOver(buf));
      // Red over a blue background gives red = alpha and blue = 255 - alpha. Alpha 128 should read
      // as (128, 0, 127), alpha 0 as pure background.
      const ostrel::Rgb want{uint8_t(alpha), 0, uint8_t(255 - alpha)};
      EXPECT_TRUE(near(img.pixel(200, 200), want, 3)) << describe(img.pixel(200, 200));
    }
  }
}

// The planes are read from the caller's memory when the frame is drawn, not copied on receipt.
TEST_P(Render, DrawsStraightFromTheFramesMemory) {
  auto buf = qtavtest::solid(0, 64, 64, kRed);
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  const VideoFrame f = qtavtest::frameOver(buf);
  // The rest of the test means something only if the frame points into buf instead of holding a
  // copy, so this is settled first.
  ASSERT_EQ(f.constBits(0), buf->data());
  // Receiving and drawing are separate calls here so that the memory can change in between. A copy
  // made on receipt would still come out red.
  r->receive(f);
  ostrel::fillSolid(*buf, kGreen);  // after receive, before the draw
  const QImage img = surface->draw();
  EXPECT_TRUE(near(img.pixel(200, 200), kGreen)) << describe(img.pixel(200, 200));
}

TEST_P(Render, PaddedRowsAreHonoured) {
  // 100x60 BGRA and NV12 frames whose rows are 64 bytes longer than the picture.
  for (int format : {28, 23}) {
    SCOPED_TRACE("format " + std::to_string(format));
    auto tight = qtavtest::pattern(format, 100, 60, 5);
    const VideoFormat fmt(format);
    const int pad = 64;
    // Holds the padded rows of the planes one after another. The frame is given pointers into this
    // array, so it has to outlive the draw.
    QByteArray data;
    VideoFrame f(100, 60, fmt);
    // This frame is put together by hand, so it needs its colour description set here. With the
    // range left unknown it would be read as full, and the limited range NV12 colours would come
    // out wrong.
    f.setColorSpace(QtAV::ColorSpace_BT601);
    f.setColorRange(QtAV::ColorRange_Limited);
    const uint8_t* src = tight->data();
    QVector<int> offsets;
    for (int p = 0; p < fmt.planeCount(); ++p) {
      const int bpl = fmt.bytesPerLine(100, p);
      // Offsets are noted instead of pointers because append() may move the array's storage. For
      // NV12 the first plane takes 60 rows of 100 + 64 bytes, so the second starts at 9840.
      offsets << data.size();
      for (int y = 0; y < fmt.height(60, p); ++y) {
        data.append(reinterpret_cast<const char*>(src), bpl);
        // The filler is a visible mid value, so a renderer that took the padding for picture would
        // smear it in and shift the following rows.
        data.append(QByteArray(pad, char(0x7f)));
        src += bpl;
      }
    }
    for (int p = 0; p < fmt.planeCount(); ++p) {
      // Pointers are taken only now that the array has its final size. Each plane's line length
      // then covers picture bytes plus padding, for example 400 + 64 = 464 for BGRA.
      f.setBits(reinterpret_cast<uchar*>(data.data()) + offsets[p], p);
      f.setBytesPerLine(fmt.bytesPerLine(100, p) + pad, p);
    }
    r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
    const QImage img = show(f);
    EXPECT_TRUE(near(img.pixel(10, 10), kRed)) << describe(img.pixel(10, 10));
    EXPECT_TRUE(near(img.pixel(389, 10), kGreen)) << describe(img.pixel(389, 10));
    EXPECT_TRUE(near(img.pixel(10, 389), kBlue)) << describe(img.pixel(10, 389));
    EXPECT_TRUE(near(img.pixel(200, 200), ostrel::testPatternColor(5))) << describe(img.pixel(200, 200));
  }
}

// Odd sizes: rows of any length (no 4-byte alignment) and chroma planes rounded up.
TEST_P(Render, OddSizesDrawWhole) {
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  for (int format : {0, 23, 28}) {
    SCOPED_TRACE("format " + std::to_string(format));
    auto buf = qtavtest::solid(format, 99, 51, kBlue);
    // The red block has even sides, so it ends on the border of the 2 x 2 pixel groups that share
    // one chroma sample and its colour does not mix with the blue. On screen it covers about 400 *
    // 50 / 99 = 202 by 400 * 26 / 51 = 204 pixels, leaving the other three sampled corners blue.
    ostrel::fillRect(*buf, 0, 0, 50, 26, kRed);
    const QImage img = show(qtavtest::frameOver(buf));
    EXPECT_TRUE(near(img.pixel(10, 10), kRed)) << describe(img.pixel(10, 10));
    EXPECT_TRUE(near(img.pixel(390, 390), kBlue)) << describe(img.pixel(390, 390));
    EXPECT_TRUE(near(img.pixel(390, 10), kBlue)) << describe(img.pixel(390, 10));
    EXPECT_TRUE(near(img.pixel(10, 390), kBlue)) << describe(img.pixel(10, 390));
  }
}

// A shader with configurable hook texts; its uniform "u_paint" is set before every draw.
class HookShader : public VideoShader {
 public:
  // Only the fragment stage gets the extra text. The pointer leads into the member's storage, so
  // it goes stale when header is changed or the shader is destroyed.
  const char* userShaderHeader(QOpenGLShader::ShaderType t) const override {
    return t == QOpenGLShader::Vertex ? nullptr : header.constData();
  }
  // An empty text is reported as a null pointer, so a test that leaves this member alone supplies
  // no sampling hook.
  const char* userSample() const override { return sample.isEmpty() ? nullptr : sample.constData(); }
  const char* userPreSample() const override { return pre.isEmpty() ? nullptr : pre.constData(); }
  // Sets the uniform on the program itself and counts the calls, which lets
  // UserUniformsAreSetBeforeEachDraw see that a later draw asks again. UniformShader takes the
  // other way, through setUserUniformValue().
  bool setUserUniformValues() override {
    ++uniformCalls;
    program()->setUniformValue("u_paint", paint);
    return true;
  }
  // The orgv_ macros expand to the incoming coordinates. A hook can use them while initialising a
  // local of the name v_TexCoords0, because in GLSL the scope of a new variable begins only after
  // its initialiser.
  QByteArray header =
      "uniform vec4 u_paint;\n#define orgv_TexCoords0 v_TexCoords0\n#define orgv_TexCoords1 v_TexCoords1\n"
      "#define orgv_TexCoords2 v_TexCoords2\n";
  QByteArray sample;
  QByteArray pre;
  QVector4D paint;
  int uniformCalls = 0;
};

// A shader that leaves its uniforms to the renderer: each one its headers declare is handed to
// setUserUniformValue(), and the values it sets are uploaded.
class UniformShader : public VideoShader {
 public:
  // The declarations carry a trailing comment, a precision qualifier, an array size and a block
  // comment with a declaration inside, so that finding the uniforms in the text has to cope with
  // each of them.
  const char* userShaderHeader(QOpenGLShader::ShaderType t) const override {
    return t == QOpenGLShader::Vertex ? nullptr
                                      : "uniform vec4 u_tint; // the colour\n"
                                        "uniform highp float u_gain[2];\n/* uniform float u_gone; */";
  }
  // Multiplies by the second array element. The values set are {0, 1}, so the tint appears only if
  // the array is uploaded beyond its first element.
  const char* userPostProcess() const override { return "gl_FragColor = u_tint * u_gain[1];"; }
  // Records each uniform before giving it a value, then sets those it knows by name. The tint is
  // read afresh on each call, so a changed pointer takes effect at the next upload.
  void setUserUniformValue(Uniform& u) override {
    seen.append(u);
    if (u.name == "u_tint") u.set(tint, 4);
    if (u.name == "u_gain") u.set(QVariant::fromValue(QVector<float>{0.f, 1.f}));
  }
  // Not owned. It has to point at four floats that stay alive while the shader is in use; the two
  // static arrays below meet that.
  const float* tint = kTintGreen;
  QVector<Uniform> seen;
  static constexpr float kTintGreen[4] = {0.f, 1.f, 0.f, 1.f};
  static constexpr float kTintBlue[4] = {0.f, 0.f, 1.f, 1.f};
};

TEST_P(Render, DeclaredUniformsAreSetThroughSetUserUniformValue) {
  UniformShader s;
  r->opengl()->setUserShader(&s);
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  auto buf = qtavtest::pattern(0, 320, 240);
  QImage img = show(qtavtest::frameOver(buf));
  EXPECT_TRUE(near(img.pixel(200, 200), kGreen)) << describe(img.pixel(200, 200));
  // Stops the test before the indexed reads below if fewer than two uniforms were handed over.
  ASSERT_GE(s.seen.size(), 2);
  EXPECT_EQ(s.seen[0].name, QByteArray("u_tint"));
  EXPECT_EQ(s.seen[0].type(), Uniform::Vec4);
  EXPECT_EQ(s.seen[0].tupleSize(), 4);
  EXPECT_EQ(s.seen[1].name, QByteArray("u_gain"));
  EXPECT_EQ(s.seen[1].type(), Uniform::Float);
  EXPECT_EQ(s.seen[1].arraySize(), 2);
  // A pass over the uniforms adds u_tint and u_gain, so the total is even however many passes the
  // draw made.
  EXPECT_EQ(s.seen.size() % 2, 0) << "the commented-out declaration is no uniform";
  s.tint = UniformShader::kTintBlue;
  img = show(qtavtest::frameOver(buf));
  EXPECT_TRUE(near(img.pixel(200, 200), kBlue)) << describe(img.pixel(200, 200));
  // The shader is a local of this test, so it is detached before it goes out of scope and the
  // renderer keeps no pointer to a destroyed object.
  r->opengl()->setUserShader(nullptr);
}

TEST_P(Render, PreSamplingHookRunsBeforeAnySampling) {
  HookShader s;
  r->opengl()->setUserShader(&s);
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  // Grey from the hook: nothing of the picture is sampled.
  s.pre = "gl_FragColor = vec4(0.5, 0.5, 0.5, 1.0) * u_opacity; return;";
  auto buf = qtavtest::pattern(0, 320, 240);
  QImage img = show(qtavtest::frameOver(buf));
  for (QPoint p : {QPoint(15, 15), QPoint(200, 200)}) {
    // 0.5 is 127.5 of 255, so 128 within 2. Reading a marker position as well as the centre shows
    // that no part of the pattern comes through.
    EXPECT_TRUE(near(img.pixel(p), {128, 128, 128}, 2)) << describe(img.pixel(p));
  }
  r->opengl()->setUserShader(nullptr);
  // A local declared by the hook replaces the coordinates every plane is sampled at: here the
  // picture is mirrored left to right, chroma included.
  HookShader flip;
  // A texel coordinate is mirrored by subtracting it from the plane's width, so x = 10 in a 320
  // wide plane becomes 310, while a normalised one is subtracted from 1. With two planes index 2
  // does not exist in u_textureSize, so the third coordinate takes the size of plane 1.
  flip.pre =
      "#ifdef MULTI_COORD\n"  // each plane has its own coordinates, in texels
      "vec2 v_TexCoords0 = vec2(u_textureSize[0].x - orgv_TexCoords0.x, orgv_TexCoords0.y);\n"
      "vec2 v_TexCoords1 = vec2(u_textureSize[1].x - orgv_TexCoords1.x, orgv_TexCoords1.y);\n"
      "#ifdef IS_BIPLANE\n"  // u_textureSize has one element per plane
      "vec2 v_TexCoords2 = vec2(u_textureSize[1].x - orgv_TexCoords2.x, orgv_TexCoords2.y);\n"
      "#else\n"
      "vec2 v_TexCoords2 = vec2(u_textureSize[2].x - orgv_TexCoords2.x, orgv_TexCoords2.y);\n"
      "#endif\n"
      "#else\n"
      "vec2 v_TexCoords0 = vec2(1.0 - orgv_TexCoords0.x, orgv_TexCoords0.y);\n"
      "#endif\n";
  // A plain lookup at the position it is given, so the mirroring seen below can come only from the
  // changed coordinates.
  flip.sample = "vec4 sample2d(sampler2D tex, vec2 pos, int p) { return texture(tex, pos); }";
  r->opengl()->setUserShader(&flip);
  for (int format : {0, 23, 28, -23}) {  // -23: NV12 in rectangle textures, texel coordinates
    SCOPED_TRACE("format " + std::to_string(format));
    auto pb = qtavtest::pattern(std::abs(format), 320, 240);
    VideoFrame f = qtavtest::frameOver(pb);
    if (format < 0) f.setMetaData(QStringLiteral("target"), QByteArray("rect"));
    img = show(f);
    // The red and green markers have changed sides, and blue has moved from the bottom left to the
    // bottom right.
    EXPECT_TRUE(near(img.pixel(15, 15), kGreen)) << describe(img.pixel(15, 15));
    EXPECT_TRUE(near(img.pixel(384, 15), kRed)) << describe(img.pixel(384, 15));
    EXPECT_TRUE(near(img.pixel(384, 384), kBlue)) << describe(img.pixel(384, 384));
  }
  r->opengl()->setUserShader(nullptr);
}

TEST_P(Render, MacrosTellCoordinatesAndPlaneLayout) {
  HookShader s;
  // Turns the two macros into colour: red tells whether MULTI_COORD is defined, green whether
  // IS_BIPLANE is. One pixel then shows how the shader was built.
  s.pre =
      "float mc = 0.0; float bp = 0.0;\n"
      "#ifdef MULTI_COORD\nmc = 1.0;\n#endif\n"
      "#ifdef IS_BIPLANE\nbp = 1.0;\n#endif\n"
      "gl_FragColor = vec4(mc, bp, 0.0, 1.0); return;";
  r->opengl()->setUserShader(&s);
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  // Created only to learn whether the default format yields an ES context; it is never made
  // current. On ES the rows asking for rectangle textures are expected to draw with MULTI_COORD
  // undefined.
  QOpenGLContext probe;
  probe.create();
  const bool rectAvailable = !probe.isOpenGLES();
  struct Row {
    int format;
    bool rect;
    bool multiCoord, biPlane;
  };
  for (const Row& row : {Row{0, false, false, false}, Row{23, false, false, true}, Row{28, false, false, false},
                         Row{0, true, true, false}, Row{23, true, true, true}}) {
    SCOPED_TRACE("format " + std::to_string(row.format) + (row.rect ? " rect" : ""));
    auto buf = qtavtest::pattern(row.format, 64, 64);
    VideoFrame f = qtavtest::frameOver(buf);
    if (row.rect) f.setMetaData(QStringLiteral("target"), QByteArray("rect"));
    const QRgb p = show(f).pixel(200, 200);
    // Only the coordinate macro depends on rectangle textures being available. The plane layout
    // follows the format, so NV12 should give (255, 255, 0) with them and (0, 255, 0) without.
    const bool mc = row.multiCoord && rectAvailable;
    EXPECT_TRUE(near(p, {uint8_t(mc ? 255 : 0), uint8_t(row.biPlane ? 255 : 0), 0}, 2)) << describe(p);
  }
  r->opengl()->setUserShader(nullptr);
}

TEST_P(Render, RectangleTexturesDrawTheSamePicture) {
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  for (int format : {0, 23, 28}) {
    SCOPED_TRACE("format " + std::to_string(format));
    auto buf = qtavtest::pattern(format, 320, 240, 4);
    const QImage plain = show(qtavtest::frameOver(buf));
    VideoFrame f = qtavtest::frameOver(buf);
    f.setMetaData(QStringLiteral("target"), QByteArray("rect"));
    const QImage rect = show(f);
    int worst = 0;
    // Compares a grid of 56 x 56 points and keeps the largest difference found in a single
    // channel. The step of 7 spreads the points over markers, bars and background.
    for (int y = 4; y < 396; y += 7) {
      for (int x = 4; x < 396; x += 7) {
        const QRgb a = plain.pixel(x, y), b = rect.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b))});
      }
    }
    EXPECT_LE(worst, 48);  // edges of markers may differ by a texel of filtering; areas must not
    // Checked against known colours too, because two pictures that were wrong in the same way
    // would still agree with each other.
    EXPECT_TRUE(near(rect.pixel(200, 200), ostrel::testPatternColor(4))) << describe(rect.pixel(200, 200));
    EXPECT_TRUE(near(rect.pixel(15, 15), kRed)) << describe(rect.pixel(15, 15));
  }
}

TEST_P(Render, UserUniformsAreSetBeforeEachDraw) {
  HookShader s;
  s.pre = "gl_FragColor = u_paint; return;";
  r->opengl()->setUserShader(&s);
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  auto buf = qtavtest::pattern(0, 64, 64);
  s.paint = QVector4D(1, 0, 0, 1);
  QImage img = show(qtavtest::frameOver(buf));
  EXPECT_TRUE(near(img.pixel(200, 200), kRed)) << describe(img.pixel(200, 200));
  // A draw may ask for the uniforms more than once, so the test compares with this count instead
  // of expecting an exact number.
  const int afterFirst = s.uniformCalls;
  EXPECT_GE(afterFirst, 1);
  s.paint = QVector4D(0, 0, 1, 1);
  img = show(qtavtest::frameOver(buf));
  EXPECT_TRUE(near(img.pixel(200, 200), kBlue)) << describe(img.pixel(200, 200));
  EXPECT_GT(s.uniformCalls, afterFirst);
  r->opengl()->setUserShader(nullptr);
  img = show(qtavtest::frameOver(buf));
  EXPECT_TRUE(near(img.pixel(15, 15), kRed)) << describe(img.pixel(15, 15));  // the template again
}

// A shader replaced by another at the same address still gets its own program.
TEST_P(Render, ReplacedShaderIsRebuilt) {
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  auto buf = qtavtest::pattern(28, 64, 64);
  // Raw storage aligned for a HookShader. Building both shaders in it gives them the same address
  // for certain, which two separate allocations would not. A program looked up by address alone
  // would then still paint red for the second one.
  alignas(HookShader) unsigned char storage[sizeof(HookShader)];
  auto* a = new (storage) HookShader;
  a->pre = "gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); return;";
  r->opengl()->setUserShader(a);
  EXPECT_TRUE(near(show(qtavtest::frameOver(buf)).pixel(200, 200), kRed));
  // The shader is detached before its destructor runs, so the renderer does not hold a dead
  // object. The destructor is called by hand because placement new has no matching delete.
  r->opengl()->setUserShader(nullptr);
  a->~HookShader();
  auto* b = new (storage) HookShader;
  b->pre = "gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); return;";
  r->opengl()->setUserShader(b);
  const QRgb p = show(qtavtest::frameOver(buf)).pixel(200, 200);
  EXPECT_TRUE(near(p, kGreen)) << describe(p);
  r->opengl()->setUserShader(nullptr);
  b->~HookShader();
}

TEST(QtAVWidgetRenderer, SurvivesMovingIntoAnotherWindow) {
  // Reparenting into another top-level window replaces the GL context; drawing goes on.
  QWidget a, b;
  a.resize(200, 200);
  b.resize(200, 200);
  // Allocated with new because its parent deletes it. Ownership moves from a to b with the second
  // setParent() call.
  auto* w = new CountingWidget;
  w->setParent(&a);
  w->resize(200, 200);
  w->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  a.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
  auto buf = qtavtest::solid(0, 64, 64, kRed);
  w->receive(qtavtest::frameOver(buf));
  // Draws once in the first window, so that textures and programs already exist in the old context
  // when the widget moves.
  EXPECT_TRUE(near(w->grabFramebuffer().pixel(100, 100), kRed));
  w->setParent(&b);
  // QWidget::setParent() hides the widget, so it has to be shown again explicitly.
  w->show();
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  // The second frame differs in both colour and format, so neither a leftover picture nor the
  // earlier texture layout can pass for a correct draw.
  auto green = qtavtest::solid(23, 64, 64, kGreen);
  w->receive(qtavtest::frameOver(green));
  const QRgb p = w->grabFramebuffer().pixel(100, 100);
  EXPECT_TRUE(near(p, kGreen)) << describe(p);
}

TEST(QtAVQuickRenderer, PropertiesDriveTheGeometry) {
  QuickSurface s;
  ASSERT_TRUE(s.ok);
  QuickVideoRenderer* item = s.item;
  struct Row {
    int fillMode, ratio;
    int mode, modeRatio;
  };
  // Fill modes 0 to 3 map to aspect modes 0, 1, 3 and 4, and the unknown value 7 falls back to 1.
  // The ratio is passed on only with fill mode 3. The row with ratio 50 follows one that already
  // set fill mode 3, so there the ratio change has to take effect by itself.
  for (const Row& row : {Row{0, 100, 0, 0}, Row{1, 100, 1, 0}, Row{2, 100, 3, 0}, Row{3, 100, 4, 100},
                         Row{3, 50, 4, 50}, Row{7, 50, 1, 0}}) {
    item->setProperty("videoContentFitRatio", row.ratio);
    item->setProperty("fillMode", row.fillMode);
    EXPECT_EQ(qtavtest_aspectMode(*item), row.mode) << row.fillMode;
    EXPECT_EQ(qtavtest_aspectRatio(*item), row.modeRatio) << row.fillMode;
  }
  QSignalSpy orientationSpy(item, SIGNAL(orientationChanged()));
  QSignalSpy mirrorSpy(item, SIGNAL(mirrorVerticallyChanged()));
  item->setProperty("orientation", 270);
  // Setting the same value again must not notify, which is why the spy is expected to hold one
  // signal after two assignments.
  item->setProperty("orientation", 270);
  item->setProperty("mirrorVertically", true);
  EXPECT_EQ(item->orientation(), 270);
  EXPECT_TRUE(item->mirrorVertically());
  EXPECT_EQ(orientationSpy.count(), 1);
  EXPECT_EQ(mirrorSpy.count(), 1);
  // Content fit at 50 through the properties: the band of the widget's table.
  item->setProperty("orientation", 0);
  item->setProperty("mirrorVertically", false);
  item->setProperty("fillMode", 3);
  item->setProperty("videoContentFitRatio", 50);
  auto buf = qtavtest::solid(0, 1280, 720, kGreen);
  item->receive(qtavtest::frameOver(buf));
  const QImage img = s.draw();
  // At ratio 50 the picture is 312.5 high and runs from 43.75 to 356.25. Rows 48 and 352 are
  // therefore just inside it, 40 and 360 just outside.
  EXPECT_TRUE(near(img.pixel(200, 40), kBlack)) << describe(img.pixel(200, 40));
  EXPECT_TRUE(near(img.pixel(200, 48), kGreen)) << describe(img.pixel(200, 48));
  EXPECT_TRUE(near(img.pixel(200, 352), kGreen)) << describe(img.pixel(200, 352));
  EXPECT_TRUE(near(img.pixel(200, 360), kBlack)) << describe(img.pixel(200, 360));
}

TEST(QtAVQuickRenderer, OpacityAndPlacementFollowTheScene) {
  QuickSurface s;
  ASSERT_TRUE(s.ok);
  // Half transparent, moved to the right half of the window: the rest shows the window colour
  // (magenta), the picture is blended over it.
  s.item->setVisible(false);
  // A second item under the same window content, which becomes its parent and so owns it.
  auto* item = new QuickVideoRenderer(s.window->contentItem());
  item->setOpacity(0.5);
  item->setPosition(QPointF(200, 0));
  item->setSize(QSizeF(200, 400));
  item->setProperty("fillMode", 0);
  auto buf = qtavtest::solid(28, 64, 64, kGreen);
  item->receive(qtavtest::frameOver(buf));
  const QImage img = s.window->grabWindow().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(near(img.pixel(100, 200), {255, 0, 255}, 2)) << describe(img.pixel(100, 200));
  // Half green over half magenta: each channel comes to about 127.5, which gives an even grey.
  EXPECT_TRUE(near(img.pixel(300, 200), {128, 128, 128}, 4)) << describe(img.pixel(300, 200));
}

TEST(QtAVQuickRenderer, OpaqueItemsStackedAboveStayVisible) {
  // Overlays on video tiles (names, mute icons) are ordinary opaque items above the renderer.
  QuickSurface s;
  ASSERT_TRUE(s.ok);
  s.item->setProperty("fillMode", 0);
  QQmlComponent c(&s.engine);
  c.setData("import QtQuick 2.15\nRectangle { x: 100; y: 100; width: 50; height: 50; color: \"blue\" }\n",
            QUrl());
  // setParentItem() sets only the visual parent, so this pointer keeps ownership. The cover is
  // declared after s and is therefore destroyed, and taken out of the scene, before the window
  // goes.
  std::unique_ptr<QQuickItem> cover(qobject_cast<QQuickItem*>(c.create()));
  ASSERT_TRUE(cover) << c.errorString().toStdString();
  cover->setParentItem(s.window->contentItem());  // after the renderer, so above it
  auto buf = qtavtest::solid(0, 64, 64, kRed);
  s.item->receive(qtavtest::frameOver(buf));
  s.draw();
  const QImage img = s.window->grabWindow().convertToFormat(QImage::Format_RGB32);
  // Qt Quick can draw opaque items ahead of those below them and rely on the depth buffer for the
  // order. A video drawn without regard to depth would then paint over the cover, so its middle is
  // checked here.
  EXPECT_TRUE(near(img.pixel(125, 125), {0, 0, 255}, 2)) << describe(img.pixel(125, 125));
  EXPECT_TRUE(near(img.pixel(300, 300), kRed)) << describe(img.pixel(300, 300));
}

TEST(QtAVQuickRenderer, ItemDestroyedWhileItsSceneLivesOn) {
  QuickSurface s;
  ASSERT_TRUE(s.ok);
  auto buf = qtavtest::solid(0, 64, 64, kRed);
  s.item->receive(qtavtest::frameOver(buf));
  // Draws once before the item is deleted, so the scene has already worked with it and has
  // something to give up.
  s.draw();
  delete s.item;
  // Cleared so that the surface is not left with a dangling pointer.
  s.item = nullptr;
  const QImage img = s.window->grabWindow();
  // With the item gone, the window's own magenta has to show where the red picture was.
  EXPECT_TRUE(near(img.pixel(200, 200), {255, 0, 255}, 2)) << describe(img.pixel(200, 200));
}

// OpenGLVideo on its own, into a framebuffer object, in each kind of context this machine offers:
// the run's default (desktop compatibility, or ES under OVK_TEST_GLES) and a desktop core profile.
TEST(QtAVOpenGLVideo, DrawsIntoTheCurrentFramebufferInEveryContextKind) {
  struct Kind {
    const char* name;
    bool core;
  };
  for (const Kind& kind : {Kind{"default", false}, Kind{"core 3.3", true}}) {
    SCOPED_TRACE(kind.name);
    // A core profile exists only on desktop OpenGL, so this kind is left out of an ES run.
    if (kind.core && ovktest::wantsGles()) continue;
    QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
    if (kind.core) {
      fmt.setVersion(3, 3);
      fmt.setProfile(QSurfaceFormat::CoreProfile);
    }
    QOpenGLContext ctx;
    ctx.setFormat(fmt);
    ASSERT_TRUE(ctx.create());
    if (kind.core) {
      // A driver may return something other than what was requested, and ctx.format() reports what
      // was actually created. Without this check the core case could pass in a compatibility
      // context.
      ASSERT_EQ(ctx.format().profile(), QSurfaceFormat::CoreProfile);
    }
    QOffscreenSurface surface;
    surface.setFormat(ctx.format());
    surface.create();
    ASSERT_TRUE(ctx.makeCurrent(&surface));
    {
      // The inner block makes the framebuffer object and the OpenGLVideo go away while the context
      // is still current, before doneCurrent() below.
      QOpenGLFramebufferObject fbo(200, 100);
      ASSERT_TRUE(fbo.bind());
      QOpenGLFunctions* f = ctx.functions();
      f->glViewport(0, 0, 200, 100);
      QMatrix4x4 m;
      // Passing 100 as bottom and 0 as top makes y run downwards, so (0, 0) is the top left corner
      // as in the images read back.
      m.ortho(0, 200, 100, 0, -1, 1);
      // One object serves all three formats in turn, so it also has to cope with the format
      // changing between frames.
      OpenGLVideo glv;
      for (int format : {0, 23, 28}) {
        SCOPED_TRACE("format " + std::to_string(format));
        auto buf = qtavtest::pattern(format, 320, 240);
        glv.setCurrentFrame(qtavtest::frameOver(buf));
        OpenGLVideoSeam::RenderOptions o;
        o.aspectMode = VideoRenderer::RendererAspectRatio;
        EXPECT_TRUE(QtAV::OpenGLVideoSeam::render(glv, QRectF(0, 0, 200, 100), m, o));
        const QImage img = fbo.toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_TRUE(near(img.pixel(5, 5), kRed)) << describe(img.pixel(5, 5));
        EXPECT_TRUE(near(img.pixel(194, 5), kGreen)) << describe(img.pixel(194, 5));
        EXPECT_TRUE(near(img.pixel(5, 94), kBlue)) << describe(img.pixel(5, 94));
      }
      // Half opacity over white, premultiplied; the bars left alone without a background.
      f->glClearColor(1, 1, 1, 1);
      f->glClear(GL_COLOR_BUFFER_BIT);
      auto red = qtavtest::solid(0, 64, 64, kRed);
      glv.setCurrentFrame(qtavtest::frameOver(red));
      OpenGLVideoSeam::RenderOptions o;
      // The square frame is fitted to 100 x 100 in the middle of the 200 x 100 target, from x = 50
      // to 150. Pixel 100 is thus in the picture and pixel 20 in the left bar.
      o.aspectMode = VideoRenderer::VideoAspectRatio;
      o.opacity = 0.5;
      o.fillBackground = false;
      EXPECT_TRUE(QtAV::OpenGLVideoSeam::render(glv, QRectF(0, 0, 200, 100), m, o));
      const QImage img = fbo.toImage().convertToFormat(QImage::Format_RGB32);
      // Half red adds 127.5 to the red channel and leaves half of the white in each one, which
      // gives (255, 128, 128).
      EXPECT_TRUE(near(img.pixel(100, 50), {255, 128, 128}, 3)) << describe(img.pixel(100, 50));
      EXPECT_TRUE(near(img.pixel(20, 50), {255, 255, 255}, 1)) << describe(img.pixel(20, 50));
      // OpenGL keeps an error flag until it is read, so an error left behind by the earlier draws
      // shows up here as well.
      EXPECT_EQ(f->glGetError(), GLenum(GL_NO_ERROR));
      // The frames and GL state are dropped while the context is still current and the object is
      // still alive.
      QtAV::OpenGLVideoSeam::clearFrames(glv);
      QtAV::OpenGLVideoSeam::resetGL(glv);
      fbo.release();
    }
    ctx.doneCurrent();
  }
}

}  // namespace
