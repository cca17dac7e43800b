// Speed of the QtAV-compatible layer under Xvfb (run with scripts/with-display.sh):
//   - BM_UploadAndDraw/<format>/<upload>: one 1280x720 frame uploaded (upload:1) or only drawn
//     again (upload:0) into an offscreen framebuffer, finished (glFinish), per software format;
//   - BM_Tiles/<widgets|quick>/<n>: n streams of 640x360 YUV420P at 30 fps each, shown in n tiles
//     of a 1280x720 window, for 3 s. Counters: drawn_fps (distinct frames drawn per second, all
//     tiles), offered_fps (frames delivered per second), cpu_ms_per_frame (process CPU time per
//     drawn frame, rasteriser threads included), cpu_load (CPU seconds per second).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QWidget>

#include <QtAV/OpenGLVideo.h>
#include <QtAVSeam/rendererseam.h>
#include <QtAVSeam/quickrenderers.h>
#include <QtAVWidgets/OpenGLWidgetRenderer.h>
#include <ostrel/testpattern.h>

using namespace QtAV;

namespace {

std::shared_ptr<TxVideoImageBuffer> patternBuffer(int format, int w, int h, int64_t uid, uint32_t index) {
  ostrel::TestPattern tp;
  tp.uid = uid;
  tp.frameIndex = index;
  return ostrel::makeTestPatternBuffer(format, w, h, tp);
}

// Planes point into the buffer; the buffer outlives every frame made here.
VideoFrame frameOver(const std::shared_ptr<TxVideoImageBuffer>& b) {
  const VideoFormat fmt(b->format());
  VideoFrame f(b->width(), b->height(), fmt);
  uint8_t* p = b->data();
  for (int i = 0; i < fmt.planeCount(); ++i) {
    const int bpl = fmt.bytesPerLine(b->width(), i);
    f.setBits(p, i);
    f.setBytesPerLine(bpl, i);
    p += bpl * fmt.height(b->height(), i);
  }
  return f;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_UploadAndDraw(benchmark::State& state) {
  const int format = int(state.range(0));
  QOpenGLContext ctx;
  ctx.create();
  QOffscreenSurface surface;
  surface.setFormat(ctx.format());
  surface.create();
  ctx.makeCurrent(&surface);
  {
    QOpenGLFramebufferObject fbo(1280, 720);
    fbo.bind();
    ctx.functions()->glViewport(0, 0, 1280, 720);
    OpenGLVideo glv;
    std::shared_ptr<TxVideoImageBuffer> bufs[2] = {patternBuffer(format, 1280, 720, 1, 0),
                                                   patternBuffer(format, 1280, 720, 2, 1)};
    QMatrix4x4 m;
    m.ortho(0, 1280, 720, 0, -1, 1);
    OpenGLVideoSeam::RenderOptions o;
    o.aspectMode = 0;
    const bool upload = state.range(1) != 0;
    const VideoFrame same = frameOver(bufs[0]);
    int i = 0;
    for (auto _ : state) {
      // A new frame each time is uploaded; the same one again is only drawn.
      glv.setCurrentFrame(upload ? frameOver(bufs[i++ & 1]) : same);
      QtAV::OpenGLVideoSeam::render(glv, QRectF(0, 0, 1280, 720), m, o);
      ctx.functions()->glFinish();
    }
    state.SetItemsProcessed(state.iterations());
    QtAV::OpenGLVideoSeam::clearFrames(glv);
    QtAV::OpenGLVideoSeam::resetGL(glv);
    fbo.release();
  }
  ctx.doneCurrent();
}
BENCHMARK(BM_UploadAndDraw)
    ->ArgNames({"format", "upload"})
    ->ArgsProduct({{0, 23, 28}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// Delivers a new frame to every renderer 30 times a second, from its own thread, like a decoder.
class Feeder {
 public:
  explicit Feeder(std::vector<VideoRenderer*> renderers) : renderers_(std::move(renderers)) {
    for (size_t i = 0; i < renderers_.size(); ++i) {
      for (uint32_t k = 0; k < 2; ++k) bufs_.push_back(patternBuffer(0, 640, 360, int64_t(i), k * 7));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<long> offered{0};

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (uint32_t tick = 0; !stop_; ++tick) {
      for (size_t i = 0; i < renderers_.size(); ++i) {
        renderers_[i]->receive(frameOver(bufs_[2 * i + (tick & 1)]));
        ++offered;
      }
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);  // the stream's frame rate, not a wait for a result
    }
  }
  std::vector<VideoRenderer*> renderers_;
  std::vector<std::shared_ptr<TxVideoImageBuffer>> bufs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void runTiles(benchmark::State& state, const std::vector<VideoRenderer*>& renderers) {
  auto drawn = [&] {
    quint64 n = 0;
    for (VideoRenderer* r : renderers) n += QtAV::OpenGLVideoSeam::drawnFrameCount(*r->opengl());
    return n;
  };
  for (auto _ : state) {
    Feeder feeder(renderers);
    QEventLoop warm;
    QTimer::singleShot(500, &warm, &QEventLoop::quit);
    warm.exec();
    const quint64 d0 = drawn();
    const long o0 = feeder.offered;
    const double c0 = processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    QEventLoop loop;
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpuSeconds() - c0;
    const double frames = double(drawn() - d0);
    state.counters["drawn_fps"] = frames / wall;
    state.counters["offered_fps"] = double(feeder.offered - o0) / wall;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000.0 / frames : 0.0;
    state.counters["cpu_load"] = cpu / wall;
  }
}

int gridSide(int tiles) {
  int side = 1;
  while (side * side < tiles) ++side;
  return side;
}

void BM_TilesWidgets(benchmark::State& state) {
  const int tiles = int(state.range(0));
  QWidget window;
  window.resize(1280, 720);
  auto* grid = new QGridLayout(&window);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  std::vector<VideoRenderer*> renderers;
  const int side = gridSide(tiles);
  for (int i = 0; i < tiles; ++i) {
    auto* w = new OpenGLWidgetRenderer;
    w->setOutAspectRatioMode(VideoRenderer::VideoAspectRatio);
    grid->addWidget(w, i / side, i % side);
    renderers.push_back(w);
  }
  window.show();
  runTiles(state, renderers);
}
BENCHMARK(BM_TilesWidgets)->ArgName("tiles")->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TilesQuick(benchmark::State& state) {
  const int tiles = int(state.range(0));
  QQuickWindow window;
  window.resize(1280, 720);
  std::vector<VideoRenderer*> renderers;
  const int side = gridSide(tiles);
  const qreal tw = 1280.0 / side, th = 720.0 / side;
  for (int i = 0; i < tiles; ++i) {
    auto* item = new QuickVideoRenderer(window.contentItem());
    item->setPosition(QPointF((i % side) * tw, (i / side) * th));
    item->setSize(QSizeF(tw, th));
    renderers.push_back(item);
  }
  window.show();
  runTiles(state, renderers);
}
BENCHMARK(BM_TilesQuick)->ArgName("tiles")->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
