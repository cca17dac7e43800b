/*
 * Stands in for a real render target and turns each prepare or show call into a snapshot and a
 * count that tests can wait on. Both calls follow one path: the test's hook runs, the packet is
 * described, the record is stored, then the counter rises and waiters wake. Because the record
 * goes in before the count, a test woken by the count finds the matching record while recording is
 * on.
 */
#include "fakerendertarget.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <ostrel/txvideoimagebuffer.h>

#include <chrono>

namespace ovktest {

namespace {
std::atomic<int> g_liveTargets{0};
}

FakeRenderTarget::FakeRenderTarget(qint64 uid, QObject* parent) : QObject(parent), uid_(uid) {
  g_liveTargets.fetch_add(1);
}

FakeRenderTarget::~FakeRenderTarget() {
  // Must come first, while the members and overrides that a call could reach still exist.
  withdrawFromManagers();
  g_liveTargets.fetch_sub(1);
}

int FakeRenderTarget::liveCount() { return g_liveTargets.load(); }

qint64 FakeRenderTarget::uid() {
  std::lock_guard<std::mutex> lock(idMutex_);
  return uid_;
}

QString FakeRenderTarget::uidString() { return QString::number(uid(), 10); }

void FakeRenderTarget::setUid(qint64 uid) {
  std::lock_guard<std::mutex> lock(idMutex_);
  uid_ = uid;
}

FakeRenderTarget::Seen FakeRenderTarget::describe(const std::shared_ptr<TxVideoFramePacket>& packet) {
  Seen seen;
  if (keepPackets_.load()) seen.packet = packet;
  // The bare address keeps nothing alive, so it serves for comparison unless keepPackets_ also
  // stored the owner.
  seen.packetAddress = packet.get();
  seen.packetUid = packet ? packet->uid : 0;
  seen.boundUid = uid();
  if (packet && packet->buffer) {
    seen.hadBuffer = true;
    seen.width = packet->buffer->width();
    seen.height = packet->buffer->height();
    seen.bufferStamp = packet->buffer->timestamp();
  }
  seen.thread = std::this_thread::get_id();
  return seen;
}

void FakeRenderTarget::preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) {
  if (onPrepare && packet) onPrepare(*packet);
  if (recording_.load()) {
    // Built before mutex_ is taken, since describe locks idMutex_ through uid(); the two locks are
    // never nested here.
    Seen seen = describe(packet);
    std::lock_guard<std::mutex> lock(mutex_);
    preparedRecords_.push_back(std::move(seen));
  }
  {
    // Counted under the lock a waiter checks, so no wake-up is lost.
    std::lock_guard<std::mutex> lock(mutex_);
    prepared_.fetch_add(1);
  }
  cv_.notify_all();
}

void FakeRenderTarget::postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) {
  // Runs with no lock held and before the snapshot, so the hook may call shown(), and its changes
  // to the packet appear in the record.
  if (onShow && packet) onShow(*packet);
  if (recording_.load()) {
    Seen seen = describe(packet);
    std::lock_guard<std::mutex> lock(mutex_);
    shownRecords_.push_back(std::move(seen));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.fetch_add(1);
  }
  cv_.notify_all();
}

std::vector<FakeRenderTarget::Seen> FakeRenderTarget::prepared() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return preparedRecords_;
}

std::vector<FakeRenderTarget::Seen> FakeRenderTarget::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shownRecords_;
}

void FakeRenderTarget::clearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counters stay as they are: after three shown frames and a clear, waiting for the next one
  // takes n = 4.
  preparedRecords_.clear();
  shownRecords_.clear();
}

bool FakeRenderTarget::waitForCount(const std::atomic<int>& counter, int n, int timeoutMs) {
  QCoreApplication* app = QCoreApplication::instance();
  const bool pump = app && QThread::currentThread() == app->thread();
  QDeadlineTimer deadline(timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is tested before the deadline, so a zero timeout still succeeds when n is already
  // reached.
  while (counter.load() < n) {
    if (deadline.hasExpired()) return false;
    if (!pump) {
      cv_.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(),
                     [&] { return counter.load() >= n; });
      continue;
    }
    // Frames are shown by events this thread has to run; wait a little, then run them.
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return counter.load() >= n; });
    // Events run here may call postProcessVideoFrame on this same thread, which would deadlock on
    // mutex_ if it were still held.
    lock.unlock();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    lock.lock();
  }
  return true;
}

bool FakeRenderTarget::waitForFrames(int n, int timeoutMs) { return waitForCount(shown_, n, timeoutMs); }

bool FakeRenderTarget::waitForPrepared(int n, int timeoutMs) {
  return waitForCount(prepared_, n, timeoutMs);
}

}  // namespace ovktest
