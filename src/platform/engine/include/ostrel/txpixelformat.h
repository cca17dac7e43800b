#pragma once
// Pixel-format codes of the media engine. They are FFmpeg 4.x AVPixelFormat numbers, fixed here as
// our own constants: the FFmpeg installed on a build machine may number them differently (5.x moved
// the hardware formats), so they are never taken from FFmpeg's headers. txToAVPixelFormat() maps a
// code to the installed FFmpeg's number, by name, where plane arithmetic from FFmpeg is wanted.

#include <cstdint>

enum TxPixelFormat : int {
  TX_PIX_FMT_NONE = -1,
  TX_PIX_FMT_YUV420P = 0,
  TX_PIX_FMT_YUYV422 = 1,
  TX_PIX_FMT_RGB24 = 2,
  TX_PIX_FMT_BGR24 = 3,
  TX_PIX_FMT_YUV422P = 4,
  TX_PIX_FMT_YUV444P = 5,
  TX_PIX_FMT_GRAY8 = 8,
  TX_PIX_FMT_YUVJ420P = 12,
  TX_PIX_FMT_NV12 = 23,
  TX_PIX_FMT_NV21 = 24,
  TX_PIX_FMT_ARGB = 25,
  TX_PIX_FMT_RGBA = 26,
  TX_PIX_FMT_ABGR = 27,
  TX_PIX_FMT_BGRA = 28,
  TX_PIX_FMT_DXVA2_VLD = 53,
  TX_PIX_FMT_D3D11VA_VLD = 118,
  TX_PIX_FMT_D3D11 = 174,
};

// FFmpeg's name of an engine code ("yuv420p", "d3d11", ...), or null for codes the engine doesn't know.
const char* txPixelFormatName(int code);
// The installed FFmpeg's AVPixelFormat number for an engine code, or -1 (AV_PIX_FMT_NONE).
int txToAVPixelFormat(int code);
// The engine code of an installed FFmpeg AVPixelFormat number, or -1 when the engine doesn't know it.
int txFromAVPixelFormat(int avFormat);

inline bool txIsHardwareFormat(int code) {
  return code == TX_PIX_FMT_DXVA2_VLD || code == TX_PIX_FMT_D3D11VA_VLD || code == TX_PIX_FMT_D3D11;
}

// Plane layout of a pixel format. Copyable value type; an unknown code gives a descriptor with no planes.
class TxPixelFormatEx {
 public:
  explicit TxPixelFormatEx(int code = TX_PIX_FMT_NONE);
  TxPixelFormatEx(const TxPixelFormatEx&) = default;
  TxPixelFormatEx& operator=(const TxPixelFormatEx&) = default;

  int code() const { return code_; }
  bool isValid() const { return planeCount_ > 0 || isHardware(); }
  bool isHardware() const { return txIsHardwareFormat(code_); }
  int planeCount() const { return planeCount_; }
  bool isPlanar() const { return planeCount_ > 1; }
  bool isBiPlanar() const { return planeCount_ == 2; }
  bool isPacked() const { return planeCount_ == 1; }
  bool hasAlpha() const { return hasAlpha_; }
  bool isRgb() const { return isRgb_; }
  int bitsPerPixel() const { return bitsPerPixel_; }
  int chromaShiftW() const { return log2ChromaW_; }
  int chromaShiftH() const { return log2ChromaH_; }

  // Tight bytes per row of a plane for a frame width (no padding), 0 for a plane the format lacks.
  int bytesPerLine(int width, int plane) const;
  // Rows of a plane for a frame height.
  int planeHeight(int height, int plane) const;
  int planeWidth(int width, int plane) const;
  // Bytes of all planes back to back, tight rows.
  int64_t frameSize(int width, int height) const;

  bool operator==(const TxPixelFormatEx& o) const { return code_ == o.code_; }
  bool operator!=(const TxPixelFormatEx& o) const { return code_ != o.code_; }

 private:
  int code_ = TX_PIX_FMT_NONE;
  int planeCount_ = 0;
  int log2ChromaW_ = 0;
  int log2ChromaH_ = 0;
  int bitsPerPixel_ = 0;
  bool hasAlpha_ = false;
  bool isRgb_ = false;
};
