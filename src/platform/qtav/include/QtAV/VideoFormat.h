#pragma once
// Pixel format of a video frame, built from the pixel-format codes the media engine and the
// renderers exchange: FFmpeg 4.x AVPixelFormat numbers (0 YUV420P, 23 NV12, 28 BGRA, hardware 53
// DXVA2, 118 D3D11VA, 174 D3D11; -1 none). Those codes are kept as they are; plane arithmetic comes
// from the installed FFmpeg's descriptors through an explicit mapping by name, because the installed
// FFmpeg numbers the hardware formats differently.
//
// A plain value type; every operation is const and safe on any thread.

#include <QImage>
#include <QString>

namespace QtAV {

class VideoFormat {
 public:
  // The player library's pixel-format names, with its values. The layer knows the FFmpeg code of
  // the 8-bit ones (pixelFormatToFFmpeg); the others build formats without a layout.
  enum PixelFormat {
    Format_Invalid = -1,
    Format_ARGB32,
    Format_BGRA32,
    Format_ABGR32,
    Format_RGBA32,
    Format_RGB32,  // 0xAARRGGBB in native byte order (BGRA bytes here)
    Format_BGR32,
    Format_RGB24,
    Format_BGR24,
    Format_RGB565,
    Format_BGR565,
    Format_RGB555,
    Format_BGR555,
    Format_AYUV444,
    Format_YUV444P,
    Format_YUV422P,
    Format_YUV420P,
    Format_YUV411P,
    Format_YUV410P,
    Format_YV12,
    Format_UYVY,
    Format_VYUY,
    Format_YUYV,
    Format_YVYU,
    Format_NV12,
    Format_NV21,
    Format_IMC1,
    Format_IMC2,
    Format_IMC3,
    Format_IMC4,
    Format_Y8,
    Format_Y16,
    Format_Jpeg,
    Format_YUV420P9LE,
    Format_YUV422P9LE,
    Format_YUV444P9LE,
    Format_YUV420P10LE,
    Format_YUV422P10LE,
    Format_YUV444P10LE,
    Format_YUV420P12LE,
    Format_YUV422P12LE,
    Format_YUV444P12LE,
    Format_YUV420P14LE,
    Format_YUV422P14LE,
    Format_YUV444P14LE,
    Format_YUV420P16LE,
    Format_YUV422P16LE,
    Format_YUV444P16LE,
    Format_YUV420P9BE,
    Format_YUV422P9BE,
    Format_YUV444P9BE,
    Format_YUV420P10BE,
    Format_YUV422P10BE,
    Format_YUV444P10BE,
    Format_YUV420P12BE,
    Format_YUV422P12BE,
    Format_YUV444P12BE,
    Format_YUV420P14BE,
    Format_YUV422P14BE,
    Format_YUV444P14BE,
    Format_YUV420P16BE,
    Format_YUV422P16BE,
    Format_YUV444P16BE,
    Format_RGB48,
    Format_RGB48LE,
    Format_RGB48BE,
    Format_BGR48,
    Format_BGR48LE,
    Format_BGR48BE,
    Format_RGBA64,
    Format_RGBA64LE,
    Format_RGBA64BE,
    Format_BGRA64,
    Format_BGRA64LE,
    Format_BGRA64BE,
    Format_VYU,
    Format_XYZ12,
    Format_XYZ12LE,
    Format_XYZ12BE,
    Format_User
  };
  // Between pixel formats and FFmpeg 4.x codes; Format_Invalid / -1 where there is none. Several
  // names share a code (YV12 and YUV420P; RGB32 and BGRA32 here): from a code comes the first.
  static PixelFormat pixelFormatFromFFmpeg(int ff);
  static int pixelFormatToFFmpeg(PixelFormat fmt);
  // Between pixel formats and QImage formats (QImage::Format_ARGB32 is Format_BGRA32 here, its
  // byte order); Format_Invalid / QImage::Format_Invalid where there is none.
  static PixelFormat pixelFormatFromImageFormat(QImage::Format format);
  static QImage::Format imageFormatFromPixelFormat(PixelFormat format);

  // Invalid by default.
  VideoFormat(PixelFormat format = Format_Invalid);
  // From an FFmpeg 4.x pixel-format code. A code without a known layout gives a format without
  // planes.
  VideoFormat(int ffmpegFormat);
  VideoFormat(QImage::Format format);

  // True for every code but -1 (none), known or not.
  bool isValid() const;
  // The FFmpeg 4.x code this format was built from (-1 for none).
  int pixelFormatFFmpeg() const { return code_; }
  PixelFormat pixelFormat() const { return pixelFormatFromFFmpeg(code_); }
  QImage::Format imageFormat() const { return imageFormatFromPixelFormat(pixelFormat()); }
  // FFmpeg's name ("yuv420p", "nv12", "bgra", "d3d11", ...), empty when invalid.
  QString name() const;

  // A GPU surface format (its pixels are reached through a surface interop, not through planes).
  bool isHWAccelerated() const;
  int planeCount() const { return planes_; }
  int channels() const { return channels_; }
  // More than one plane (NV12 counts as planar).
  bool isPlanar() const { return planes_ > 1; }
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
