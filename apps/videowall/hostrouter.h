#pragma once
// The demo's own router for the targets it implements itself (painter tiles, native-item proxies):
// it follows the library's road of a frame. On the dispatch thread, under the target-list lock, each
// target whose uid has a packet prepares it; every engine buffer is released there; the batch then
// crosses to the GUI thread, where each target of a matching uid shows it, under the same lock, so
// a target removed from the list is never called again.

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "txvideoframedispatcher.h"

class HostTarget {
 public:
  virtual ~HostTarget() = default;
  virtual long long uid() const = 0;
  // Dispatch thread, with the engine buffer.
  virtual void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) = 0;
  // GUI thread, buffer released.
  virtual void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) = 0;
};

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
