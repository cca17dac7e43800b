// One dispatch tick through the item manager with 1, 16 and 64 registered targets, each bound to
// its own uid, with software frames and targets that only count. BM_Tick is the dispatch-thread
// half (preparation, size bookkeeping, buffer release, posting); BM_TickAndShow adds the delivery
// of the posted batch on the manager's thread. Batches are made ahead, outside the timing. Posted
// events are delivered for all receivers at once: delivery for one receiver leaves the queue
// uncompacted, which would make every later delivery slower.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <orkabasekits/log4z.h>
#include <ostrel/txvideoimagebuffer.h>

#include <memory>
#include <vector>

#include "fakerendertarget.h"
#include "txvideoitemmanager.h"

namespace {

class BenchManager : public TxVideoItemManager {
 public:
  using TxVideoItemManager::processVideoFrames;
};

constexpr size_t kBatchesAhead = 256;

struct Setup {
  explicit Setup(int targets) {
    for (int i = 0; i < targets; ++i) {
      auto t = std::make_unique<ovktest::FakeRenderTarget>(1000 + i);
      t->setRecording(false);
      manager.addRenderItem(t.get());
      buffers.push_back(TxSoftwareVideoBuffer::create(0, 64, 36));
      fakes.push_back(std::move(t));
    }
  }
  // Packets share the premade buffers, so the tick's release only drops a reference.
  void refill() {
    batches.clear();
    for (size_t b = 0; b < kBatchesAhead; ++b) {
      TxVideoFrameBatch batch;
      for (size_t i = 0; i < buffers.size(); ++i) {
        auto packet = std::make_shared<TxVideoFramePacket>();
        packet->uid = 1000 + static_cast<long long>(i);
        packet->buffer = buffers[i];
        batch.emplace(packet->uid, std::move(packet));
      }
      batches.push_back(std::move(batch));
    }
    next = 0;
  }
  BenchManager manager;
  std::vector<std::unique_ptr<ovktest::FakeRenderTarget>> fakes;
  std::vector<std::shared_ptr<TxVideoImageBuffer>> buffers;
  std::vector<TxVideoFrameBatch> batches;
  size_t next = 0;
};

void report(benchmark::State& state, int targets) {
  state.counters["per_target"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * targets,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Tick(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Setup s(targets);
  s.refill();
  for (auto _ : state) {
    if (s.next == s.batches.size()) {
      state.PauseTiming();
      QCoreApplication::sendPostedEvents();
      s.refill();
      state.ResumeTiming();
    }
    s.manager.processVideoFrames(std::move(s.batches[s.next++]));
  }
  QCoreApplication::sendPostedEvents();
  report(state, targets);
}

void BM_TickAndShow(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Setup s(targets);
  s.refill();
  for (auto _ : state) {
    if (s.next == s.batches.size()) {
      state.PauseTiming();
      s.refill();
      state.ResumeTiming();
    }
    s.manager.processVideoFrames(std::move(s.batches[s.next++]));
    QCoreApplication::sendPostedEvents();
  }
  report(state, targets);
}

}  // namespace

BENCHMARK(BM_Tick)->ArgName("targets")->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(BM_TickAndShow)->ArgName("targets")->Arg(1)->Arg(16)->Arg(64);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_WARN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
