#pragma once
// Decoded frames of the media engine. Always held by std::shared_ptr. Every buffer counts itself in
// a process-wide live count, so tests and hosts can prove that nothing leaks; an optional observer
// sees each buffer die on the thread where it dies.

#include <cstdint>
#include <functional>
#include <memory>

#include "ostrel/txcolordescription.h"
#include "ostrel/txpixelformat.h"
#include "ostrel/videosurfaceinterop.h"

struct ID3D11Texture2D;  // Direct3D 11 texture (the platform's COM interface)

struct TxVideoSize {
  int width = 0;
  int height = 0;
};

class TxVideoImageBuffer {
 public:
  virtual ~TxVideoImageBuffer();                              // slot 0
  virtual TxVideoSize size() const = 0;                       // slot 1
  virtual int width() const { return size().width; }          // slot 2
  virtual int height() const { return size().height; }        // slot 3
  // Start of the plane bytes, planes back to back with tight rows; null when there is no CPU copy.
  // A buffer whose planes have their own strides starts plane 0 here; read it by planeData/planeStride.
  virtual uint8_t* data() const = 0;                          // slot 4
  virtual int dataSize() const = 0;                           // slot 5: bytes at data()
  virtual int format() const = 0;                             // slot 6: software pixel format
  virtual void setTimestamp(int64_t ts) { timestamp_ = ts; }  // slot 7
  virtual int64_t timestamp() const { return timestamp_; }    // slot 8
  virtual int hwFormat() const { return TX_PIX_FMT_NONE; }    // slot 9: hardware format, -1 none
  virtual int planeCount() const;                             // slot 10
  // Start of plane `plane` (rows planeStride() bytes apart; tight unless the buffer says otherwise), or null.
  virtual uint8_t* planeData(int plane) const;                // slot 11
  virtual int planeStride(int plane) const;                   // slot 12
  // Copies the frame into Direct3D 11 textures laid out for its format (dst[0] first, unused null).
  // The base has no GPU path and returns false.
  virtual bool copyToTextures(ID3D11Texture2D* dst[4]);       // slot 13
  // Copies every plane into caller memory with the caller's strides. False for a frame without CPU
  // planes or a format the engine can't copy.
  virtual bool copyToPlanes(uint8_t* dst[4], int stride[4]);  // slot 14
  // copyToPlanes for destinations of limited extent, such as mapped textures whose chroma planes
  // round odd sizes down: plane i gets at most rows[i] rows of at most stride[i] bytes, so nothing is
  // written past the destination whatever the frame's own plane sizes.
  virtual bool copyToPlanesWithin(uint8_t* dst[4], int stride[4], const int rows[4]);  // slot 15

  // Copies the planes of a w x h picture of a software format; rows are copied with min(stride) care,
  // so strides wider than the row are fine on either side. False for unknown formats or bad arguments.
  static bool Copy(TxPixelFormat format, int width, int height, const uint8_t* const src[4],
                   const int srcStride[4], uint8_t* const dst[4], const int dstStride[4]);

  // Copy() clipped to the destination: plane i gets min(its rows, dstRows[i]) rows of
  // min(its row bytes, dstStride[i]) bytes.
  static bool CopyWithin(TxPixelFormat format, int width, int height, const uint8_t* const src[4],
                         const int srcStride[4], uint8_t* const dst[4], const int dstStride[4],
                         const int dstRows[4]);

  // How the samples are to be read (our own addition; see txcolordescription.h). Set it before the
  // buffer is handed on: it is read without a lock by every thread the frame reaches.
  const TxColorDescription& colorDescription() const { return color_; }
  void setColorDescription(const TxColorDescription& color) { color_ = color; }

  // Number of buffers alive in the process right now.
  static int64_t liveCount();
  // Called from every buffer's destructor on the dying thread (tests use it to see where buffers die).
  // Pass an empty function to remove it. Set it while no buffer is being destroyed.
  using DeathObserver = std::function<void(const TxVideoImageBuffer*)>;
  static void setDeathObserver(DeathObserver observer);

  TxVideoImageBuffer(const TxVideoImageBuffer&) = delete;
  TxVideoImageBuffer& operator=(const TxVideoImageBuffer&) = delete;

 protected:
  TxVideoImageBuffer();

 private:
  int64_t timestamp_ = 0;
  TxColorDescription color_;
};

// A software frame that owns its planes back to back, tight rows, zero-filled at creation.
class TxSoftwareVideoBuffer : public TxVideoImageBuffer {
 public:
  // Null for an unknown or hardware format, or a size below 1x1. Chroma planes of odd sizes round up.
  static std::shared_ptr<TxSoftwareVideoBuffer> create(int format, int width, int height);

  ~TxSoftwareVideoBuffer() override;
  TxVideoSize size() const override { return {width_, height_}; }
  uint8_t* data() const override { return bytes_.get(); }
  int dataSize() const override { return dataSize_; }
  int format() const override { return format_.code(); }
  const TxPixelFormatEx& pixelFormat() const { return format_; }

 private:
  TxSoftwareVideoBuffer(const TxPixelFormatEx& format, int width, int height);
  TxPixelFormatEx format_;
  int width_;
  int height_;
  int dataSize_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// A software frame over memory the caller owns: planes back to back with tight rows (wrap), or
// planes anywhere with their own strides (wrapPlanes), as a decoder's frame pool hands them out with
// rows padded for alignment. The release callback runs once, from the destructor, on whatever thread
// drops the last reference.
class TxWrappedVideoBuffer : public TxVideoImageBuffer {
 public:
  using Release = std::function<void(uint8_t* data)>;
  // dataSize is what the memory really holds; it may be less than the format needs (a consumer must
  // check before reading planes). Null for an unknown format or a negative size.
  static std::shared_ptr<TxWrappedVideoBuffer> wrap(int format, int width, int height, uint8_t* data,
                                                    int dataSize, Release release);
  // Planes of a width x height picture at planes[i], rows strides[i] bytes apart (at least the row's
  // bytes); the release callback gets planes[0]. Null for an unknown format, a size below 1x1, a
  // missing plane or a stride shorter than its row.
  static std::shared_ptr<TxWrappedVideoBuffer> wrapPlanes(int format, int width, int height,
                                                          uint8_t* const planes[4], const int strides[4],
                                                          Release release);
  ~TxWrappedVideoBuffer() override;
  TxVideoSize size() const override { return {width_, height_}; }
  uint8_t* data() const override { return data_; }
  int dataSize() const override { return dataSize_; }
  int format() const override { return format_; }
  uint8_t* planeData(int plane) const override;
  int planeStride(int plane) const override;
  bool hasOwnStrides() const { return strided_; }

 private:
  TxWrappedVideoBuffer(int format, int width, int height, uint8_t* data, int dataSize, Release release);
  int format_;
  int width_;
  int height_;
  uint8_t* data_;
  int dataSize_;
  Release release_;
  bool strided_ = false;  // planes_/strides_ hold the layout (wrapPlanes)
  uint8_t* planes_[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides_[4] = {0, 0, 0, 0};
};

// A frame whose picture lives on the GPU and is reached through a surface interop. It may also carry
// CPU planes (bits / bytesPerLine), for example a read-back copy.
class TxHardwareVideoImageBuffer : public TxVideoImageBuffer {
 public:
  struct Desc {
    int width = 0;
    int height = 0;
    int hwFormat = TX_PIX_FMT_D3D11;      // hardware format code
    int swFormat = TX_PIX_FMT_NV12;       // format of the surface's samples (pixelFormatEx)
    bool valid = true;
    bool rectTexture = false;
    float displayAspectRatio = 0.0f;      // 0: the frame's own width / height
    std::shared_ptr<VideoSurfaceInterop> surfaceInterop;
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};  // optional CPU planes
    int strides[4] = {0, 0, 0, 0};
    uint8_t* data = nullptr;              // optional: start of the CPU planes, back to back
    int dataSize = 0;
    std::function<void()> release;        // runs from the destructor, if set
  };

  explicit TxHardwareVideoImageBuffer(Desc desc);
  ~TxHardwareVideoImageBuffer() override;

  TxVideoSize size() const override { return {desc_.width, desc_.height}; }
  uint8_t* data() const override { return desc_.data; }
  int dataSize() const override { return desc_.dataSize; }
  int format() const override { return desc_.swFormat; }
  int hwFormat() const override { return desc_.hwFormat; }
  int planeCount() const override { return pixelFormatEx_.planeCount(); }
  uint8_t* planeData(int plane) const override { return bits(plane); }
  int planeStride(int plane) const override { return bytesPerLine(plane); }

  bool isValid() const { return desc_.valid; }
  uint8_t* bits(int plane) const { return plane >= 0 && plane < 4 ? desc_.planes[plane] : nullptr; }
  int bytesPerLine(int plane) const;
  float displayAspectRatio() const;
  std::shared_ptr<VideoSurfaceInterop> get_surface_interop() const { return desc_.surfaceInterop; }
  const TxPixelFormatEx& pixelFormatEx() const { return pixelFormatEx_; }
  bool isRectTexture() const { return desc_.rectTexture; }

 private:
  Desc desc_;
  TxPixelFormatEx pixelFormatEx_;
};
