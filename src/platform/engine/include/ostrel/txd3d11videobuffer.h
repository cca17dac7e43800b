#pragma once
// A frame whose picture is a Direct3D 11 texture (a decoder's output), optionally one slice of a
// texture array. It copies itself on the GPU into a shareable texture of another device
// (copyToTextures) or reads itself back into CPU planes (copyToPlanes).
//
// Threads: the copies run on the decoder device's immediate context from whatever thread asks
// (the render thread), while the decoder keeps using that context; creating a frame therefore
// turns on the device's multithread protection (ID3D11Multithread), once per device.

#include <memory>

#include "ostrel/txvideoimagebuffer.h"

struct ID3D11Texture2D;

class TxD3D11VideoBuffer : public TxVideoImageBuffer {
 public:
  // Holds a reference on `texture`. width/height of 0 take the texture's size (decoders often
  // allocate more rows than they show). Null for a null texture, a slice beyond the array, a size
  // larger than the texture, or a texture format other than NV12 and BGRA. Protects the texture's
  // device (see above).
  static std::shared_ptr<TxD3D11VideoBuffer> create(ID3D11Texture2D* texture, unsigned arraySlice = 0,
                                                    int width = 0, int height = 0,
                                                    int hwFormat = TX_PIX_FMT_D3D11);
  ~TxD3D11VideoBuffer() override;

  TxVideoSize size() const override { return {width_, height_}; }
  uint8_t* data() const override { return nullptr; }
  int dataSize() const override { return 0; }
  int format() const override { return swFormat_; }
  int hwFormat() const override { return hwFormat_; }

  // dst[0]: a texture of the frame's format and at least its size, created with
  // D3D11_RESOURCE_MISC_SHARED on any device. The copy runs on the frame's own device.
  bool copyToTextures(ID3D11Texture2D* dst[4]) override;
  bool copyToPlanes(uint8_t* dst[4], int stride[4]) override;
  bool copyToPlanesWithin(uint8_t* dst[4], int stride[4], const int rows[4]) override;

  ID3D11Texture2D* texture() const { return texture_; }
  unsigned arraySlice() const { return slice_; }

  // Turns on the multithread protection of the texture's device (once; later calls find it on):
  // every device whose frames reach a road is driven from the GL threads too.
  static void protectImmediateContext(ID3D11Texture2D* texture);

 private:
  TxD3D11VideoBuffer(ID3D11Texture2D* texture, unsigned slice, int width, int height, int swFormat,
                     int hwFormat);
  ID3D11Texture2D* texture_;  // one reference, released in the destructor
  unsigned slice_;
  int width_;
  int height_;
  int swFormat_;
  int hwFormat_;
};
