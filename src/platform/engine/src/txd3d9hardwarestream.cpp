#include "ostrel/txd3d9hardwarestream.h"

#include <orkabasekits/log4z.h>

using Microsoft::WRL::ComPtr;

namespace {
// DXVA2's NV12 surfaces (the SDK names no such format).
constexpr D3DFORMAT kD3DFmtNV12 = D3DFORMAT(MAKEFOURCC('N', 'V', '1', '2'));
}  // namespace

TxD3D9HardwareStream::TxD3D9HardwareStream(IDirect3DDevice9* device, d3d9::InteropType type)
    : device_(device), type_(type) {}

TxD3D9HardwareStream::~TxD3D9HardwareStream() {
  if (interop_) interop_->setStartingClose();
}

std::shared_ptr<TxVideoImageBuffer> TxD3D9HardwareStream::deliver(IDirect3DSurface9* surface, int width,
                                                                   int height) {
  if (!surface || !device_) return nullptr;
  D3DSURFACE_DESC desc{};
  if (FAILED(surface->GetDesc(&desc)) || desc.Format != kD3DFmtNV12) return nullptr;
  if (width <= 0) width = int(desc.Width);
  if (height <= 0) height = int(desc.Height);
  if (UINT(width) > desc.Width || UINT(height) > desc.Height) return nullptr;

  if (!fallback_.active() && !triedBuild_ && supportHardwareSurfaceOutput()) {
    triedBuild_ = true;
    // Both resources share a texture of the decoder's device, which only a Direct3D 9Ex device
    // can create; a plain device's road would fail at its first map.
    ComPtr<IDirect3DDevice9Ex> ex;
    if (FAILED(device_.As(&ex))) {
      notEx_ = true;
    } else if (TxSurfaceInterop::D3D9SurfaceInterOpBuilder* builder = TxSurfaceInterop::d3d9Creator()) {
      if (d3d9::InteropResource* resource = builder->create(device_.Get(), type_))
        interop_ = std::make_shared<d3d9::SurfaceInterop>(builder, type_,
                                                          std::shared_ptr<d3d9::InteropResource>(resource));
    }
  }
  fallback_.decide("[D3D9 stream]", interop_ != nullptr, interop_ && interop_->mapFailed(),
                   supportHardwareSurfaceOutput(), static_cast<void*>(this),
                   notEx_ ? "the decoder's device is not an IDirect3DDevice9Ex and cannot share surfaces" : nullptr);
  if (fallback_.active()) return cpuFrame(surface, width, height);

  interop_->setSurface(surface, width, height);
  TxHardwareVideoImageBuffer::Desc d;
  d.width = width;
  d.height = height;
  d.hwFormat = TX_PIX_FMT_DXVA2_VLD;
  // Both resources stretch the picture into one texture holding it as colour.
  d.swFormat = TX_PIX_FMT_BGRA;
  d.surfaceInterop = interop_;
  ComPtr<IDirect3DSurface9> held(surface);  // the picture stays valid while the frame lives
  d.release = [held]() mutable { held.Reset(); };
  return std::make_shared<TxHardwareVideoImageBuffer>(std::move(d));
}

std::shared_ptr<TxVideoImageBuffer> TxD3D9HardwareStream::cpuFrame(IDirect3DSurface9* surface, int width,
                                                                    int height) {
  // Allocated before the surface is locked, so a failed allocation returns with nothing to unlock.
  std::shared_ptr<TxSoftwareVideoBuffer> cpu = TxSoftwareVideoBuffer::create(TX_PIX_FMT_NV12, width, height);
  if (!cpu) return nullptr;
  D3DSURFACE_DESC desc{};
  surface->GetDesc(&desc);
  D3DLOCKED_RECT locked{};
  if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY))) return nullptr;
  // NV12 in one lock: the chroma rows follow the surface's luma rows at the same pitch. NV12
  // surfaces have even sizes, so the rounded-up chroma of an odd visible size lies within.
  const auto* base = static_cast<const uint8_t*>(locked.pBits);
  // The offset uses the full surface height: with 1080 visible rows in a surface of 1088, chroma
  // starts after 1088 rows of Pitch bytes.
  const uint8_t* const src[4] = {base, base + size_t(desc.Height) * locked.Pitch, nullptr, nullptr};
  const int srcStride[4] = {locked.Pitch, locked.Pitch, 0, 0};
  uint8_t* const dst[4] = {cpu->planeData(0), cpu->planeData(1), nullptr, nullptr};
  const int dstStride[4] = {cpu->planeStride(0), cpu->planeStride(1), 0, 0};
  const bool copied = TxVideoImageBuffer::Copy(TX_PIX_FMT_NV12, width, height, src, srcStride, dst, dstStride);
  // Unlocked before the result is examined, so a failed copy does not leave the surface locked.
  surface->UnlockRect();
  return copied ? cpu : nullptr;
}
