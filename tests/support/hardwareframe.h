#pragma once
// A decoder frame whose surface cannot be mapped, so that renderers draw its CPU copy: an NV12 test
// pattern of w x h, planes back to back with tight rows.

#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <memory>

#include "fakesurface.h"

namespace ovktest {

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
