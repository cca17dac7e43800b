#pragma once
// Decoder frames for the suites: one of a given surface alone, and one whose surface cannot be
// mapped, so that renderers draw its CPU copy.

#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <memory>

#include "fakesurface.h"

namespace ovktest {

// A w x h frame that is only its surface (no CPU copy, no formats).
inline std::shared_ptr<TxHardwareVideoImageBuffer> hardwareFrame(std::shared_ptr<VideoSurfaceInterop> surface,
                                                                 int w = 64, int h = 64) {
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = w;
  desc.height = h;
  desc.surfaceInterop = std::move(surface);
  return std::make_shared<TxHardwareVideoImageBuffer>(desc);
}

// An NV12 test pattern of w x h, planes back to back with tight rows, behind a surface that cannot
// be mapped.
inline std::shared_ptr<TxHardwareVideoImageBuffer> unmappableNv12Frame(int w, int h, const ostrel::TestPattern& tp,
                                                                       bool rectTexture = false) {
  std::shared_ptr<TxVideoImageBuffer> cpu = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, w, h, tp);
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = w;
  desc.height = h;
  desc.swFormat = TX_PIX_FMT_NV12;
  desc.rectTexture = rectTexture;
  desc.surfaceInterop = std::make_shared<FakeSurface>("unmappable", false);
  desc.data = cpu->data();
  desc.dataSize = cpu->dataSize();
  desc.planes[0] = cpu->data();
  desc.planes[1] = cpu->data() + w * h;
  desc.strides[0] = w;
  desc.strides[1] = w;
  desc.release = [cpu] {};
  return std::make_shared<TxHardwareVideoImageBuffer>(desc);
}

}  // namespace ovktest
