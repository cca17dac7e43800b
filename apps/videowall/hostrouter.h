#pragma once
// The demo's own router for render targets, used where the library's item manager is not in the
// tree: it follows the library's road of a frame. On the dispatch thread, under the target-list lock, each
// target whose uid has a packet prepares it; every engine buffer is released there; the batch then
// crosses to the GUI thread, where each target of a matching uid shows it, under the same lock, so
// a target removed from the list is never called again.

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "txvideoframedispatcher.h"

#if __has_include("txvideorenderproxyitem.h")
#include "txvideorenderproxyitem.h"
using HostTarget = TxVideoRenderProxyItem;
#else
// The library's render-target interface, as far as the router needs it.
class HostTarget {
 public:
  virtual ~HostTarget() = default;
  virtual qint64 uid() = 0;
  virtual QString uidString() = 0;
  virtual void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) = 0;
  virtual void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) = 0;
};
#endif

// Receives the queued calls of a router on the GUI thread. Calls go by slot name and carry no
// data: the batches wait in the router under its own lock, where the handover is visible to the
// thread checkers.
class HostRouterRelay : public QObject {
  Q_OBJECT
 public:
  explicit HostRouterRelay(std::function<void()> drain) : drain_(std::move(drain)) {}
 public slots:
  void drain() { drain_(); }

 private:
  std::function<void()> drain_;
};

class HostRouter : public TxAbstractVideoFrameProcesser {
 public:
  // Construct on the GUI thread; batches are shown there. Destroy there too, once the dispatcher
  // has stopped (queued calls die with the router).
  HostRouter() : relay_([this] { drain(); }) {}

  void add(HostTarget* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(targets_.begin(), targets_.end(), t) == targets_.end()) targets_.push_back(t);
  }
  void remove(HostTarget* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.erase(std::remove(targets_.begin(), targets_.end(), t), targets_.end());
  }

  void processVideoFrames(TxVideoFrameBatch frames) override {
    bool matched = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (HostTarget* t : targets_) {
        auto it = frames.find(t->uid());
        if (it == frames.end() || !it->second) continue;
        t->preProcessVideoFrame(it->second);
        matched = true;
      }
      for (auto& kv : frames) {
        if (kv.second) kv.second->buffer.reset();
      }
    }
    if (!matched) return;
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      post = queue_.empty();
      queue_.push_back(std::move(frames));
    }
    if (post) QMetaObject::invokeMethod(&relay_, "drain", Qt::QueuedConnection);
  }

 private:
  void drain() {
    std::vector<TxVideoFrameBatch> batches;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      batches.swap(queue_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TxVideoFrameBatch& batch : batches) {
      for (HostTarget* t : targets_) {
        auto it = batch.find(t->uid());
        if (it != batch.end() && it->second) t->postProcessVideoFrame(it->second);
      }
    }
  }

  std::mutex mutex_;  // guards: targets_ (held while targets are called)
  std::vector<HostTarget*> targets_;
  std::mutex queueMutex_;  // guards: queue_
  std::vector<TxVideoFrameBatch> queue_;
  HostRouterRelay relay_;  // last: goes first, with its queued calls
};
