/*
 * Collects video frames per uid under a mutex and empties the collection from a timer on a
 * separate thread. The public class forwards to an impl that is itself the QThread; its run()
 * creates a worker whose timer calls back into dispatchPendingFrames(). That swaps the pending map
 * out under the lock and passes it to the processor after unlocking. The atomic running flag gates
 * both ends, so start() has to precede the first frame that is to be kept, and stop() clears the
 * flag before it ends the event loop.
 */
#include "txvideoframedispatcher.h"

#include <ostrel/txclock.h>

#include <QTimerEvent>

#include <atomic>

#include "logging.h"
#include "ovktestseam.h"
#include "txvideoframedispatcher_p.h"

namespace {
constexpr int kDefaultIntervalMs = 33;
constexpr int kMinIntervalMs = 33;
// Spacing of the "not started" warning, per dispatcher.
constexpr uint64_t kNotStartedLogPeriodMs = 30000;
}  // namespace

// --- TxVideoFrameDispatcher ---

TxVideoFrameDispatcher::TxVideoFrameDispatcher(QObject* parent)
    : QObject(parent), impl_(new TxVideoFrameDispatcherImpl(this)) {}

// impl_ is a QObject child of this object, so the base destructor deletes it after this body; the
// thread has to be finished by then.
TxVideoFrameDispatcher::~TxVideoFrameDispatcher() { stop(); }

void TxVideoFrameDispatcher::feedVideoFrame(const std::shared_ptr<TxVideoImageBuffer>& buffer,
                                            const std::shared_ptr<PmrVideoFrameContext>& context,
                                            long long uid, bool invertMirror) {
  // Frames fed to a dispatcher that was never started are kept but never shown: say what to call.
  if (!impl_->everStarted.load(std::memory_order_relaxed) &&
      impl_->notStartedLog.tryFire(ostrel::wallMs(), kNotStartedLogPeriodMs)) {
    LOGFMTW("<VideoDispatcher> frames of uid %lld are fed, but the dispatcher was never started: call "
            "start() - this: %p",
            uid, static_cast<void*>(this));
  }
  impl_->feedVideoFrame(buffer, context, uid, invertMirror);
}

void TxVideoFrameDispatcher::setInterval(int ms) { impl_->setInterval(ms); }

void TxVideoFrameDispatcher::setProcesser(
    const std::shared_ptr<TxAbstractVideoFrameProcesser>& processer) {
  impl_->setProcesser(processer);
}

void TxVideoFrameDispatcher::start() {
  if (impl_->isRunning()) return;
  LOGFMTI("<VideoDispatcher> will start dispatch thread, this: %p", static_cast<void*>(this));
  // Set before the thread starts, so frames fed from here on are accepted and wait in
  // pendingPackets for the first tick.
  impl_->running.store(true);
  impl_->everStarted.store(true, std::memory_order_relaxed);
  impl_->start(QThread::InheritPriority);
}

void TxVideoFrameDispatcher::stop() {
  if (!impl_->isRunning()) return;
  LOGFMTI("<VideoDispatcher> will quit dispatch thread, this: %p", static_cast<void*>(this));
  // Cleared first: later feeds are refused, and a tick that has not yet checked the flag returns
  // without calling the processor. Packets already pending stay in the map and go out with the
  // first tick after a restart.
  impl_->running.store(false);
  impl_->quit();
  // Blocks until run() has returned, which includes a processVideoFrames() call still in progress.
  impl_->wait();
  // wait() already orders the end of run() before this point, but through Qt's own (unannotated)
  // primitives; this acquire makes the order visible to race detectors as well.
  impl_->runEnded.load(std::memory_order_acquire);
}

bool TxVideoFrameDispatcher::isRunning() const { return impl_->running.load(); }
int TxVideoFrameDispatcher::interval() const { return impl_->interval.load(); }
uint64_t TxVideoFrameDispatcher::tickCount() const { return impl_->ticks.load(); }

TxVideoFrameUidStats TxVideoFrameDispatcher::uidStatistics(long long uid) const {
  std::lock_guard<std::mutex> lock(impl_->pendingMutex);
  const auto it = impl_->feedCounts.find(uid);
  return it == impl_->feedCounts.end() ? TxVideoFrameUidStats{}
                                       : impl_->statisticsLocked(uid, it->second);
}

std::map<long long, TxVideoFrameUidStats> TxVideoFrameDispatcher::statistics() const {
  std::map<long long, TxVideoFrameUidStats> out;
  // One lock for the whole table, so the figures of all uids belong to the same moment.
  std::lock_guard<std::mutex> lock(impl_->pendingMutex);
  for (const auto& entry : impl_->feedCounts)
    out.emplace(entry.first, impl_->statisticsLocked(entry.first, entry.second));
  return out;
}

// --- TxVideoFrameDispatcherImpl ---

TxVideoFrameDispatcherImpl::TxVideoFrameDispatcherImpl(QObject* parent) : QThread(parent) {}

TxVideoFrameDispatcherImpl::~TxVideoFrameDispatcherImpl() = default;

void TxVideoFrameDispatcherImpl::feedVideoFrame(const std::shared_ptr<TxVideoImageBuffer>& buffer,
                                                const std::shared_ptr<PmrVideoFrameContext>& context,
                                                long long uid, bool invertMirror) {
  // A frame fed while stopped is neither stored nor counted.
  if (!running.load(std::memory_order_acquire)) return;
  // The packet is built before the lock and the one it replaces dies after it, so the critical
  // section is one map lookup; the replaced buffer is still released before this call returns.
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->buffer = buffer;
  packet->context = context;
  packet->uid = uid;
  packet->invertMirror = invertMirror;
  const int64_t now = ostrel::wallMs();
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    // After the swap, packet holds what was pending for this uid: null if a tick has taken it or
    // there was none, otherwise the older frame that was just replaced.
    pendingPackets[uid].swap(packet);
    FeedCounts& counts = feedCounts[uid];
    ++counts.fed;
    if (packet) ++counts.coalesced;
    counts.lastFedMs = now;
  }
}

void TxVideoFrameDispatcherImpl::sweepIdleUidsLocked(int64_t nowMs) {
  constexpr int64_t kSweepMs = 10000;
  if (nowMs < nextSweepMs) return;
  nextSweepMs = nowMs + kSweepMs;
  for (auto it = feedCounts.begin(); it != feedCounts.end();) {
    // dispatchPendingFrames() calls this right after emptying pendingPackets, so there only the
    // age decides.
    if (nowMs - it->second.lastFedMs >= kIdleUidMs && !pendingPackets.count(it->first)) {
      it = feedCounts.erase(it);
    } else {
      ++it;
    }
  }
}

TxVideoFrameUidStats TxVideoFrameDispatcherImpl::statisticsLocked(long long uid,
                                                                  const FeedCounts& counts) const {
  TxVideoFrameUidStats stats;
  stats.fed = counts.fed;
  stats.coalesced = counts.coalesced;
  // The caller holds pendingMutex, or the three terms could disagree. The pending count is 0 or 1:
  // three feeds before a tick give 3 - 2 - 1 = 0, and after the tick 3 - 2 - 0 = 1.
  stats.dispatched = counts.fed - counts.coalesced - pendingPackets.count(uid);
  return stats;
}

void TxVideoFrameDispatcherImpl::setInterval(int ms) {
  int value = ms;
  if (value < kMinIntervalMs) {
    LOGFMTI("<VideoDispatcher> adjust dispatch interval from %d to %d for %d is too small", ms,
            kMinIntervalMs, ms);
    value = kMinIntervalMs;
  }
  // exchange() returns the previous value, so a request that changes nothing leaves the timer
  // alone: asking for 10 at the initial 33 is raised to 33 and emits no signal.
  if (interval.exchange(value) != value) emit dispatchIntervalChanged(value);
}

void TxVideoFrameDispatcherImpl::setProcesser(
    const std::shared_ptr<TxAbstractVideoFrameProcesser>& p) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  processer = p;
}

void TxVideoFrameDispatcherImpl::dispatchPendingFrames() {
  if (!running.load(std::memory_order_acquire)) return;
  TxVideoFrameBatch batch;
  std::shared_ptr<TxAbstractVideoFrameProcesser> strong;
  const int64_t now = ostrel::wallMs();
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    batch.swap(pendingPackets);
    // The strong reference keeps the processor alive through the call below even if its owner lets
    // go meanwhile; the last release, and so its destructor, may then happen on this thread.
    strong = processer.lock();
    sweepIdleUidsLocked(now);
  }
  ticks.fetch_add(1, std::memory_order_relaxed);
  if (strong) strong->processVideoFrames(std::move(batch));
  // Packets nobody took die with `batch` here.
}

void TxVideoFrameDispatcherImpl::run() {
  LOGFMTI("<VideoDispatcher> dispatch thread started, this: %p", static_cast<void*>(this));
  // Created here rather than in the constructor so that it lives in the dispatch thread: its timer
  // fires there, and interval changes emitted on other threads reach its slot queued through
  // exec().
  worker = new TxVideoFrameDispatcherWorker(this);
  connect(this, &TxVideoFrameDispatcherImpl::dispatchIntervalChanged, worker,
          &TxVideoFrameDispatcherWorker::handleDispatchIntervalChanged);
  exec();
  // Deleted on the thread it lives in, because its destructor kills the timer and Qt allows that
  // only from there.
  delete worker;
  worker = nullptr;
  LOGFMTI("<VideoDispatcher> dispatch thread quited, this: %p", static_cast<void*>(this));
  runEnded.fetch_add(1, std::memory_order_release);
}

// --- TxVideoFrameDispatcherWorker ---

namespace {

std::atomic<bool> g_dispatchTimersFail{false};  // test seam: timers that cannot start

}  // namespace

namespace ovk {
namespace testseam {
void setDispatchTimersFail(bool fail) { g_dispatchTimersFail.store(fail); }
}  // namespace testseam
}  // namespace ovk

int TxVideoFrameDispatcherWorker::startDispatchTimer(int ms) {
  // startTimer() answers 0 when the timer cannot be started.
  return g_dispatchTimersFail.load() ? 0 : startTimer(ms, Qt::CoarseTimer);
}

TxVideoFrameDispatcherWorker::TxVideoFrameDispatcherWorker(TxVideoFrameDispatcherImpl* owner)
    : impl(owner), interval(kDefaultIntervalMs) {
  timerId = startDispatchTimer(interval);
  if (timerId != 0) {
    LOGFMTI("<VideoDispatcher> start dispatcher timer with interval 33");
  } else {
    LOGFMTE("<VideoDispatcher> can not start a timer");
  }
}

TxVideoFrameDispatcherWorker::~TxVideoFrameDispatcherWorker() {
  if (timerId != 0) killTimer(timerId);
}

void TxVideoFrameDispatcherWorker::handleDispatchIntervalChanged(int val) {
  if (val == interval) return;
  interval = val;
  if (timerId != 0) {
    killTimer(timerId);
    // Cleared so that, if the restart fails, the destructor does not kill the old id again. Ticks
    // then stop until a different interval arrives.
    timerId = 0;
  }
  LOGFMTI("<VideoDispatcher> restart dispatch timer for interval changed: %d", val);
  timerId = startDispatchTimer(val);
  if (timerId == 0) LOGFMTE("<VideoDispatcher> can not start a dispatch timer for interval changed");
}

void TxVideoFrameDispatcherWorker::timerEvent(QTimerEvent* e) {
  if (e->timerId() == timerId && impl) {
    impl->dispatchPendingFrames();
    return;
  }
  QObject::timerEvent(e);
}
