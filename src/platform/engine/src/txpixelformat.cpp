/*
 * Translates between the engine's pixel format codes and the numbers of the linked FFmpeg, and
 * computes plane layouts. Both directions of the translation go through one table of names.
 * TxPixelFormatEx reads the FFmpeg descriptor in its constructor, and its size methods build on
 * the stored plane count and chroma shifts.
 */
#include "ostrel/txpixelformat.h"

#include <iterator>
#include <string_view>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Engine code (FFmpeg 4.x numbering) -> FFmpeg name. Names are stable across FFmpeg releases,
// numbers are not, so the installed number is looked up by name.
struct FormatName {
  int code;
  const char* name;
};
constexpr FormatName kFormatNames[] = {
    {TX_PIX_FMT_YUV420P, "yuv420p"},   {TX_PIX_FMT_YUYV422, "yuyv422"},
    {TX_PIX_FMT_RGB24, "rgb24"},       {TX_PIX_FMT_BGR24, "bgr24"},
    {TX_PIX_FMT_YUV422P, "yuv422p"},   {TX_PIX_FMT_YUV444P, "yuv444p"},
    {TX_PIX_FMT_GRAY8, "gray"},        {TX_PIX_FMT_YUVJ420P, "yuvj420p"},
    {TX_PIX_FMT_NV12, "nv12"},         {TX_PIX_FMT_NV21, "nv21"},
    {TX_PIX_FMT_ARGB, "argb"},         {TX_PIX_FMT_RGBA, "rgba"},
    {TX_PIX_FMT_ABGR, "abgr"},         {TX_PIX_FMT_BGRA, "bgra"},
    {TX_PIX_FMT_DXVA2_VLD, "dxva2_vld"}, {TX_PIX_FMT_D3D11VA_VLD, "d3d11va_vld"},
    {TX_PIX_FMT_D3D11, "d3d11"},
};

}  // namespace

const char* txPixelFormatName(int code) {
  for (const auto& f : kFormatNames) {
    if (f.code == code) return f.name;
  }
  return nullptr;
}

int txToAVPixelFormat(int code) {
  // Resolved once per process: av_get_pix_fmt() walks every descriptor, and this sits on frame paths.
  struct Table {
    // Entry i belongs to kFormatNames[i]. A name the linked FFmpeg does not know is stored as
    // AV_PIX_FMT_NONE, the same answer an unlisted code gets.
    int av[std::size(kFormatNames)];
    Table() {
      for (size_t i = 0; i < std::size(kFormatNames); ++i) av[i] = av_get_pix_fmt(kFormatNames[i].name);
    }
  };
  // A local static is initialised on the first call, and only once even when several threads
  // arrive together.
  static const Table table;
  for (size_t i = 0; i < std::size(kFormatNames); ++i) {
    if (kFormatNames[i].code == code) return table.av[i];
  }
  return AV_PIX_FMT_NONE;
}

int txFromAVPixelFormat(int avFormat) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(avFormat));
  if (!name) return TX_PIX_FMT_NONE;
  for (const auto& f : kFormatNames) {
    // The string_view makes this a comparison of characters; two plain pointers would compare
    // addresses.
    if (std::string_view(f.name) == name) return f.code;
  }
  return TX_PIX_FMT_NONE;
}

TxPixelFormatEx::TxPixelFormatEx(int code) : code_(code) {
  const int av = txToAVPixelFormat(code);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(av));
  if (!desc) {
    // A listed code that FFmpeg cannot describe keeps its code but gets no layout. An unlisted one
    // becomes TX_PIX_FMT_NONE.
    code_ = txPixelFormatName(code) ? code : TX_PIX_FMT_NONE;
    return;
  }
  if (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) return;  // no CPU planes
  planeCount_ = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(av));
  log2ChromaW_ = desc->log2_chroma_w;
  log2ChromaH_ = desc->log2_chroma_h;
  bitsPerPixel_ = av_get_bits_per_pixel(desc);
  hasAlpha_ = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  isRgb_ = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

int TxPixelFormatEx::planeWidth(int width, int plane) const {
  if (plane < 0 || plane >= planeCount_ || width <= 0) return 0;
  // Shifting the negated width rounds down, so negating back rounds up: for width 5 and shift 1,
  // -5 >> 1 is -3, giving 3. The result counts samples, not bytes, and plane 3 (alpha) keeps the
  // full width.
  if ((plane == 1 || plane == 2) && !isRgb_) return -((-width) >> log2ChromaW_);  // round up
  return width;
}

int TxPixelFormatEx::planeHeight(int height, int plane) const {
  if (plane < 0 || plane >= planeCount_ || height <= 0) return 0;
  if ((plane == 1 || plane == 2) && !isRgb_) return -((-height) >> log2ChromaH_);
  return height;
}

int TxPixelFormatEx::bytesPerLine(int width, int plane) const {
  if (plane < 0 || plane >= planeCount_ || width <= 0) return 0;
  const int av = txToAVPixelFormat(code_);
  // This is a byte count without alignment padding. The interleaved chroma of NV12 at width 5 has
  // 3 samples of 2 bytes, so 6 bytes.
  return av_image_get_linesize(static_cast<AVPixelFormat>(av), width, plane);
}

int64_t TxPixelFormatEx::frameSize(int width, int height) const {
  int64_t total = 0;
  for (int p = 0; p < planeCount_; ++p) {
    // The cast comes before the product so that large frames do not overflow int. NV12 at 5x3
    // gives 5 * 3 + 6 * 2 = 27 bytes.
    total += static_cast<int64_t>(bytesPerLine(width, p)) * planeHeight(height, p);
  }
  return total;
}
