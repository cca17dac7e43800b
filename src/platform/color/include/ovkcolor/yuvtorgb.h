#pragma once
// Y'CbCr to RGB conversion: the one table of coefficients the whole project converts colour with.
//
// A conversion is rgb = m * (Y, U, V) + offset, with Y, U, V and RGB normalised to [0, 1] (an 8-bit
// sample divided by 255), so it can go into a shader as one matrix and one vector whatever the
// matrix and range are.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ovkcolor {

// The matrix of a Y'CbCr signal. Unspecified means "as the drawing path has always read it".
enum class Matrix : uint8_t { Unspecified = 0, BT601 = 1, BT709 = 2, BT2020 = 3 };
// Range of the samples: Limited is 16..235 (luma) and 16..240 (chroma), Full all of 0..255.
enum class Range : uint8_t { Unspecified = 0, Limited = 1, Full = 2 };

struct YuvToRgb {
  float m[3][3];    // rows R, G, B; columns Y, U, V
  float offset[3];  // added to each row
};

// Luma weights (Kr, Kb) of each matrix; Unspecified reads as BT.601.
inline void lumaWeights(Matrix matrix, double* kr, double* kb) {
  switch (matrix) {
    case Matrix::BT709: *kr = 0.2126, *kb = 0.0722; return;
    case Matrix::BT2020: *kr = 0.2627, *kb = 0.0593; return;
    default: *kr = 0.299, *kb = 0.114; return;
  }
}

// The conversion in centred form, as shaders that first take the offsets off the samples write it:
// with c = Y - yBias, d = U - cBias, e = V - cBias,
//   r = k c + rv e,   g = k c - gu d - gv e,   b = k c + bu d.
// Every matrix and range of the table has this shape.
struct CentredYuvToRgb {
  float k, rv, gu, gv, bu;
  float yBias, cBias;
};

namespace detail {
struct Centred {
  double k, rv, gu, gv, bu, yBias, cBias;
};
inline Centred centred(Matrix matrix, Range range) {
  double kr = 0, kb = 0;
  lumaWeights(matrix, &kr, &kb);
  const double kg = 1.0 - kr - kb;
  const bool full = range == Range::Full;
  const double ys = full ? 1.0 : 255.0 / 219.0;  // luma scale
  const double cs = full ? 1.0 : 255.0 / 224.0;  // chroma scale
  return {ys,
          2.0 * (1.0 - kr) * cs,
          2.0 * kb * (1.0 - kb) / kg * cs,
          2.0 * kr * (1.0 - kr) / kg * cs,
          2.0 * (1.0 - kb) * cs,
          full ? 0.0 : 16.0 / 255.0,
          128.0 / 255.0};
}
}  // namespace detail

// The exact conversion of a matrix and range; an unspecified matrix is BT.601, an unspecified
// range limited.
inline YuvToRgb coefficients(Matrix matrix, Range range) {
  const detail::Centred k = detail::centred(matrix, range);
  const double ys = k.k, yo = k.yBias, co = k.cBias;
  const double rv = k.rv, bu = k.bu, gu = -k.gu, gv = -k.gv;
  YuvToRgb c = {{{float(ys), 0.f, float(rv)}, {float(ys), float(gu), float(gv)}, {float(ys), float(bu), 0.f}},
                {float(-ys * yo - rv * co), float(-ys * yo - gu * co - gv * co), float(-ys * yo - bu * co)}};
  return c;
}

inline CentredYuvToRgb centredCoefficients(Matrix matrix, Range range) {
  const detail::Centred k = detail::centred(matrix, range);
  return {float(k.k), float(k.rv), float(k.gu), float(k.gv), float(k.bu), float(k.yBias), float(k.cBias)};
}

// The fixed conversion the EGL stream road draws frames without a colour description with:
// limited-range BT.601 with the luma offset taken as 16/256 and chroma centred on 0.5.
inline CentredYuvToRgb streamDefault() {
  return {1.164383f, 1.596027f, 0.391762f, 0.812968f, 2.017232f, 16.f / 256.f, 0.5f};
}

// The stream road's conversion for a description: none keeps streamDefault(), anything described
// is exact.
inline CentredYuvToRgb streamCoefficients(Matrix matrix, Range range) {
  if (matrix == Matrix::Unspecified && range == Range::Unspecified) return streamDefault();
  return centredCoefficients(matrix, range);
}

// The fixed conversion the native renderers (and the engine's video processor) draw frames without
// a colour description with: y = 1.1643 Y - 0.0625 (the product first), chroma centred on 0.5.
// Close to limited-range BT.601, but a little brighter; kept so that such frames look as they
// always have.
inline YuvToRgb nativeDefault() {
  YuvToRgb c = {{{1.1643f, 0.f, 1.5958f}, {1.1643f, -0.39173f, -0.81290f}, {1.1643f, 2.017f, 0.f}},
                {-0.0625f - 1.5958f * 0.5f, -0.0625f + 0.39173f * 0.5f + 0.81290f * 0.5f,
                 -0.0625f - 2.017f * 0.5f}};
  return c;
}

// The conversion for a description as the native paths read it: no description at all keeps
// nativeDefault(); anything described is exact.
inline YuvToRgb nativeCoefficients(Matrix matrix, Range range) {
  if (matrix == Matrix::Unspecified && range == Range::Unspecified) return nativeDefault();
  return coefficients(matrix, range);
}

// One pixel on the CPU, rounded and clamped to 0..255; rgb gets R, G, B.
inline void convert(const YuvToRgb& c, uint8_t y, uint8_t u, uint8_t v, uint8_t rgb[3]) {
  const float s[3] = {y / 255.0f, u / 255.0f, v / 255.0f};
  for (int i = 0; i < 3; ++i) {
    const float x = c.m[i][0] * s[0] + c.m[i][1] * s[1] + c.m[i][2] * s[2] + c.offset[i];
    rgb[i] = uint8_t(std::lround(std::min(1.0f, std::max(0.0f, x)) * 255.0f));
  }
}

}  // namespace ovkcolor
