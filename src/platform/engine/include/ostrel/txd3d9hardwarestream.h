#pragma once
// A DXVA2 decoder's output (NV12 surfaces of a Direct3D 9 device) as the engine delivers it. While
// hardware output is enabled and a Direct3D 9 surface-interop builder is installed, each picture
// becomes a hardware frame carrying the stream's surface interop, whose resources (one per GL
// share group and thread that shows the stream) the builder made for the decoder's device. Both Direct3D 9 resources copy the picture into one colour texture, so
// the frames are tagged BGRA. Once the interop reports a failed map, or without a builder or a
// resource, the stream reads its pictures back into CPU planes (NV12) instead, so the participant
// stays visible, and says so once in the log.
//
// Threads: deliver() on the decoder's thread; the frames it returns go anywhere.

#include <d3d9.h>

#include <memory>

#include "ostrel/interopresourcemarks.h"

#include "ostrel/d3d9interopresource.h"
#include "ostrel/txvideoimagebuffer.h"

class TxD3D9HardwareStream {
 public:
  // Holds a reference on the decoder's device, which must be an IDirect3DDevice9Ex to share its
  // pictures (a plain device's pictures are shown through CPU planes). `type`: the resource kind the
  // stream asks the builder for (auto: EGL where OpenGL ES is in use, else WGL).
  explicit TxD3D9HardwareStream(IDirect3DDevice9* device, d3d9::InteropType type = d3d9::InteropAuto);
  // Raises the closing mark of the interop's resources (their late map failures are not reported).
  ~TxD3D9HardwareStream();
  TxD3D9HardwareStream(const TxD3D9HardwareStream&) = delete;
  TxD3D9HardwareStream& operator=(const TxD3D9HardwareStream&) = delete;

  // One decoded picture: the NV12 `surface`, width x height visible (0: the surface's size). Null
  // for a surface the engine cannot show.
  std::shared_ptr<TxVideoImageBuffer> deliver(IDirect3DSurface9* surface, int width = 0, int height = 0);

  // True once the stream delivers CPU planes.
  bool usingCpuPlanes() const { return fallback_.active(); }
  const std::shared_ptr<d3d9::SurfaceInterop>& surfaceInterop() const { return interop_; }

 private:
  std::shared_ptr<TxVideoImageBuffer> cpuFrame(IDirect3DSurface9* surface, int width, int height);

  Microsoft::WRL::ComPtr<IDirect3DDevice9> device_;
  const d3d9::InteropType type_;
  std::shared_ptr<d3d9::SurfaceInterop> interop_;
  bool triedBuild_ = false;
  TxSurfaceInterop::CpuFallback fallback_;
  bool notEx_ = false;  // the device is a plain Direct3D 9 device: it cannot share surfaces
};
