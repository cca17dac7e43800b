/*
 * Describes how a picture's bytes are laid out: how many planes it has, how wide their rows are,
 * whether it is RGB or carries alpha. The constructors reduce the layer's own formats and QImage
 * formats to one integer code, and the constructor taking that code caches the properties it reads
 * from FFmpeg's pixel descriptor. The size methods answer per plane from those cached values,
 * except bytesPerLine(), which asks FFmpeg again. Two tables translate between the numberings and
 * are searched from the top, so row order settles the ambiguous cases.
 */
#include "QtAV/VideoFormat.h"

#include <ostrel/txpixelformat.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace QtAV {

namespace {

// Pixel formats and FFmpeg 4.x codes, in the order a code looks its name up.
struct PixelFormatCode {
  VideoFormat::PixelFormat fmt;
  int ff;
};
// The first match wins in both directions, so the preferred row must come first. Code 0 reads back
// as Format_YUV420P although Format_YV12 also maps to it, and code 12 reads as Format_YUV420P,
// which itself converts to 0.
constexpr PixelFormatCode kPixelFormatCodes[] = {
    {VideoFormat::Format_YUV420P, 0}, {VideoFormat::Format_YV12, 0},     {VideoFormat::Format_YUYV, 1},
    {VideoFormat::Format_RGB24, 2},   {VideoFormat::Format_BGR24, 3},    {VideoFormat::Format_YUV422P, 4},
    {VideoFormat::Format_YUV444P, 5}, {VideoFormat::Format_YUV410P, 6},  {VideoFormat::Format_YUV411P, 7},
    {VideoFormat::Format_Y8, 8},      {VideoFormat::Format_YUV420P, 12}, {VideoFormat::Format_UYVY, 15},
    {VideoFormat::Format_NV12, 23},   {VideoFormat::Format_NV21, 24},    {VideoFormat::Format_ARGB32, 25},
    {VideoFormat::Format_RGBA32, 26}, {VideoFormat::Format_ABGR32, 27},  {VideoFormat::Format_BGRA32, 28},
    {VideoFormat::Format_Y16, 30},
    // Native byte order (little endian): 0xAARRGGBB is B G R A in memory.
    {VideoFormat::Format_RGB32, 28},  {VideoFormat::Format_BGR32, 26},
};

struct PixelFormatImage {
  VideoFormat::PixelFormat fmt;
  QImage::Format image;
};
// Format_RGB32 appears twice: converting it to a QImage format stops at Format_ARGB32, while
// QImage's Format_RGB32 is still recognised through the row after it.
constexpr PixelFormatImage kPixelFormatImages[] = {
    {VideoFormat::Format_BGRA32, QImage::Format_ARGB32}, {VideoFormat::Format_RGB32, QImage::Format_ARGB32},
    {VideoFormat::Format_RGB32, QImage::Format_RGB32},   {VideoFormat::Format_RGBA32, QImage::Format_RGBA8888},
    {VideoFormat::Format_RGB24, QImage::Format_RGB888},
};

}  // namespace

VideoFormat::PixelFormat VideoFormat::pixelFormatFromFFmpeg(int ff) {
  for (const PixelFormatCode& c : kPixelFormatCodes) {
    if (c.ff == ff) return c.fmt;
  }
  return Format_Invalid;
}

int VideoFormat::pixelFormatToFFmpeg(PixelFormat fmt) {
  for (const PixelFormatCode& c : kPixelFormatCodes) {
    if (c.fmt == fmt) return c.ff;
  }
  // isValid() rejects exactly this code, so a format missing from the table gives an invalid
  // VideoFormat.
  return -1;
}

VideoFormat::PixelFormat VideoFormat::pixelFormatFromImageFormat(QImage::Format format) {
  for (const PixelFormatImage& c : kPixelFormatImages) {
    if (c.image == format) return c.fmt;
  }
  return Format_Invalid;
}

QImage::Format VideoFormat::imageFormatFromPixelFormat(PixelFormat format) {
  for (const PixelFormatImage& c : kPixelFormatImages) {
    if (c.fmt == format) return c.image;
  }
  return QImage::Format_Invalid;
}

VideoFormat::VideoFormat(PixelFormat format) : VideoFormat(pixelFormatToFFmpeg(format)) {}

VideoFormat::VideoFormat(QImage::Format format) : VideoFormat(pixelFormatFromImageFormat(format)) {}

VideoFormat::VideoFormat(int ffmpegFormat) : code_(ffmpegFormat) {
  const int av = txToAVPixelFormat(ffmpegFormat);
  const AVPixFmtDescriptor* desc = av < 0 ? nullptr : av_pix_fmt_desc_get(static_cast<AVPixelFormat>(av));
  if (!desc) return;  // a code without a descriptor: valid, but without planes
  hw_ = (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0 || txIsHardwareFormat(ffmpegFormat);
  if (hw_) return;  // opaque: no planes, no components
  planes_ = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(av));
  if (planes_ < 0) planes_ = 0;
  channels_ = desc->nb_components;
  bpp_ = av_get_bits_per_pixel(desc);
  log2ChromaW_ = desc->log2_chroma_w;
  log2ChromaH_ = desc->log2_chroma_h;
  rgb_ = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  alpha_ = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  // A plane's pixel holds, at most, its widest component step (bytes) times 8 bits; packed RGB with
  // padding (bgr0) is still 32 bits a pixel.
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    if (comp.plane < 0 || comp.plane > 3) continue;
    // In NV12 the U and V components share plane 1 with a step of 2 bytes, so that plane gets 16
    // bits while plane 0 gets 8.
    const int bits = comp.step * 8;
    if (bits > planeBits_[comp.plane]) planeBits_[comp.plane] = bits;
  }
}

bool VideoFormat::isValid() const { return code_ != -1; }

QString VideoFormat::name() const {
  const char* n = txPixelFormatName(code_);
  return n ? QString::fromLatin1(n) : QString();
}

bool VideoFormat::isHWAccelerated() const { return hw_; }

int VideoFormat::bitsPerPixel(int plane) const {
  return plane >= 0 && plane < planes_ ? planeBits_[plane] : 0;
}

int VideoFormat::bytesPerLine(int width, int plane) const {
  if (plane < 0 || plane >= planes_ || width < 0) return 0;
  const int av = txToAVPixelFormat(code_);
  // A failure comes back from FFmpeg as a negative number; callers see 0 instead.
  const int n = av_image_get_linesize(static_cast<AVPixelFormat>(av), width, plane);
  return n > 0 ? n : 0;
}

int VideoFormat::chromaWidth(int lumaWidth) const {
  // Negating before and after the right shift rounds up, so an odd size keeps its last chroma
  // sample: with a shift of 1, width 5 gives -5 >> 1 = -3, hence 3.
  return lumaWidth <= 0 ? 0 : -((-lumaWidth) >> log2ChromaW_);
}

int VideoFormat::chromaHeight(int lumaHeight) const {
  return lumaHeight <= 0 ? 0 : -((-lumaHeight) >> log2ChromaH_);
}

// Counts samples, not bytes: plane 1 of an NV12 picture 5 pixels wide is 3 wide, each a U and V
// pair.
int VideoFormat::width(int lumaWidth, int plane) const {
  if (plane < 0 || plane >= planes_) return 0;
  // Chroma planes are planes 1 and 2 of YUV formats; alpha (plane 3) and RGB planes are full size.
  return (plane == 1 || plane == 2) && !rgb_ ? chromaWidth(lumaWidth) : qMax(lumaWidth, 0);
}

int VideoFormat::height(int lumaHeight, int plane) const {
  if (plane < 0 || plane >= planes_) return 0;
  return (plane == 1 || plane == 2) && !rgb_ ? chromaHeight(lumaHeight) : qMax(lumaHeight, 0);
}

}  // namespace QtAV
