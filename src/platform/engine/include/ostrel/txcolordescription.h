#pragma once
// How a frame's samples are to be read: matrix, range and the shape of its pixels. This is our own
// addition to the engine interface; a frame that sets nothing reads as it always has (the paths'
// fixed BT.601-style conversion, square pixels).

#include <ovkcolor/yuvtorgb.h>

using TxColorMatrix = ovkcolor::Matrix;
using TxColorRange = ovkcolor::Range;

struct TxColorDescription {
  TxColorMatrix matrix = TxColorMatrix::Unspecified;
  TxColorRange range = TxColorRange::Unspecified;
  // Sample (pixel) aspect ratio, width : height of one pixel; 1:1 unless set. A side of 0 or less
  // means unknown and reads as square.
  int sampleAspectNum = 1;
  int sampleAspectDen = 1;

  // Whether matrix or range were given (a frame without either keeps each path's old conversion).
  bool hasColor() const { return matrix != TxColorMatrix::Unspecified || range != TxColorRange::Unspecified; }
  float sampleAspect() const {
    return sampleAspectNum > 0 && sampleAspectDen > 0 ? float(sampleAspectNum) / float(sampleAspectDen) : 1.0f;
  }
  // The picture's shape on screen: width x sample aspect over height; 0 for an empty size.
  float displayAspect(int width, int height) const {
    return width > 0 && height > 0 ? float(width) * sampleAspect() / float(height) : 0.0f;
  }
  // The conversion of YUV samples to RGB as a native renderer applies it.
  ovkcolor::YuvToRgb nativeCoefficients() const { return ovkcolor::nativeCoefficients(matrix, range); }

  bool operator==(const TxColorDescription& o) const {
    return matrix == o.matrix && range == o.range && sampleAspect() == o.sampleAspect();
  }
  bool operator!=(const TxColorDescription& o) const { return !(*this == o); }
};
