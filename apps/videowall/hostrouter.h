#pragma once
// The demo's own router for the targets it implements itself (painter tiles, native-item proxies):
// it follows the library's road of a frame. On the dispatch thread, under the target-list lock, each
// target whose uid has a packet prepares it; every engine buffer is released there; the batch then
// crosses to the GUI thread, where each target of a matching uid shows it, under the same lock, so
// a target removed from the list is never called again.

#include <QMetaObject>
#include <QObject>

#include <algorithm>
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

class HostRouter : public TxAbstractVideoFrameProcesser,
                   public std::enable_shared_from_this<HostRouter> {
 public:
  // Batches cross to `gui`'s thread; queued batches die with it.
  explicit HostRouter(QObject* gui) : gui_(gui) {}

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
    auto batch = std::make_shared<TxVideoFrameBatch>(std::move(frames));
    std::weak_ptr<HostRouter> weak = shared_from_this();
    QMetaObject::invokeMethod(gui_, [weak, batch] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->mutex_);
      for (HostTarget* t : self->targets_) {
        auto it = batch->find(t->uid());
        if (it != batch->end() && it->second) t->postProcessVideoFrame(it->second);
      }
    });
  }

 private:
  QObject* gui_;
  std::mutex mutex_;  // guards: targets_
  std::vector<HostTarget*> targets_;
};
