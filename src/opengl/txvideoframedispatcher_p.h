#pragma once
// Private classes of the frame dispatcher (moc needs them in a header).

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

  TxVideoFrameBatch pendingPackets;
  // guards: pendingPackets and processer. Held for one insertion, one swap or one pointer copy;
  // never while the processor runs or while logging.
  std::mutex pendingMutex;
  TxVideoFrameDispatcherWorker* worker = nullptr;  // set while run() executes; dispatch thread only
  std::weak_ptr<TxAbstractVideoFrameProcesser> processer;
  std::atomic<int> interval{33};
  std::atomic<bool> running{false};
  std::atomic<uint64_t> ticks{0};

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
};
