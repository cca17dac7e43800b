// The Direct3D 11 renderer's draws executed for real (the simulation turns its HLSL into GLSL and
// runs it on Mesa), checked by their pixels like the OpenGL paths.
#include <gtest/gtest.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <cstring>

#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QMatrix4x4>

#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>

#include "directx11videorenderer.h"
#include "ffmpegclips.h"
#include "glpixels.h"

using Microsoft::WRL::ComPtr;
using ovktest::pixelNear;
using ovktest::plainPattern;

namespace {

// The same 4:3 shape as the default 64 x 48 pattern, so an unturned picture fills the target
// without bars.
constexpr int kW = 160, kH = 120;  // the item, and the render target it fills

// Gives each test a new device and context. Both drawing helpers clear the target and build their
// own renderer, so no frame, matrix or opacity carries over from one draw to the next.
class D3D11Pixels : public ::testing::Test {
 protected:
  // The simulation is reset before the device is made, so settings of an earlier test don't reach
  // it. The first clear doubles as a probe: if no render target can be set up, the test is
  // skipped, not failed.
  void SetUp() override {
    winsim::reset();
    ASSERT_EQ(S_OK, D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                      device_.GetAddressOf(), nullptr, context_.GetAddressOf()));
    if (!clear()) GTEST_SKIP() << "no offscreen OpenGL";
  }
  // White matters to the checks: pixels outside the picture must still read 255, 255, 255, and a
  // translucent picture blends towards it.
  bool clear() {
    const float white[4] = {1, 1, 1, 1};
    return winsim::setRenderTarget(context_.Get(), kW, kH, white);
  }

  // Draws a frame the caller has prepared, with whatever colour description it carries, unturned
  // and at the renderer's default opacity.
  QImage drawFrame(const std::shared_ptr<TxVideoImageBuffer>& frame) {
    EXPECT_TRUE(clear());
    DirectX11VideoRenderer r(device_.Get(), context_.Get());
    QMatrix4x4 projection;
    projection.ortho(0, kW, kH, 0, -3, 1);
    r.SetMatrix(projection);
    r.SetFrame(0, false, frame);
    r.SetViewportSize(kW, kH);
    r.Render();
    EXPECT_EQ("", winsim::executionError(context_.Get()));
    int tw = 0, th = 0;
    std::vector<uint8_t> rgba = winsim::renderTargetPixels(context_.Get(), &tw, &th);
    // The inner QImage only wraps rgba, which dies on return; converting to another format gives
    // the result pixels of its own.
    return QImage(rgba.data(), tw, th, tw * 4, QImage::Format_RGBA8888).convertToFormat(QImage::Format_RGB32);
  }

  // Draws a generated test pattern; uid selects the pattern, and w and h are the frame's size, not
  // the target's.
  QImage draw(int format, int64_t uid, int rotation, bool mirrored, float opacity = 1.0f, int w = 64, int h = 48) {
    EXPECT_TRUE(clear());
    DirectX11VideoRenderer r(device_.Get(), context_.Get());
    QMatrix4x4 projection;
    // Item pixels to clip space, with the quad's z of 1 landing inside Direct3D's 0..1 depth range.
    projection.ortho(0, kW, kH, 0, -3, 1);
    r.SetMatrix(projection);
    r.SetOpacity(opacity);
    r.SetFrame(rotation, mirrored, ostrel::makeTestPatternBuffer(format, w, h, plainPattern(uid)));
    r.SetViewportSize(kW, kH);
    r.Render();
    // The renderer is new, so exactly one render must have been counted; a skipped draw would
    // otherwise show up only as a white picture.
    EXPECT_EQ(1u, r.RenderCount());
    EXPECT_EQ("", winsim::executionError(context_.Get()));
    int tw = 0, th = 0;
    std::vector<uint8_t> rgba = winsim::renderTargetPixels(context_.Get(), &tw, &th);
    // copy() detaches the image from rgba, which is freed on return. No format conversion happens
    // here that would do it.
    return QImage(rgba.data(), tw, th, tw * 4, QImage::Format_RGBA8888).copy();
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
};

// The uid changes with the format (40, 63, 68), so each format is checked against a pattern of its
// own.
TEST_F(D3D11Pixels, DrawsEveryFormatWithItsColours) {
  for (int format : {0, 23, 28}) {
    SCOPED_TRACE(format);
    const QImage img = draw(format, 40 + format, 0, false);
    ovktest::expectPattern(img, 64, 48, 40 + format, QRect(0, 0, kW, kH));
  }
}

TEST_F(D3D11Pixels, DrawsNV12FromTwoPlaneTexturesWhereTheDriverHasNoDynamicNV12) {
  winsim::expectViolation("texture-desc");  // the driver refuses the dynamic NV12 texture
  // Must come before draw(), which builds the renderer and its textures on this device.
  winsim::setDynamicNV12Supported(device_.Get(), false);
  const QImage img = draw(23, 77, 0, false);
  ovktest::expectPattern(img, 64, 48, 77, QRect(0, 0, kW, kH));
}

TEST_F(D3D11Pixels, TurnsAndMirrorsThePicture) {
  // 64 x 48 turned a quarter: a 90 x 120 band centred in 160 x 120.
  const int m = ostrel::testPatternMarkerSize(64, 48);
  struct Case {
    int rotation;
    bool mirrored;
    const char* corner;  // where the top-left (red) marker lands
  };
  // Corners read vertical then horizontal: "tr" is top right. The marker going from top left to
  // top right at 90 shows that rotation runs clockwise.
  const Case cases[] = {{0, false, "tl"}, {0, true, "tr"}, {90, false, "tr"}, {180, false, "br"}, {270, false, "bl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rotation << " " << c.mirrored);
    const QImage img = draw(0, 7, c.rotation, c.mirrored);
    const bool quarter = c.rotation % 180 != 0;
    // A quarter turn makes the picture 48 x 64; fitted to the height of 120 it is 48 * 120 / 64 =
    // 90 wide, which leaves (160 - 90) / 2 = 35 columns on each side.
    const QRect band = quarter ? QRect(35, 0, 90, 120) : QRect(0, 0, kW, kH);
    // Half the marker's size, scaled from frame pixels to the band, lands near the marker's
    // centre. After a quarter turn the band's width shows the frame's 48 rows, so the divisors
    // swap. A marker of 8 would give 4 / 64 * 160 + 1 = 11 unturned and int(4 / 48 * 90) + 1 = 8
    // turned.
    const int dx = int(m / 2.0 / (quarter ? 48 : 64) * band.width()) + 1;
    const int dy = int(m / 2.0 / (quarter ? 64 : 48) * band.height()) + 1;
    const std::string corner = c.corner;
    const int x = corner[1] == 'l' ? band.left() + dx : band.right() - dx;
    const int y = corner[0] == 't' ? band.top() + dy : band.bottom() - dy;
    EXPECT_TRUE(pixelNear(img, x, y, ostrel::kMarkerTopLeft)) << corner;
    if (quarter) {
      // The band covers columns 35 to 124, so x = 10 and x = 150 both fall outside it.
      EXPECT_TRUE(pixelNear(img, 10, 60, ostrel::Rgb{255, 255, 255})) << "left of the band stays clear";
      EXPECT_TRUE(pixelNear(img, 150, 60, ostrel::Rgb{255, 255, 255})) << "right of the band stays clear";
    }
  }
}

TEST_F(D3D11Pixels, LetterboxesAndBlendsWithTheOpacity) {
  // 64 x 32 in 160 x 120: a 160 x 80 band with 20 rows clear above and below.
  for (int format : {0, 23, 28}) {
    SCOPED_TRACE(format);
    const QImage img = draw(format, 3, 0, false, 0.5f, 64, 32);
    EXPECT_TRUE(pixelNear(img, 80, 10, ostrel::Rgb{255, 255, 255}));
    EXPECT_TRUE(pixelNear(img, 80, 110, ostrel::Rgb{255, 255, 255}));
    const ostrel::Rgb c = ostrel::testPatternColor(3);
    // Opacity 0.5 over white is the mean of the colour and 255: a channel of 0 becomes 127, one of
    // 255 stays.
    const ostrel::Rgb half{uint8_t((c.r + 255) / 2), uint8_t((c.g + 255) / 2), uint8_t((c.b + 255) / 2)};
    EXPECT_TRUE(pixelNear(img, 80, 60, half));
  }
}

// Clips made by FFmpeg, their first frame drawn as the engine describes it, against FFmpeg's own
// picture of the same clip: within 3/255 per channel at the centres of the flat quadrants, planar
// and NV12 alike.
TEST_F(D3D11Pixels, DescribedColourMatchesFfmpegsOwnPicture) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg command";
  // The colour is set by hand, not read from the clip, so it must agree with the encode arguments;
  // decodedAs is the pixel format asked of the raw dump.
  struct Clip {
    const char* file;
    QStringList encode;
    const char* decodedAs;
    TxColorDescription colour;
  };
  const Clip clips[] = {
      {"bt709.mkv",
       {"-c:v", "ffv1", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
        "bt709", "-color_range", "tv"},
       "yuv420p",
       {TxColorMatrix::BT709, TxColorRange::Limited}},
      {"bt601.mkv",
       {"-c:v", "ffv1", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_range", "tv"},
       "yuv420p",
       {TxColorMatrix::BT601, TxColorRange::Limited}},
      {"full.avi", {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"}, "yuvj420p",
       {TxColorMatrix::BT601, TxColorRange::Full}},
  };
  constexpr int w = 640, h = 480;  // the target's shape: the picture fills it
  QTemporaryDir dir;
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.file);
    const QString clip = dir.filePath(c.file);
    ASSERT_TRUE(ovktest::makeQuadrantClip(clip, w, h, c.encode));
    const QImage ref = ovktest::ffmpegReference(clip, dir.filePath(QString(c.file) + ".png"));
    const std::vector<uint8_t> yuv = ovktest::decodedPlanes(clip, dir.filePath(QString(c.file) + ".yuv"), c.decodedAs);
    // 640 * 480 * 3 / 2 = 460800 bytes, one full 4:2:0 frame. The copies below index up to that
    // size without further checks, so a short dump has to stop the test here.
    ASSERT_EQ(size_t(w * h * 3 / 2), yuv.size());
    auto planar = TxSoftwareVideoBuffer::create(0, w, h);
    // One copy for all three planes works only while the buffer stores them back to back without
    // row padding, as the dump does.
    std::memcpy(planar->data(), yuv.data(), yuv.size());
    auto nv12 = TxSoftwareVideoBuffer::create(23, w, h);
    std::memcpy(nv12->planeData(0), yuv.data(), size_t(w * h));
    // Interleaves the chroma planes: U starts at 307200 and V at 307200 + 76800 = 384000, so i = 1
    // fills bytes 2 and 3 from offsets 307201 and 384001.
    for (int i = 0; i < w * h / 4; ++i) {
      nv12->planeData(1)[2 * i] = yuv[size_t(w * h + i)];
      nv12->planeData(1)[2 * i + 1] = yuv[size_t(w * h + w * h / 4 + i)];
    }
    for (auto frame : {std::shared_ptr<TxVideoImageBuffer>(planar), std::shared_ptr<TxVideoImageBuffer>(nv12)}) {
      SCOPED_TRACE(frame->format());
      // Set before drawing, and on both layouts, so the planar and NV12 frames hold the same
      // samples under the same description and must both match the reference.
      frame->setColorDescription(c.colour);
      const QImage img = drawFrame(frame);
      for (const QPointF& at : ovktest::quadrantCentres()) {
        EXPECT_LE(ovktest::referenceDistance(img, QRectF(0, 0, kW, kH), ref, at), 3) << "at " << at.x() << "," << at.y();
      }
    }
  }
}

}  // namespace
