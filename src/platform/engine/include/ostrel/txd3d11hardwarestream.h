#pragma once
// A decoder's Direct3D 11 output as the engine delivers it. While hardware output is enabled and a
// Direct3D 11 surface-interop builder is installed, each picture becomes a hardware frame carrying
// the stream's surface interop (one for the stream's life). Once the interop reports a failed map,
// or without a builder, the stream reads its pictures back into CPU planes (NV12) instead, so the
// participant stays visible, and says so once in the log.
//
// Threads: deliver() on the decoder's thread; the frames it returns go anywhere.

#include <memory>

#include "ostrel/interopresourcemarks.h"

#include "ostrel/d3d11interopresource.h"
#include "ostrel/txvideoimagebuffer.h"

class TxD3D11HardwareStream {
 public:
  // `type`: the resource kind the stream asks the builder for (auto: EGL where OpenGL ES is in use,
  // else WGL; see TxSurfaceInterop::D3D11SurfaceInterOpBuilder::create).
  explicit TxD3D11HardwareStream(d3d11::InteropType type = d3d11::InteropAuto) : type_(type) {}
  // Raises the closing mark of the interop's resources (their late map failures are not reported).
  ~TxD3D11HardwareStream();
  TxD3D11HardwareStream(const TxD3D11HardwareStream&) = delete;
  TxD3D11HardwareStream& operator=(const TxD3D11HardwareStream&) = delete;

  // One decoded picture: slice `slice` of the NV12 `texture`, width x height visible (0: the
  // texture's size), whose samples read as `color` says (the frame carries it; the interop's own
  // conversion follows it). Null for a texture the engine cannot show or a visible size larger than
  // the texture. A hardware frame's device has its multithread protection turned on (the roads use
  // its immediate context from the GL threads).
  std::shared_ptr<TxVideoImageBuffer> deliver(ID3D11Texture2D* texture, unsigned slice, int width = 0,
                                              int height = 0, const TxColorDescription& color = {});

  // True once the stream delivers CPU planes.
  bool usingCpuPlanes() const { return fallback_.active(); }
  const std::shared_ptr<d3d11::SurfaceInterop>& surfaceInterop() const { return interop_; }

 private:
  std::shared_ptr<TxVideoImageBuffer> cpuFrame(ID3D11Texture2D* texture, unsigned slice, int width, int height);

  const d3d11::InteropType type_;
  std::shared_ptr<d3d11::SurfaceInterop> interop_;
  bool triedBuild_ = false;
  TxSurfaceInterop::CpuFallback fallback_;
};
