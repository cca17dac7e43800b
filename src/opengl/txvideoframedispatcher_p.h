#pragma once
// Private classes of the frame dispatcher (moc needs them in a header).

#include <unordered_map>

#include <orkabasekits/logthrottle.h>

#include "txvideoframedispatcher.h"

class TxVideoFrameDispatcherWorker;

class TxVideoFrameDispatcherImpl : public QThread {
  Q_OBJECT
 public:
  explicit TxVideoFrameDispatcherImpl(QObject* parent);
  ~TxVideoFrameDispatcherImpl() override;

  void feedVideoFrame(const std::shared_ptr<TxVideoImageBuffer>& buffer,
                      const std::shared_ptr<PmrVideoFrameContext>& context, long long uid,
                      bool invertMirror);
  void setInterval(int ms);
  void setProcesser(const std::shared_ptr<TxAbstractVideoFrameProcesser>& processer);
  // Dispatch thread: one tick.
  void dispatchPendingFrames();

  // Feeds and coalesced frames of each uid; what a tick took follows from them and pendingPackets.
  struct FeedCounts {
    uint64_t fed = 0;
    uint64_t coalesced = 0;
    int64_t lastFedMs = 0;  // engine wall clock
  };
  // Drops the counts of uids not fed for kIdleUidMs (none pending), at most once per kSweepMs.
  void sweepIdleUidsLocked(int64_t nowMs);
  int64_t nextSweepMs = 0;  // guarded by pendingMutex
  TxVideoFrameUidStats statisticsLocked(long long uid, const FeedCounts& counts) const;

  TxVideoFrameBatch pendingPackets;
  // guards: pendingPackets, feedCounts and processer. Held for one insertion, one swap or one
  // pointer copy; never while the processor runs or while logging.
  mutable std::mutex pendingMutex;
  std::unordered_map<long long, FeedCounts> feedCounts;
  TxVideoFrameDispatcherWorker* worker = nullptr;  // set while run() executes; dispatch thread only
  std::weak_ptr<TxAbstractVideoFrameProcesser> processer;
  std::atomic<int> interval{33};
  std::atomic<bool> running{false};
  std::atomic<bool> everStarted{false};  // for the "never started" warning only
  bx::LogThrottle notStartedLog;          // zero start: the first warning is due at once
  std::atomic<uint64_t> ticks{0};
  std::atomic<int> runEnded{0};  // bumped as run() ends; read by stop() after wait()

 signals:
  void dispatchIntervalChanged(int val);

 protected:
  void run() override;
};

class TxVideoFrameDispatcherWorker : public QObject {
  Q_OBJECT
 public:
  explicit TxVideoFrameDispatcherWorker(TxVideoFrameDispatcherImpl* owner);
  ~TxVideoFrameDispatcherWorker() override;

  int timerId = 0;
  TxVideoFrameDispatcherImpl* impl = nullptr;  // not owned; outlives the worker
  int interval = 33;

 public slots:
  void handleDispatchIntervalChanged(int val);

 protected:
  void timerEvent(QTimerEvent* e) override;

 private:
  int startDispatchTimer(int ms);
};
