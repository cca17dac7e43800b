#pragma once
// A known, checkable picture for tests, benchmarks and the demo.
//
// Layout of a w x h pattern (in the upright picture, before any rotation or mirroring):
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
//
// A pattern can be delivered as a camera would deliver it: the sensor's picture is turned and
// mirrored by the camera's mount, and the frame context's codes tell the renderer how to turn it
// back. The pattern is then laid out on the upright picture (the buffer's size, swapped for quarter
// turns) and written into the buffer turned the way the mount turns it.

#include <cstdint>
#include <memory>

#include "ostrel/txvideoimagebuffer.h"

class PmrVideoFrameContext;

namespace ostrel {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

constexpr Rgb kMarkerTopLeft{255, 0, 0};
constexpr Rgb kMarkerTopRight{0, 255, 0};
constexpr Rgb kMarkerBottomLeft{0, 0, 255};

// How a camera's mount turns the pictures it delivers: to show one upright, a renderer turns it
// `turn` degrees clockwise (0, 90, 180 or 270), then mirrors it left to right when `mirrored`.
struct CameraMount {
  int turn = 0;
  bool mirrored = false;
};

// The mount a frame context's orientation codes, mirror flag and transform record describe: device
// orientation 8/16/24 asks for 180/270/90 degrees clockwise, camera orientation 32/64/96 for
// 180/90/270 (other codes for none), a landscape flip (flag and enable byte, devices 16 and 24) for
// a half turn more; the mirror flag and the record's left-right mirror for a mirror each, the
// record's top-bottom mirror for a mirror and a half turn.
CameraMount cameraMountOf(const PmrVideoFrameContext& context);

struct TestPattern {
  int64_t uid = 0;
  CameraMount mount;  // identity: the buffer holds the upright picture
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
// The same with the rectangle given in the upright picture of a camera with `mount`.
bool fillUprightRect(TxVideoImageBuffer& buffer, CameraMount mount, int x, int y, int w, int h, Rgb colour);
// The upright picture's size for a buffer of w x h delivered with `mount`.
TxVideoSize uprightSize(int width, int height, CameraMount mount);

// A new software buffer with the pattern drawn; null for unsupported formats or sizes.
std::shared_ptr<TxSoftwareVideoBuffer> makeTestPatternBuffer(int format, int width, int height,
                                                             const TestPattern& pattern);

}  // namespace ostrel
