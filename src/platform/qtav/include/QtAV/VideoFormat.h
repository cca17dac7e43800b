#pragma once
// Pixel format of a video frame, built from the pixel-format codes the media engine and the
// renderers exchange: FFmpeg 4.x AVPixelFormat numbers (0 YUV420P, 23 NV12, 28 BGRA, hardware 53
// DXVA2, 118 D3D11VA, 174 D3D11; -1 none). Those codes are kept as they are; plane arithmetic comes
// from the installed FFmpeg's descriptors through an explicit mapping by name, because the installed
// FFmpeg numbers the hardware formats differently.
//
// A plain value type; every operation is const and safe on any thread.

#include <QString>

namespace QtAV {

class VideoFormat {
 public:
  // An invalid format.
  VideoFormat();
  // From an FFmpeg 4.x pixel-format code. A code without a known layout gives a format without
  // planes.
  explicit VideoFormat(int ffmpegFormat);

  // True for every code but -1 (none), known or not.
  bool isValid() const;
  // The FFmpeg 4.x code this format was built from (-1 for none).
  int pixelFormatFFmpeg() const { return code_; }
  // FFmpeg's name ("yuv420p", "nv12", "bgra", "d3d11", ...), empty when invalid.
  QString name() const;

  // A GPU surface format (its pixels are reached through a surface interop, not through planes).
  bool isHardware() const;
  int planeCount() const { return planes_; }
  int channels() const { return channels_; }
  // More than one plane (NV12 counts as planar).
  bool isPlanar() const { return planes_ > 1; }
  // Exactly two planes: luma and interleaved chroma.
  bool isBiPlanar() const { return planes_ == 2; }
  // One plane holding every component.
  bool isPacked() const { return planes_ == 1; }
  bool isRGB() const { return rgb_; }
  bool hasAlpha() const { return alpha_; }

  // Average bits per pixel over all planes (12 for YUV420P and NV12, 32 for BGRA).
  int bitsPerPixel() const { return bpp_; }
  // Bits of one pixel within plane `plane` (8 for each YUV420P plane, 16 for the NV12 chroma plane).
  int bitsPerPixel(int plane) const;
  int bytesPerPixel(int plane) const { return (bitsPerPixel(plane) + 7) / 8; }

  // Tight bytes of one row of plane `plane` for a frame `width` pixels wide; 0 for a plane the
  // format lacks or a negative width.
  int bytesPerLine(int width, int plane) const;
  // Width / height of the chroma planes for a luma width / height (rounded up).
  int chromaWidth(int lumaWidth) const;
  int chromaHeight(int lumaHeight) const;
  // Width / height of plane `plane` in pixels of that plane.
  int width(int lumaWidth, int plane) const;
  int height(int lumaHeight, int plane) const;

  bool operator==(const VideoFormat& o) const { return code_ == o.code_; }
  bool operator!=(const VideoFormat& o) const { return code_ != o.code_; }

 private:
  int code_ = -1;
  int planes_ = 0;
  int channels_ = 0;
  int bpp_ = 0;
  int log2ChromaW_ = 0;
  int log2ChromaH_ = 0;
  int planeBits_[4] = {0, 0, 0, 0};
  bool rgb_ = false;
  bool alpha_ = false;
  bool hw_ = false;
};

}  // namespace QtAV
