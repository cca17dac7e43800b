/*
 * Paints synthetic YUV420P, NV12 or BGRA frames on which stream, orientation and progress can be
 * told by eye. fillTestPattern() lays out background, bars, corner markers, moving square and uid
 * digits in upright picture coordinates. fillUprightRect() turns each rectangle into buffer
 * coordinates for the camera mount, and fillRect() clips it and writes the planes. cameraMountOf()
 * derives such a mount from the orientation and mirror state of a frame context.
 */
#include "ostrel/testpattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ostrel/pmrvideoframecontext.h"

namespace ostrel {
namespace {

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// 3x5 digit glyphs, one row per entry, bit 2 = left column.
constexpr uint8_t kGlyphs[11][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
    {0, 0, 7, 0, 0},  // '-'
};

constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

bool supported(int format) {
  return format == TX_PIX_FMT_YUV420P || format == TX_PIX_FMT_NV12 || format == TX_PIX_FMT_BGRA;
}

}  // namespace

// Limited range output: white gives Y 235 with U and V at 128, and black gives Y 16. The sums stay
// positive, so adding 0.5 before the truncating cast rounds to nearest.
void rgbToYuv601(Rgb c, uint8_t* y, uint8_t* u, uint8_t* v) {
  const double r = c.r, g = c.g, b = c.b;
  *y = clamp8(static_cast<int>(16.0 + 0.256788 * r + 0.504129 * g + 0.097906 * b + 0.5));
  *u = clamp8(static_cast<int>(128.0 - 0.148223 * r - 0.290993 * g + 0.439216 * b + 0.5));
  *v = clamp8(static_cast<int>(128.0 + 0.439216 * r - 0.367788 * g - 0.071427 * b + 0.5));
}

Rgb testPatternColor(int64_t uid) {
  // Six well separated hues, two brightness steps: twelve tiles in a row look different, and none
  // is close to the pure red, green and blue of the markers.
  static constexpr Rgb kPalette[12] = {
      {230, 140, 40},  {60, 170, 200}, {170, 90, 200}, {200, 200, 60}, {70, 190, 120}, {210, 90, 130},
      {150, 100, 40},  {40, 110, 140}, {110, 60, 140}, {140, 140, 40}, {40, 130, 80},  {150, 60, 90}};
  // The remainder is taken unsigned so that a negative uid still gives an index from 0 to 11. For
  // example, -1 becomes 2^64 - 1 and picks entry 3.
  const uint64_t u = static_cast<uint64_t>(uid);
  return kPalette[u % 12];
}

// A fifth of the shorter side, rounded down to even and at least 2: 640x360 gives 72, and a
// shorter side of 135 gives 27, then 26. An even marker at an even position covers whole 2x2
// chroma blocks.
int testPatternMarkerSize(int width, int height) { return std::max(2, std::min(width, height) / 5) & ~1; }

bool fillRect(TxVideoImageBuffer& buffer, int x, int y, int w, int h, Rgb colour) {
  const TxVideoSize s = buffer.size();
  const int format = buffer.format();
  if (!supported(format) || !buffer.data()) return false;
  const TxPixelFormatEx fmt(format);
  // The row offsets below are computed from the format's own line sizes, so a buffer with fewer
  // bytes than such a frame is refused before anything is written.
  if (buffer.dataSize() < fmt.frameSize(s.width, s.height)) return false;
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(s.width, x + w), y1 = std::min(s.height, y + h);
  // A rectangle that is empty or wholly outside the picture counts as success; false is kept for
  // buffers that cannot be painted.
  if (x0 >= x1 || y0 >= y1) return true;

  uint8_t* p0 = buffer.planeData(0);
  if (format == TX_PIX_FMT_BGRA) {
    const int stride = fmt.bytesPerLine(s.width, 0);
    const uint8_t px[4] = {colour.b, colour.g, colour.r, 255};
    for (int row = y0; row < y1; ++row) {
      uint8_t* d = p0 + static_cast<ptrdiff_t>(row) * stride + x0 * 4;
      for (int col = x0; col < x1; ++col, d += 4) std::memcpy(d, px, 4);
    }
    return true;
  }

  uint8_t yy, uu, vv;
  rgbToYuv601(colour, &yy, &uu, &vv);
  const int yStride = fmt.bytesPerLine(s.width, 0);
  for (int row = y0; row < y1; ++row) {
    std::memset(p0 + static_cast<ptrdiff_t>(row) * yStride + x0, yy, static_cast<size_t>(x1 - x0));
  }
  // The chroma range is widened to every sample the rectangle touches. Columns 3 to 5 (x0 = 3, x1
  // = 6) give samples 1 and 2, so column 2 takes the new chroma too. For an odd width of 5 the end
  // is 3, which includes the last, half covered sample.
  const int cx0 = x0 / 2, cy0 = y0 / 2, cx1 = (x1 + 1) / 2, cy1 = (y1 + 1) / 2;
  if (format == TX_PIX_FMT_YUV420P) {
    uint8_t* pu = buffer.planeData(1);
    uint8_t* pv = buffer.planeData(2);
    const int cStride = fmt.bytesPerLine(s.width, 1);
    for (int row = cy0; row < cy1; ++row) {
      std::memset(pu + static_cast<ptrdiff_t>(row) * cStride + cx0, uu, static_cast<size_t>(cx1 - cx0));
      std::memset(pv + static_cast<ptrdiff_t>(row) * cStride + cx0, vv, static_cast<size_t>(cx1 - cx0));
    }
  } else {  // NV12
    uint8_t* puv = buffer.planeData(1);
    const int cStride = fmt.bytesPerLine(s.width, 1);
    for (int row = cy0; row < cy1; ++row) {
      uint8_t* d = puv + static_cast<ptrdiff_t>(row) * cStride + cx0 * 2;
      for (int col = cx0; col < cx1; ++col, d += 2) {
        d[0] = uu;
        d[1] = vv;
      }
    }
  }
  return true;
}

// Adds up clockwise turns from the device code, the camera code and the flips, and reduces the sum
// at the end. Device code 16 with camera code 64 gives 270 + 90 = 360, hence 0. Codes not listed
// add nothing.
CameraMount cameraMountOf(const PmrVideoFrameContext& context) {
  int turn = 0;
  switch (context.deviceOrientation()) {
    case 8: turn = 180; break;
    case 16: turn = 270; break;
    case 24: turn = 90; break;
    default: break;
  }
  switch (context.cameraOrientation()) {
    case 32: turn += 180; break;
    case 64: turn += 90; break;
    case 96: turn += 270; break;
    default: break;
  }
  const uint16_t device = context.deviceOrientation();
  // The extra half turn applies only to the two device codes that gave a quarter turn above.
  if (context.landscapeFlip() && context.landscapeFlipEnabled && (device == 16 || device == 24)) turn += 180;
  bool mirrored = context.mirror();
  if (const VideoTransformData* t = context.transform; t && t->kind == 0) {
    if (t->mirrorHorizontal) mirrored = !mirrored;
    // A vertical mirror equals a horizontal one plus a half turn. With both flags set the two
    // toggles cancel and only the 180 degrees remain.
    if (t->mirrorVertical) {
      mirrored = !mirrored;
      turn += 180;
    }
  }
  return {turn % 360, mirrored};
}

// Quarter turns swap the sides: a 640x360 buffer with turn 90 is 360x640 upright. A turn of 0 or
// 180 keeps them.
TxVideoSize uprightSize(int width, int height, CameraMount mount) {
  return mount.turn % 180 ? TxVideoSize{height, width} : TxVideoSize{width, height};
}

bool fillUprightRect(TxVideoImageBuffer& buffer, CameraMount mount, int x, int y, int w, int h, Rgb colour) {
  const TxVideoSize s = buffer.size();
  const TxVideoSize u = uprightSize(s.width, s.height, mount);
  // The renderer shows the buffer turned clockwise by `turn`, then mirrored; the buffer is therefore
  // the upright picture mirrored, then turned counter-clockwise by `turn`.
  struct Point {
    int x, y;
  };
  auto toBuffer = [&](int px, int py) {
    if (mount.mirrored) px = u.width - px;
    switch (mount.turn) {
      case 90: return Point{py, u.width - px};
      case 180: return Point{u.width - px, u.height - py};
      case 270: return Point{u.height - py, px};
      default: return Point{px, py};
    }
  };
  // Corners are mapped as edges, not pixel indices, and may change order, hence the min and max
  // below. In a 640x360 buffer with turn 90, an upright rectangle of 10x20 at the origin gets the
  // corners (0, 360) and (20, 350). It is painted 20 wide and 10 high at (0, 350).
  const Point a = toBuffer(x, y), b = toBuffer(x + w, y + h);
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return fillRect(buffer, x0, y0, std::max(a.x, b.x) - x0, std::max(a.y, b.y) - y0, colour);
}

bool fillSolid(TxVideoImageBuffer& buffer, Rgb colour) {
  const TxVideoSize s = buffer.size();
  return fillRect(buffer, 0, 0, s.width, s.height, colour);
}

bool fillTestPattern(TxVideoImageBuffer& buffer, const TestPattern& pattern) {
  const TxVideoSize bs = buffer.size();
  const TxVideoSize s = uprightSize(bs.width, bs.height, pattern.mount);
  const int w = s.width, h = s.height;
  // This first fill also checks the format and the buffer size. The later fills run on the same
  // buffer, so their results are not looked at.
  if (!fillSolid(buffer, testPatternColor(pattern.uid))) return false;
  auto fill = [&](int x, int y, int rw, int rh, Rgb c) { fillUprightRect(buffer, pattern.mount, x, y, rw, rh, c); };

  const int m = testPatternMarkerSize(w, h);
  if (pattern.drawBars) {
    const int top = h * 13 / 16, bottom = h * 14 / 16;
    for (int i = 0; i < 8; ++i) {
      // Both edges come from the same formula, so neighbouring bars meet without a gap and the
      // last one ends at w. A width of 100 gives the edges 0, 12, 25, 37 and so on up to 100.
      const int bx0 = w * i / 8, bx1 = w * (i + 1) / 8;
      fill(bx0, top, bx1 - bx0, bottom - top, kBars[i]);
    }
  }
  fill(0, 0, m, m, kMarkerTopLeft);
  fill(w - m, 0, m, m, kMarkerTopRight);
  fill(0, h - m, m, m, kMarkerBottomLeft);

  if (pattern.drawMovingSquare) {
    const int side = std::max(2, m / 2);
    const int track = w - 2 * m - side;
    if (track > 0) {
      const int period = 2 * track;
      // The square runs back and forth between the top markers. At 640x360, m is 72, side 36,
      // track 460, period 920 and the step 5 pixels per frame. Frame 100 gives 500, which is past
      // the track and folds back to 420.
      int pos = static_cast<int>(pattern.frameIndex * static_cast<uint32_t>(std::max(1, w / 120)) %
                                 static_cast<uint32_t>(period));
      if (pos > track) pos = period - pos;
      fill(m + pos, (m - side) / 2, side, side, Rgb{255, 255, 255});
    }
  }

  if (pattern.drawUid) {
    char text[24];
    const int len = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(pattern.uid));
    // Digits fill about half the width at most and sit between the top band and the centre box.
    const int cell = std::max(1, std::min(w / std::max(8, len * 4 * 2), h / 16));
    // Each character takes four cells, three drawn and one gap, and the last gap is dropped. With
    // five digits at 640x360 the cell is 16, the text is 304x80 and starts at x = 168.
    const int textW = len * 4 * cell - cell, textH = 5 * cell;
    const int ox = (w - textW) / 2;
    // The text keeps at least one cell below the top markers even if that pushes it lower. In the
    // same example the two candidates are 88 and 61, so 88 wins.
    const int oy = std::max(m + cell, h * 7 / 16 - textH - cell);
    for (int i = 0; i < len; ++i) {
      // "%lld" prints only digits and a leading minus, so the index stays within the eleven
      // glyphs.
      const int g = text[i] == '-' ? 10 : text[i] - '0';
      for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 3; ++col) {
          if (kGlyphs[g][row] & (4 >> col)) {
            fill(ox + (i * 4 + col) * cell, oy + row * cell, cell, cell, Rgb{0, 0, 0});
          }
        }
      }
    }
  }
  return true;
}

// Returns null for an unsupported format, a failed allocation or a failed fill, so a caller never
// gets a partly prepared buffer.
std::shared_ptr<TxSoftwareVideoBuffer> makeTestPatternBuffer(int format, int width, int height,
                                                             const TestPattern& pattern) {
  if (!supported(format)) return nullptr;
  auto buffer = TxSoftwareVideoBuffer::create(format, width, height);
  if (!buffer || !fillTestPattern(*buffer, pattern)) return nullptr;
  return buffer;
}

}  // namespace ostrel
