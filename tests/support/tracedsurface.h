#pragma once
// Surfaces for churn tests: each has a number, the latest one a frame adopted is remembered, and
// the numbers of those given the closing mark with a GL context current are collected, so a test
// can ask whether the surface a target last adopted was released properly, over thousands of
// rounds, without keeping a journal of every frame.

#include <ostrel/videosurfaceinterop.h>

#include <QOpenGLContext>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace ovktest {

class SurfaceTrace {
 public:
  int lastAdopted() const { return lastAdopted_.load(); }
  bool closedOnGl(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closedOnGl_.count(id) != 0;
  }
  void adopted(int id) { lastAdopted_.store(id); }
  void closed(int id) {
    if (!QOpenGLContext::currentContext()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    closedOnGl_.insert(id);
  }
  int next() { return ++made_; }

 private:
  std::atomic<int> lastAdopted_{0};
  std::atomic<int> made_{0};
  mutable std::mutex mutex_;  // guards: closedOnGl_
  std::set<int> closedOnGl_;
};

// Asks for deferred release; maps nothing.
class TracedSurface : public ::VideoSurfaceInterop {
 public:
  explicit TracedSurface(SurfaceTrace& trace) : trace_(trace), id_(trace.next()) {}
  void* map(int, const TxPixelFormatEx&, void*, int) override { return nullptr; }
  void unmap(void*) override {}
  void* createHandle(void*, int, const TxPixelFormatEx&, int, int, int) override { return nullptr; }
  void setClosing(bool closing) override {
    if (closing) {
      trace_.closed(id_);
    } else {
      trace_.adopted(id_);
    }
  }
  bool needsDeferredRelease() const override { return true; }

 private:
  SurfaceTrace& trace_;
  const int id_;
};

}  // namespace ovktest
