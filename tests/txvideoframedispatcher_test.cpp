#include <gtest/gtest.h>

#include <ostrel/txclock.h>

#include <orkabasekits/log4z.h>
#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txvideoimagebuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "ovktestseam.h"
#include "txvideoframedispatcher.h"
#include "waitfor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<TxVideoImageBuffer> makeBuffer(int64_t stamp = 0) {
  auto b = TxSoftwareVideoBuffer::create(0, 16, 16);
  b->setTimestamp(stamp);
  return b;
}

// `prefix` followed by `p` as "%p" prints it.
std::string withPointer(const std::string& prefix, const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return prefix + text;
}

// Records every batch. While held, the dispatch thread waits inside processVideoFrames until the
// test lets one tick (or all) go, so what is fed "during one interval" is exactly what the test
// feeds between two releases.
class RecordingProcesser : public TxAbstractVideoFrameProcesser {
 public:
  struct Batch {
    std::vector<long long> uids;
    std::vector<const TxVideoImageBuffer*> buffers;
    Clock::time_point at;
  };

  void processVideoFrames(TxVideoFrameBatch frames) override {
    std::unique_lock<std::mutex> lock(mutex_);
    Batch batch;
    batch.at = Clock::now();
    for (const auto& entry : frames) {
      batch.uids.push_back(entry.first);
      batch.buffers.push_back(entry.second ? entry.second->buffer.get() : nullptr);
      if (!entry.second || entry.second->uid != entry.first) wrongPackets_++;
    }
    batches_.push_back(std::move(batch));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_ || permits_ > 0; });
    if (holding_) --permits_;
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void release(int ticks = 1) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      permits_ += ticks;
    }
    cv_.notify_all();
  }
  void releaseAll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  bool waitForBatches(size_t n, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return batches_.size() >= n; });
  }
  std::vector<Batch> batches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  int wrongPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrongPackets_;
  }

 private:
  mutable std::mutex mutex_;  // guards: everything below
  std::condition_variable cv_;
  std::vector<Batch> batches_;
  bool holding_ = false;
  int permits_ = 0;
  int wrongPackets_ = 0;
};

// Counts log lines with an exact text as they are logged, so a test can wait for a line that
// another thread writes.
class LogLatch {
 public:
  explicit LogLatch(std::string text) : text_(std::move(text)) {
    handle_ = ILog4zManager::getInstance()->addSink([this](const LogRecordView& r) {
      if (std::string(r.text, static_cast<size_t>(r.textLen)) == text_) latch_.countUp();
    });
  }
  ~LogLatch() { ILog4zManager::getInstance()->removeSink(handle_); }
  bool waitFor(int n = 1) { return latch_.waitFor(n); }

 private:
  std::string text_;
  ovktest::CountLatch latch_;
  int handle_ = 0;
};

// Sees buffers die: which one, on which thread.
class DeathWatch {
 public:
  DeathWatch() {
    TxVideoImageBuffer::setDeathObserver([this](const TxVideoImageBuffer* b) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        deaths_[b] = std::this_thread::get_id();
      }
      latch_.countUp();
    });
  }
  ~DeathWatch() { TxVideoImageBuffer::setDeathObserver({}); }
  bool waitForDeath(const void* b) {
    for (int seen = latch_.count();; ++seen) {
      if (died(b)) return true;
      if (!latch_.waitFor(seen + 1)) return died(b);
    }
  }
  std::thread::id thread(const void* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return deaths_.at(b);
  }

 private:
  bool died(const void* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return deaths_.count(b) != 0;
  }
  std::mutex mutex_;  // guards: deaths_
  std::map<const void*, std::thread::id> deaths_;
  ovktest::CountLatch latch_;
};

std::vector<long long> spacingsMs(const std::vector<RecordingProcesser::Batch>& b, size_t from) {
  std::vector<long long> out;
  for (size_t i = from + 1; i < b.size(); ++i)
    out.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(b[i].at - b[i - 1].at).count());
  return out;
}

long long median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class DispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    processer->releaseAll();
    dispatcher.stop();
  }
  ovktest::LogCapture capture;
  std::shared_ptr<RecordingProcesser> processer = std::make_shared<RecordingProcesser>();
  TxVideoFrameDispatcher dispatcher;
};

}  // namespace

TEST_F(DispatcherTest, DropsFramesWhileNotRunning) {
  dispatcher.setProcesser(processer);
  const auto feedAndForget = [&](long long uid) {
    auto b = makeBuffer();
    std::weak_ptr<TxVideoImageBuffer> w = b;
    dispatcher.feedVideoFrame(b, nullptr, uid, false);
    b.reset();
    return w.expired();
  };

  // Before the first start() the host has forgotten a call: one warning says which (rate-limited:
  // the next frames add nothing). After stop() (shutting down) dropping is silent.
  const std::string notStarted = withPointer(
      "<VideoDispatcher> frames of uid 1 are fed, but the dispatcher was never started: call start() - this: ",
      &dispatcher);
  EXPECT_TRUE(feedAndForget(1)) << "kept before start()";
  EXPECT_TRUE(feedAndForget(1)) << "kept before start()";
  EXPECT_EQ(capture.count(LOG_LEVEL_WARN, notStarted), 1) << capture.dump();

  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(2));
  dispatcher.stop();
  const size_t linesBefore = capture.lines().size();
  EXPECT_TRUE(feedAndForget(2)) << "kept after stop()";
  EXPECT_EQ(capture.lines().size(), linesBefore) << "dropping after stop() is silent\n" << capture.dump();

  const size_t seen = processer->batches().size();
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(seen + 2));
  dispatcher.stop();
  for (const auto& batch : processer->batches()) EXPECT_TRUE(batch.uids.empty());
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), 0);
}

TEST_F(DispatcherTest, NewestFrameOfAUidReplacesThePendingOne) {
  dispatcher.setProcesser(processer);
  processer->hold();
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));  // the dispatch thread now sits inside tick 1

  const int64_t liveBefore = TxVideoImageBuffer::liveCount();
  auto first = makeBuffer();
  std::weak_ptr<TxVideoImageBuffer> firstWeak = first;
  dispatcher.feedVideoFrame(first, nullptr, 5, false);
  first.reset();
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore + 1) << "pending packet keeps its buffer";

  auto second = makeBuffer();
  dispatcher.feedVideoFrame(second, nullptr, 5, true);
  EXPECT_TRUE(firstWeak.expired()) << "the replaced buffer must die when the new frame arrives";
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore + 1);

  processer->release();
  ASSERT_TRUE(processer->waitForBatches(2));
  const auto tick2 = processer->batches().at(1);
  ASSERT_EQ(tick2.uids, std::vector<long long>{5});
  EXPECT_EQ(tick2.buffers[0], second.get());
  EXPECT_EQ(processer->wrongPackets(), 0);
}

TEST_F(DispatcherTest, CountsFedCoalescedAndDispatchedPerUid) {
  dispatcher.setProcesser(processer);
  processer->hold();
  dispatcher.feedVideoFrame(makeBuffer(), nullptr, 1, false);  // dropped: not running
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));
  for (long long uid : {1, 1, 1, 2}) dispatcher.feedVideoFrame(makeBuffer(), nullptr, uid, false);
  processer->release();
  ASSERT_TRUE(processer->waitForBatches(2));
  dispatcher.feedVideoFrame(makeBuffer(), nullptr, 1, false);  // pending until the next tick

  struct Row {
    long long uid;
    uint64_t fed, coalesced, dispatched;
  };
  const Row rows[] = {{1, 4, 2, 1}, {2, 1, 0, 1}, {3, 0, 0, 0}};
  const auto all = dispatcher.statistics();
  EXPECT_EQ(all.size(), 2u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uid);
    const TxVideoFrameUidStats s = dispatcher.uidStatistics(r.uid);
    EXPECT_EQ(s.fed, r.fed);
    EXPECT_EQ(s.coalesced, r.coalesced);
    EXPECT_EQ(s.dispatched, r.dispatched);
    if (r.fed) {
      EXPECT_EQ(all.at(r.uid).dispatched, r.dispatched);
    }
  }
}

// Participants who left are forgotten a minute after their last frame; those still sending stay.
TEST_F(DispatcherTest, ForgetsTheFiguresOfAUidNotFedForAMinute) {
  dispatcher.setProcesser(processer);
  dispatcher.start();
  for (long long uid : {1, 2, 3}) dispatcher.feedVideoFrame(makeBuffer(), nullptr, uid, false);
  ASSERT_TRUE(processer->waitForBatches(2));
  struct Step {
    int64_t advanceMs;
    std::vector<long long> fed;
    std::vector<long long> known;
  };
  const Step steps[] = {
      {30000, {2}, {1, 2, 3}},       // half a minute: everyone is still there
      {31000, {3}, {2, 3}},          // uid 1 silent for 61 s
      {61000, {}, {}},               // everyone silent
      {0, {1}, {1}},                 // a returning uid starts again from zero
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    gDeltaOfSteadyAndWallTime -= step.advanceMs;
    for (long long uid : step.fed) dispatcher.feedVideoFrame(makeBuffer(), nullptr, uid, false);
    const size_t batches = processer->batches().size();
    ASSERT_TRUE(processer->waitForBatches(batches + 2));  // a whole tick after the feeds
    std::vector<long long> known;
    for (const auto& entry : dispatcher.statistics()) known.push_back(entry.first);
    EXPECT_EQ(known, step.known);
  }
  EXPECT_EQ(dispatcher.uidStatistics(1).fed, 1u);
}

TEST_F(DispatcherTest, PacketCarriesTheFeedArguments) {
  struct Probe : TxAbstractVideoFrameProcesser {
    void processVideoFrames(TxVideoFrameBatch frames) override {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& e : frames) seen.push_back(*e.second);
      if (!frames.empty()) latch.countUp();
    }
    std::mutex mutex;  // guards: seen
    std::vector<TxVideoFramePacket> seen;
    ovktest::CountLatch latch;
  };
  auto probe = std::make_shared<Probe>();
  dispatcher.setProcesser(probe);
  dispatcher.start();
  auto buffer = makeBuffer();
  auto context = std::make_shared<PmrVideoFrameContext>();
  dispatcher.feedVideoFrame(buffer, context, -77, true);
  ASSERT_TRUE(probe->latch.waitFor(1));
  dispatcher.stop();
  std::lock_guard<std::mutex> lock(probe->mutex);
  ASSERT_EQ(probe->seen.size(), 1u);
  const TxVideoFramePacket& p = probe->seen[0];
  EXPECT_EQ(p.buffer, buffer);
  EXPECT_EQ(p.context, context);
  EXPECT_EQ(p.uid, -77);
  EXPECT_TRUE(p.invertMirror);
  EXPECT_EQ(p.rotation, 0);
  EXPECT_FALSE(p.mirrored);
}

TEST_F(DispatcherTest, OneBatchInAscendingUidOrder) {
  dispatcher.setProcesser(processer);
  processer->hold();
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));
  for (long long uid : {30LL, -2LL, 10LL, 1LL << 40}) dispatcher.feedVideoFrame(makeBuffer(), nullptr, uid, false);
  processer->release();
  ASSERT_TRUE(processer->waitForBatches(2));
  EXPECT_EQ(processer->batches().at(1).uids, (std::vector<long long>{-2, 10, 30, 1LL << 40}));
  // Nothing is left over for the following tick.
  processer->release();
  ASSERT_TRUE(processer->waitForBatches(3));
  EXPECT_TRUE(processer->batches().at(2).uids.empty());
}

TEST_F(DispatcherTest, EmptyTicksStillReachTheProcesser) {
  dispatcher.setProcesser(processer);
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(3));
  dispatcher.stop();
  for (const auto& batch : processer->batches()) EXPECT_TRUE(batch.uids.empty());
  EXPECT_GE(dispatcher.tickCount(), 3u);
}

TEST_F(DispatcherTest, TicksWithoutAProcesserDiscardOnTheDispatchThread) {
  struct Case {
    const char* name;
    std::function<void(TxVideoFrameDispatcher&)> setUp;
  };
  const Case cases[] = {
      {"never installed", [](TxVideoFrameDispatcher&) {}},
      {"destroyed before start",
       [](TxVideoFrameDispatcher& d) {
         auto p = std::make_shared<RecordingProcesser>();
         d.setProcesser(p);
       }},
      {"replaced by null", [this](TxVideoFrameDispatcher& d) {
         d.setProcesser(processer);
         d.setProcesser(nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeathWatch deaths;
    TxVideoFrameDispatcher d;
    c.setUp(d);
    d.start();
    auto b = makeBuffer();
    const void* raw = b.get();
    d.feedVideoFrame(b, nullptr, 3, false);
    b.reset();
    ASSERT_TRUE(deaths.waitForDeath(raw));
    EXPECT_NE(deaths.thread(raw), std::this_thread::get_id());
    d.stop();
  }
  EXPECT_TRUE(processer->batches().empty());
}

TEST_F(DispatcherTest, ProcesserDestroyedWhileRunningIsNoLongerCalled) {
  DeathWatch deaths;
  dispatcher.setProcesser(processer);
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));
  std::weak_ptr<RecordingProcesser> weak = processer;
  processer->releaseAll();
  auto keep = processer;
  processer = std::make_shared<RecordingProcesser>();  // TearDown's
  keep.reset();  // the dispatcher holds it weakly: this may be the last owner, or a tick is.
  // A tick in flight may still hold it; the next one must find it gone. A frame fed now is
  // discarded by a tick, not handed to anyone.
  auto b = makeBuffer();
  const void* raw = b.get();
  dispatcher.feedVideoFrame(b, nullptr, 4, false);
  b.reset();
  ASSERT_TRUE(deaths.waitForDeath(raw));
  EXPECT_TRUE(weak.expired());
  dispatcher.stop();  // no buffer may die while the watch goes away
}

TEST_F(DispatcherTest, TooSmallIntervalIsRaisedTo33) {
  const std::string adjust = "<VideoDispatcher> adjust dispatch interval from 10 to 33 for 10 is too small";
  dispatcher.setInterval(10);
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, adjust), 1) << capture.dump();
  EXPECT_EQ(dispatcher.interval(), 33);

  // Running: 10 behaves as 33, which the worker already has, so only a real change re-arms it.
  LogLatch restarted45("<VideoDispatcher> restart dispatch timer for interval changed: 45");
  dispatcher.setProcesser(processer);
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));
  dispatcher.setInterval(-5);
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO,
                          "<VideoDispatcher> adjust dispatch interval from -5 to 33 for -5 is too small"),
            1);
  dispatcher.setInterval(45);
  ASSERT_TRUE(restarted45.waitFor());
  EXPECT_EQ(capture.countPrefix(-1, "<VideoDispatcher> restart dispatch timer"), 1) << capture.dump();
  EXPECT_EQ(dispatcher.interval(), 45);
}

// A timer that cannot be started is an ERROR, at start and at an interval change; the dispatcher
// keeps running without ticks until a later change starts one.
TEST_F(DispatcherTest, TimersThatCannotStartAreErrorsUntilAChangeStartsOne) {
  const std::string atStart = "<VideoDispatcher> can not start a timer";
  const std::string atChange = "<VideoDispatcher> can not start a dispatch timer for interval changed";
  LogLatch failedAtStart(atStart), failedAtChange(atChange);
  LogLatch restarted("<VideoDispatcher> restart dispatch timer for interval changed: 60");
  dispatcher.setProcesser(processer);
  ovk::testseam::setDispatchTimersFail(true);
  dispatcher.start();
  ASSERT_TRUE(failedAtStart.waitFor());
  EXPECT_EQ(capture.countPrefix(-1, "<VideoDispatcher> start dispatcher timer"), 0);
  dispatcher.stop();
  EXPECT_TRUE(processer->batches().empty()) << "ticks without a timer";

  // A running worker (it ticks, so it is connected) whose new timer cannot start stops ticking.
  ovk::testseam::setDispatchTimersFail(false);
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));
  ovk::testseam::setDispatchTimersFail(true);
  dispatcher.setInterval(50);
  ASSERT_TRUE(failedAtChange.waitFor());
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, atStart), 1) << capture.dump();
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, atChange), 1) << capture.dump();
  ovk::testseam::setDispatchTimersFail(false);
  const size_t before = processer->batches().size();
  dispatcher.setInterval(60);
  ASSERT_TRUE(restarted.waitFor());
  EXPECT_TRUE(processer->waitForBatches(before + 1)) << "a later change starts a timer again";
  dispatcher.stop();
}

TEST_F(DispatcherTest, IntervalChangeWhileRunningChangesTheTickSpacing) {
  LogLatch restarted("<VideoDispatcher> restart dispatch timer for interval changed: 120");
  dispatcher.setProcesser(processer);
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(6));
  dispatcher.setInterval(120);
  ASSERT_TRUE(restarted.waitFor());
  // Ticks run on the thread that logged the line, so every batch recorded from now on comes from
  // the new timer.
  const size_t from = processer->batches().size();
  ASSERT_TRUE(processer->waitForBatches(from + 4));
  dispatcher.stop();
  const auto batches = processer->batches();
  const auto before = spacingsMs(std::vector<RecordingProcesser::Batch>(batches.begin(), batches.begin() + 6), 0);
  const auto after = spacingsMs(batches, from);
  // Loose on purpose: a timer never fires much early, but a loaded machine may fire it late.
  EXPECT_LT(median(before), 100) << "default spacing should be about 33 ms";
  EXPECT_GE(*std::min_element(after.begin(), after.end()), 100) << "spacing after the change";
}

TEST_F(DispatcherTest, IntervalStoredBeforeStartIsNotInForce) {
  const std::string restartPrefix = "<VideoDispatcher> restart dispatch timer";
  dispatcher.setInterval(120);
  EXPECT_EQ(dispatcher.interval(), 120);
  dispatcher.setProcesser(processer);
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(6));
  EXPECT_LT(median(spacingsMs(processer->batches(), 0)), 100) << "the new worker ticks at 33 ms";

  // Equal to the stored value: nothing is emitted, so the worker stays at 33. A different value
  // re-arms it; the queued changes are applied in order, so once 130 is applied, a 120 would
  // already have been.
  LogLatch restarted130("<VideoDispatcher> restart dispatch timer for interval changed: 130");
  dispatcher.setInterval(120);
  dispatcher.setInterval(130);
  ASSERT_TRUE(restarted130.waitFor());
  EXPECT_EQ(capture.countPrefix(-1, restartPrefix), 1) << capture.dump();

  // After a restart the worker is fresh again (33 ms), whatever was stored.
  dispatcher.stop();
  capture.clear();
  const size_t seen = processer->batches().size();
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(seen + 6));
  EXPECT_LT(median(spacingsMs(processer->batches(), seen)), 100);
  EXPECT_EQ(capture.countPrefix(-1, restartPrefix), 0) << capture.dump();
}

TEST_F(DispatcherTest, PacketsPendingAtStopArriveAfterTheNextStart) {
  dispatcher.setProcesser(processer);
  processer->hold();
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));
  const int64_t liveBefore = TxVideoImageBuffer::liveCount();
  dispatcher.feedVideoFrame(makeBuffer(), nullptr, 9, false);
  dispatcher.feedVideoFrame(makeBuffer(), nullptr, 4, false);

  // Stop while the dispatch thread is still inside tick 1, so no tick can take the packets: once
  // `running` is false, let the tick finish and the thread end.
  std::thread stopper([&] { dispatcher.stop(); });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (dispatcher.isRunning() && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(dispatcher.isRunning());
  processer->releaseAll();
  stopper.join();
  ASSERT_EQ(processer->batches().size(), 1u) << "a tick ran after stop()";
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore + 2) << "pending packets keep their buffers";

  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(2));
  dispatcher.stop();
  EXPECT_EQ(processer->batches().at(1).uids, (std::vector<long long>{4, 9}));
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore);
}

TEST_F(DispatcherTest, LifecycleLogsOnceAndRepeatedCallsLogNothing) {
  const void* self = &dispatcher;
  dispatcher.setProcesser(processer);
  dispatcher.start();
  dispatcher.start();
  ASSERT_TRUE(processer->waitForBatches(1));
  dispatcher.start();
  dispatcher.stop();
  dispatcher.stop();

  const auto lines = capture.lines();
  std::vector<std::string> texts;
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, LOG_LEVEL_INFO) << l.text;
    texts.push_back(l.text);
  }
  ASSERT_EQ(texts.size(), 5u) << capture.dump();
  EXPECT_EQ(texts[0], withPointer("<VideoDispatcher> will start dispatch thread, this: ", self));
  EXPECT_EQ(texts[1].rfind("<VideoDispatcher> dispatch thread started, this: 0x", 0), 0u);
  EXPECT_EQ(texts[2], "<VideoDispatcher> start dispatcher timer with interval 33");
  EXPECT_EQ(texts[3], withPointer("<VideoDispatcher> will quit dispatch thread, this: ", self));
  // Both thread lines name the same implementation object.
  const std::string impl = texts[1].substr(texts[1].find("this: "));
  EXPECT_EQ(texts[4], "<VideoDispatcher> dispatch thread quited, " + impl);
}

TEST(TxVideoFrameDispatcherLifetime, DestroyingARunningDispatcherStopsIt) {
  ovktest::LogCapture capture;
  auto processer = std::make_shared<RecordingProcesser>();
  std::string quitLine;
  {
    TxVideoFrameDispatcher d;
    quitLine = withPointer("<VideoDispatcher> will quit dispatch thread, this: ", &d);
    d.setProcesser(processer);
    d.start();
    d.feedVideoFrame(makeBuffer(), nullptr, 1, false);
    ASSERT_TRUE(processer->waitForBatches(1));
    d.feedVideoFrame(makeBuffer(), nullptr, 2, false);
  }
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, quitLine), 1);
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "<VideoDispatcher> dispatch thread quited"), 1);
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), 0) << "pending packets die with the dispatcher";
}

// Eight producers feed 64 uids while the processor is slow. Checks coalescing (one packet per uid
// per batch, newest first: per uid, stamps only grow), bounded memory and a clean end; run under
// ThreadSanitizer by CI, with the processor and the interval changed from another thread meanwhile.
TEST(TxVideoFrameDispatcherStress, ManyProducersSlowProcesser) {
  constexpr int kProducers = 8;
  constexpr int kUids = 64;
  constexpr int kBatches = 40;
  // Alive at any moment: one pending per uid, one per uid in the batch the processor holds, and per
  // producer the buffer it is about to feed plus the one its feed just replaced.
  constexpr int64_t kLiveBound = kUids + kUids + 2 * kProducers;

  struct SlowProcesser : TxAbstractVideoFrameProcesser {
    void processVideoFrames(TxVideoFrameBatch frames) override {
      maxLive = std::max(maxLive.load(), TxVideoImageBuffer::liveCount());
      {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<const void*> distinct;
        for (const auto& e : frames) {
          if (!e.second || e.second->uid != e.first || e.first < 0 || e.first >= kUids) {
            ++faults;
            continue;
          }
          distinct.push_back(e.second->buffer.get());
          const int64_t stamp = e.second->buffer->timestamp();
          if (stamp <= lastStamp[e.first]) ++faults;  // an older frame delivered after a newer one
          lastStamp[e.first] = stamp;
          ++delivered;
        }
        std::sort(distinct.begin(), distinct.end());
        if (std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end()) ++faults;
        maxBatch = std::max(maxBatch, frames.size());
      }
      // Slow: about 20 ms of work per tick, cut short when the test is done.
      done->waitFor(1, 20);
      batches->countUp();
    }
    std::mutex mutex;  // guards: lastStamp, delivered, faults, maxBatch
    std::map<long long, int64_t> lastStamp;
    int64_t delivered = 0;
    int faults = 0;
    size_t maxBatch = 0;
    std::atomic<int64_t> maxLive{0};
    ovktest::CountLatch* batches = nullptr;  // shared by both processers
    ovktest::CountLatch* done = nullptr;
  };

  ovktest::LogCapture quiet;
  ASSERT_EQ(TxVideoImageBuffer::liveCount(), 0);
  ovktest::CountLatch batches;
  ovktest::CountLatch done;
  auto a = std::make_shared<SlowProcesser>();
  auto b = std::make_shared<SlowProcesser>();
  for (SlowProcesser* p : {a.get(), b.get()}) {
    p->batches = &batches;
    p->done = &done;
  }
  std::atomic<int64_t> fed{0};
  std::atomic<int64_t> maxLiveSeenByProducers{0};
  int64_t fedTotal = 0;
  int64_t dispatchedTotal = 0;
  {
    TxVideoFrameDispatcher d;
    d.setProcesser(a);
    d.start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        int64_t stamp = 0;
        while (!stop.load()) {
          for (int uid = p; uid < kUids; uid += kProducers) {  // each uid has one producer
            d.feedVideoFrame(makeBuffer(++stamp), nullptr, uid, false);
            fed.fetch_add(1, std::memory_order_relaxed);
          }
          const int64_t live = TxVideoImageBuffer::liveCount();
          int64_t seen = maxLiveSeenByProducers.load();
          while (live > seen && !maxLiveSeenByProducers.compare_exchange_weak(seen, live)) {
          }
        }
      });
    }
    // Meanwhile the owner swaps processors and changes the interval now and then.
    std::thread owner([&] {
      for (int i = 0; !stop.load(); ++i) {
        d.setProcesser(i % 2 ? a : b);
        d.setInterval(33 + (i % 3) * 5);
        batches.waitFor(batches.count() + 3);
      }
    });
    const bool enough = batches.waitFor(kBatches, 20000);
    stop.store(true);
    done.countUp();
    for (auto& t : producers) t.join();
    owner.join();
    d.stop();
    EXPECT_TRUE(enough);
    for (const auto& entry : d.statistics()) {
      fedTotal += static_cast<int64_t>(entry.second.fed);
      dispatchedTotal += static_cast<int64_t>(entry.second.dispatched);
    }
  }

  for (SlowProcesser* p : {a.get(), b.get()}) {
    std::lock_guard<std::mutex> lock(p->mutex);
    EXPECT_EQ(p->faults, 0);
    EXPECT_LE(p->maxBatch, static_cast<size_t>(kUids));
    EXPECT_LE(p->maxLive.load(), kLiveBound);
  }
  EXPECT_LE(maxLiveSeenByProducers.load(), kLiveBound);
  EXPECT_GT(fed.load(), a->delivered + b->delivered) << "the producers outran the processer";
  EXPECT_GT(a->delivered + b->delivered, 0);
  EXPECT_EQ(dispatchedTotal, a->delivered + b->delivered) << "every tick had a processer";
  EXPECT_EQ(fedTotal, fed.load());
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), 0);
}
