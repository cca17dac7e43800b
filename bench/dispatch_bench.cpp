// Cost of one feedVideoFrame on a running dispatcher, from 1 to 8 producer threads and with 1 or
// 64 uids. Buffers are made up front and kept, so what is measured is the feed itself: the packet,
// the lock, the lookup and the release of the packet it replaces.
#include <benchmark/benchmark.h>

#include <orkabasekits/log4z.h>
#include <ostrel/txvideoimagebuffer.h>

#include <memory>
#include <vector>

#include "txvideoframedispatcher.h"

namespace {

struct NoopProcesser : TxAbstractVideoFrameProcesser {
  void processVideoFrames(TxVideoFrameBatch frames) override { benchmark::DoNotOptimize(frames.size()); }
};

// One dispatcher for the whole program, running from first use to exit.
TxVideoFrameDispatcher& dispatcher() {
  static auto processer = std::make_shared<NoopProcesser>();
  static TxVideoFrameDispatcher* d = [] {
    ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_WARN);
    auto* made = new TxVideoFrameDispatcher;  // left running to the end of the process on purpose
    made->setProcesser(processer);
    made->start();
    return made;
  }();
  return *d;
}

void BM_FeedVideoFrame(benchmark::State& state) {
  const int uids = static_cast<int>(state.range(0));
  TxVideoFrameDispatcher& d = dispatcher();
  // Each thread feeds its own uids, so threads meet on the lock, not on one another's packets.
  const long long firstUid = static_cast<long long>(state.thread_index()) * uids;
  std::vector<std::shared_ptr<TxVideoImageBuffer>> buffers;
  for (int i = 0; i < uids; ++i) buffers.push_back(TxSoftwareVideoBuffer::create(0, 16, 16));
  int i = 0;
  for (auto _ : state) {
    d.feedVideoFrame(buffers[static_cast<size_t>(i)], nullptr, firstUid + i, false);
    if (++i == uids) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FeedVideoFrame)->ArgName("uids")->Arg(1)->Arg(64)->ThreadRange(1, 8)->UseRealTime();

BENCHMARK_MAIN();
