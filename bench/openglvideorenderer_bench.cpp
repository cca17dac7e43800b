// Cost of the OpenGL renderer on a 1280x720 frame of each format (0 YUV420P, 23 NV12, 28 BGRA),
// on the machine's GL (Mesa llvmpipe here), each GPU step finished with glFinish:
//   - RenderPass: one Render() with a new frame (texture upload, then the draw);
//   - DrawOnly:   one Render() of the same frame again (nothing uploaded);
//   - Upload:     the frame upload alone (one glTexImage2D per plane);
//   - Memcpy:     a plain memcpy of the same bytes, for scale.
// Needs a display (scripts/with-display.sh).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>

#include <cstring>
#include <memory>
#include <vector>

#include <orkabasekits/log4z.h>
#include <ostrel/testpattern.h>

#include "openglvideorenderer.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Gl {
  QOffscreenSurface surface;
  QOpenGLContext context;
  std::unique_ptr<QOpenGLFramebufferObject> fbo;
  bool ok = false;
  Gl() {
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface)) return;
    fbo = std::make_unique<QOpenGLFramebufferObject>(kWidth, kHeight);
    fbo->bind();
    context.functions()->glViewport(0, 0, kWidth, kHeight);
    ok = true;
  }
};

// Made and destroyed inside main(), while the application object exists.
Gl* g_gl = nullptr;
Gl& gl() { return *g_gl; }

std::shared_ptr<TxVideoImageBuffer> makeFrame(int format, int uid) {
  ostrel::TestPattern p;
  p.uid = uid;
  return ostrel::makeTestPatternBuffer(format, kWidth, kHeight, p);
}

void setUpPass(OpenGLVideoRenderer& r) {
  QMatrix4x4 projection;
  projection.ortho(0, kWidth, kHeight, 0, -1, 1);
  r.SetViewportSize(kWidth, kHeight);
  r.SetMatrix(projection);
  r.SetOpacity(1.0f);
}

void BM_RenderPass(benchmark::State& state) {
  if (!gl().ok) return state.SkipWithError("no GL context");
  const int format = int(state.range(0));
  OpenGLVideoRenderer r;
  setUpPass(r);
  // Two frame objects taken in turn: each pass sees a new frame and uploads it.
  std::shared_ptr<TxVideoImageBuffer> frames[2] = {makeFrame(format, 1), makeFrame(format, 2)};
  r.SetFrame(0, false, frames[1]);
  r.Render();
  int i = 0;
  for (auto _ : state) {
    r.SetFrame(0, false, frames[i ^= 1]);
    r.Render();
    gl().context.functions()->glFinish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frames[0]->dataSize());
}

// The colour description's cost per frame, side by side: arg 1 is 0 (frames without one, the fixed
// conversion), 1 (both frames BT.709 limited) or 2 (BT.709 limited and BT.601 full in turn, so the
// conversion changes every frame).
void BM_RenderPassColour(benchmark::State& state) {
  if (!gl().ok) return state.SkipWithError("no GL context");
  const int format = int(state.range(0));
  OpenGLVideoRenderer r;
  setUpPass(r);
  std::shared_ptr<TxVideoImageBuffer> frames[2] = {makeFrame(format, 1), makeFrame(format, 2)};
  if (state.range(1) >= 1) {
    frames[0]->setColorDescription({TxColorMatrix::BT709, TxColorRange::Limited});
    frames[1]->setColorDescription({TxColorMatrix::BT709, TxColorRange::Limited});
  }
  if (state.range(1) == 2) frames[1]->setColorDescription({TxColorMatrix::BT601, TxColorRange::Full});
  r.SetFrame(0, false, frames[1]);
  r.Render();
  int i = 0;
  for (auto _ : state) {
    r.SetFrame(0, false, frames[i ^= 1]);
    r.Render();
    gl().context.functions()->glFinish();
  }
}

void BM_DrawOnly(benchmark::State& state) {
  if (!gl().ok) return state.SkipWithError("no GL context");
  OpenGLVideoRenderer r;
  setUpPass(r);
  r.SetFrame(0, false, makeFrame(int(state.range(0)), 1));
  r.Render();
  for (auto _ : state) {
    r.Render();
    gl().context.functions()->glFinish();
  }
}

void BM_Upload(benchmark::State& state) {
  if (!gl().ok) return state.SkipWithError("no GL context");
  OpenGLVideoRenderer r;
  setUpPass(r);
  auto frame = makeFrame(int(state.range(0)), 1);
  r.SetFrame(0, false, frame);
  r.Render();  // makes the textures
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.UploadFrame(*frame));
    gl().context.functions()->glFinish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frame->dataSize());
}

void BM_Memcpy(benchmark::State& state) {
  auto frame = makeFrame(int(state.range(0)), 1);
  std::vector<uint8_t> dst(size_t(frame->dataSize()));
  for (auto _ : state) {
    std::memcpy(dst.data(), frame->data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frame->dataSize());
}

}  // namespace

BENCHMARK(BM_RenderPass)->Arg(0)->Arg(23)->Arg(28)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPassColour)->Args({0, 0})->Args({0, 1})->Args({0, 2})->Args({23, 0})->Args({23, 1})
    ->Args({23, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawOnly)->Arg(0)->Arg(23)->Arg(28)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Upload)->Arg(0)->Arg(23)->Arg(28)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(23)->Arg(28)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_WARN);  // no context dumps
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto context = std::make_unique<Gl>();
  g_gl = context.get();
  benchmark::RunSpecifiedBenchmarks();
  g_gl = nullptr;
  context.reset();
  benchmark::Shutdown();
  return 0;
}
