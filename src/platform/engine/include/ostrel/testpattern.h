#pragma once
// A known, checkable picture for tests, benchmarks and the demo.
//
// Layout of a w x h pattern (all in picture coordinates, before any rotation or mirroring):
//   - background: the uid's colour (testPatternColor(uid));
//   - corner markers, squares of side markerSize(w, h): top-left red, top-right green,
//     bottom-left blue; the bottom-right corner stays background, so every rotation and mirror is
//     told apart by which colour sits in which corner;
//   - a strip of eight colour bars (white, yellow, cyan, green, magenta, red, blue, black) across
//     the full width, in rows [h*13/16, h*14/16);
//   - a moving white square, side markerSize/2, on the top band between the two top markers; its
//     position advances with the frame index;
//   - optionally the uid as black digits above the centre;
//   - the centre box (the middle eighth in each direction) is always plain background.
// YUV formats are written with BT.601 limited-range coefficients.

#include <cstdint>
#include <memory>

#include "ostrel/txvideoimagebuffer.h"

namespace ostrel {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

constexpr Rgb kMarkerTopLeft{255, 0, 0};
constexpr Rgb kMarkerTopRight{0, 255, 0};
constexpr Rgb kMarkerBottomLeft{0, 0, 255};

struct TestPattern {
  int64_t uid = 0;
  uint32_t frameIndex = 0;
  bool drawUid = true;
  bool drawMovingSquare = true;
  bool drawBars = true;
};

// Background colour of a uid: a saturated, mid-bright hue that differs from the marker colours.
Rgb testPatternColor(int64_t uid);
int testPatternMarkerSize(int width, int height);

// BT.601 limited-range conversion used by the generators.
void rgbToYuv601(Rgb c, uint8_t* y, uint8_t* u, uint8_t* v);

// Draws the pattern into a software buffer of format 0, 23 or 28 (planes back to back).
bool fillTestPattern(TxVideoImageBuffer& buffer, const TestPattern& pattern);
// Fills a whole buffer of format 0, 23 or 28 with one colour.
bool fillSolid(TxVideoImageBuffer& buffer, Rgb colour);
// Fills a rectangle (clipped to the picture) of a buffer of format 0, 23 or 28 with one colour.
// For 4:2:0 formats the chroma covers the rectangle rounded outwards to even coordinates.
bool fillRect(TxVideoImageBuffer& buffer, int x, int y, int w, int h, Rgb colour);

// A new software buffer with the pattern drawn; null for unsupported formats or sizes.
std::shared_ptr<TxSoftwareVideoBuffer> makeTestPatternBuffer(int format, int width, int height,
                                                             const TestPattern& pattern);

}  // namespace ostrel
