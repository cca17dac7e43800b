#pragma once
// Entry of decoded video into the library: keeps the newest frame of each uid and, on its own
// dispatch thread, hands everything collected since the last tick to a processor as one batch.
//
// Threads: feedVideoFrame() and setInterval() from any thread; start(), stop(), setProcesser() and
// destruction from the owner's thread (never from the dispatch thread). The processor runs on the
// dispatch thread with no lock of the dispatcher held.

#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ovkglobal.h"

class TxVideoImageBuffer;
class PmrVideoFrameContext;

// One frame on its way from the dispatcher through the item manager to the render targets.
struct TxVideoFramePacket {
  std::shared_ptr<TxVideoImageBuffer> buffer;
  std::shared_ptr<PmrVideoFrameContext> context;
  long long uid = 0;
  bool invertMirror = false;
  int rotation = 0;       // degrees; written by the render target while it prepares the frame
  bool mirrored = false;  // final horizontal mirroring; written by the render target
};

// Ascending uid order, one packet per uid. Moved, never copied, along the dispatch path.
using TxVideoFrameBatch = std::map<long long, std::shared_ptr<TxVideoFramePacket>>;

// What became of the frames of one uid since the dispatcher was created. fed counts frames accepted
// while running; coalesced those replaced by a newer frame before a tick took them; dispatched
// those a tick took (handed to the processor, or discarded when there is none). The rest is pending.
// A uid not fed for kIdleUidMs (engine wall clock) is forgotten, so participants who left do not
// stay in the table for the rest of a call; its figures start again from zero if it returns.
constexpr int64_t kIdleUidMs = 60000;

struct TxVideoFrameUidStats {
  uint64_t fed = 0;
  uint64_t coalesced = 0;
  uint64_t dispatched = 0;
};

class OVK_EXPORT TxAbstractVideoFrameProcesser {
 public:
  TxAbstractVideoFrameProcesser() = default;
  TxAbstractVideoFrameProcesser(const TxAbstractVideoFrameProcesser&) = default;
  TxAbstractVideoFrameProcesser& operator=(const TxAbstractVideoFrameProcesser&) = default;
  virtual ~TxAbstractVideoFrameProcesser() = default;
  // One batch per tick, possibly empty, on the dispatch thread.
  virtual void processVideoFrames(TxVideoFrameBatch frames) = 0;
};

class TxVideoFrameDispatcherImpl;

class OVK_EXPORT TxVideoFrameDispatcher : public QObject {
  Q_OBJECT
 public:
  explicit TxVideoFrameDispatcher(QObject* parent = nullptr);
  // Stops a running dispatcher first: destroying a running QThread would abort the process.
  ~TxVideoFrameDispatcher() override;

  void feedVideoFrame(const std::shared_ptr<TxVideoImageBuffer>& buffer,
                      const std::shared_ptr<PmrVideoFrameContext>& context, long long uid,
                      bool invertMirror);
  // Values below 33 ms are raised to 33. Takes effect on a running dispatch thread only.
  void setInterval(int ms);
  // Held weakly: the caller keeps the processor alive. Safe while the dispatch thread runs.
  void setProcesser(const std::shared_ptr<TxAbstractVideoFrameProcesser>& processer);
  void start();
  void stop();

  // Read-only figures for hosts and tests.
  bool isRunning() const;
  int interval() const;
  // Ticks run since construction (empty ones included).
  uint64_t tickCount() const;
  // Per-uid figures; a uid never fed reads as zeros.
  TxVideoFrameUidStats uidStatistics(long long uid) const;
  std::map<long long, TxVideoFrameUidStats> statistics() const;

 private:
  TxVideoFrameDispatcherImpl* impl_;
};
