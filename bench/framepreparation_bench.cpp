// Cost of preparing one frame for a render target on the dispatch thread: the transform step and
// the conversion into a QtAV frame handed to a renderer, for software frames of growing size (no
// pixel is copied, so the cost should not grow with the size) and for a hardware frame (one proxy
// per frame).

#include <benchmark/benchmark.h>

#include <QtAV/VideoFrame.h>
#include <QtAV/VideoRenderer.h>
#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txvideoimagebuffer.h>

#include "txvideoframedispatcher.h"
#include "txvideoframepreparation.h"
#include "txvideotransform.h"

namespace {

class NullRenderer : public QtAV::VideoRenderer {
 public:
  QtAV::VideoRendererId id() const override { return 99; }
  bool isSupported(QtAV::VideoFormat::PixelFormat) const override { return true; }
  void drop() { frame_ = QtAV::VideoFrame(); }

 protected:
  bool receiveFrame(const QtAV::VideoFrame& frame) override {
    frame_ = frame;
    return true;
  }
  void drawFrame() override {}

 private:
  QtAV::VideoFrame frame_;  // one thread only
};

class KeepTarget : public ovk::TxFrameTarget {
 public:
  void deferSurfaceRelease(const TxEngineSurfaceInteropPtr&, bool) override {}
};

class NullSurface : public ::VideoSurfaceInterop {
 public:
  void* map(int, const TxPixelFormatEx&, void* h, int) override { return h; }
  void unmap(void*) override {}
  void* createHandle(void*, int, const TxPixelFormatEx&, int, int, int) override { return nullptr; }
  void setClosing(bool) override {}
  bool needsDeferredRelease() const override { return true; }
};

void runDelivery(benchmark::State& state, const std::shared_ptr<TxVideoImageBuffer>& buffer) {
  NullRenderer renderer;
  TxLastSurfaceInterop last;
  KeepTarget target;
  ovk::TxFrameDelivery d;
  d.renderer = &renderer;
  d.lastSurface = &last;
  d.target = &target;
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->context = std::make_shared<PmrVideoFrameContext>(0, 24, PmrVideoFrameContext::kFlagMirror);
  bx::LogThrottle mirrorLog;
  for (auto _ : state) {
    packet->buffer = buffer;
    ovk::processVideoTransformData(packet, mirrorLog);
    ovk::deliverVideoFrame(packet, d);
    renderer.drop();  // the renderer's copy dies, as after a draw
  }
}

void BM_SoftwareYuv420p(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  runDelivery(state, TxSoftwareVideoBuffer::create(0, w, w * 9 / 16));
  state.SetLabel(std::to_string(w) + "x" + std::to_string(w * 9 / 16));
}
BENCHMARK(BM_SoftwareYuv420p)->Arg(320)->Arg(1280)->Arg(1920)->Arg(3840);

void BM_HardwareNv12(benchmark::State& state) {
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = 1920;
  desc.height = 1080;
  desc.surfaceInterop = std::make_shared<NullSurface>();
  runDelivery(state, std::make_shared<TxHardwareVideoImageBuffer>(desc));
}
BENCHMARK(BM_HardwareNv12);

}  // namespace

BENCHMARK_MAIN();
