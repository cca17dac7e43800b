#include "ostrel/txd3d11hardwarestream.h"

#include <orkabasekits/log4z.h>

#include "ostrel/txd3d11videobuffer.h"

using Microsoft::WRL::ComPtr;

TxD3D11HardwareStream::~TxD3D11HardwareStream() {
  // Delivered frames share interop_, so it can outlive the stream and is told of the close here.
  if (interop_) interop_->setStartingClose();
}

std::shared_ptr<TxVideoImageBuffer> TxD3D11HardwareStream::deliver(ID3D11Texture2D* texture, unsigned slice,
                                                                    int width, int height,
                                                                    const TxColorDescription& color) {
  if (!texture) return nullptr;
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_NV12 || slice >= desc.ArraySize) return nullptr;
  if (width <= 0) width = int(desc.Width);
  if (height <= 0) height = int(desc.Height);
  // A visible size beyond the texture would make every road read past the picture.
  if (UINT(width) > desc.Width || UINT(height) > desc.Height) return nullptr;

  if (!fallback_.active() && !triedBuild_ && supportHardwareSurfaceOutput()) {
    triedBuild_ = true;
    if (TxSurfaceInterop::D3D11SurfaceInterOpBuilder* builder = TxSurfaceInterop::d3d11Creator()) {
      if (type_ == d3d11::InteropAuto) {
        TxSurfaceInterop::SurfaceInterOp* built = builder->build();
        interop_.reset(dynamic_cast<d3d11::SurfaceInterop*>(built));
        if (!interop_) delete built;
      } else if (d3d11::InteropResource* first = builder->create(type_)) {
        // Later GL contexts get resources of the same kind.
        interop_ = std::make_shared<d3d11::SurfaceInterop>(builder, type_, std::shared_ptr<d3d11::InteropResource>(first));
      }
    }
  }
  fallback_.decide("[D3D11 stream]", interop_ != nullptr, interop_ && interop_->mapFailed(),
                   supportHardwareSurfaceOutput(), static_cast<void*>(this));
  if (fallback_.active()) {
    std::shared_ptr<TxVideoImageBuffer> frame = cpuFrame(texture, slice, width, height);
    if (frame) frame->setColorDescription(color);
    return frame;
  }

  // The roads copy from the decoder's immediate context on the GL threads (a widget's and a QML
  // item's at once) while the decoder goes on using it.
  TxD3D11VideoBuffer::protectImmediateContext(texture);
  interop_->setSurface(texture, int(slice), width, height);
  interop_->setSourceColor(color);
  TxHardwareVideoImageBuffer::Desc d;
  d.width = width;
  d.height = height;
  d.hwFormat = TX_PIX_FMT_D3D11;
  // An interop that hands back one texture holding the frame as colour makes an RGB frame.
  d.swFormat = interop_->textureFormat(DXGI_FORMAT_NV12) == d3d11::kTextureFormatRGB32 ? TX_PIX_FMT_BGRA
                                                                                      : TX_PIX_FMT_NV12;
  d.surfaceInterop = interop_;
  ComPtr<ID3D11Texture2D> held(texture);  // the picture stays valid while the frame lives
  d.release = [held]() mutable { held.Reset(); };
  auto frame = std::make_shared<TxHardwareVideoImageBuffer>(std::move(d));
  frame->setColorDescription(color);
  return frame;
}

std::shared_ptr<TxVideoImageBuffer> TxD3D11HardwareStream::cpuFrame(ID3D11Texture2D* texture, unsigned slice,
                                                                     int width, int height) {
  // TxD3D11VideoBuffer::create() also refuses a visible size larger than the texture, so such a
  // request ends as a null frame.
  std::shared_ptr<TxD3D11VideoBuffer> gpu = TxD3D11VideoBuffer::create(texture, slice, width, height);
  std::shared_ptr<TxSoftwareVideoBuffer> cpu = TxSoftwareVideoBuffer::create(TX_PIX_FMT_NV12, width, height);
  if (!gpu || !cpu) return nullptr;
  uint8_t* planes[4] = {cpu->planeData(0), cpu->planeData(1), nullptr, nullptr};
  int strides[4] = {cpu->planeStride(0), cpu->planeStride(1), 0, 0};
  if (!gpu->copyToPlanes(planes, strides)) return nullptr;
  return cpu;
}
