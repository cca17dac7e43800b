#pragma once
// An engine surface interop that records what the library does with it: map arguments, closing
// marks (and whether a GL context was current), and its own death, in one journal shared by the
// surfaces of a test so the order of releases can be asserted.

#include <ostrel/videosurfaceinterop.h>

#include <QOpenGLContext>

#include <mutex>
#include <string>
#include <vector>

namespace ovktest {

class SurfaceJournal {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards: events_
  std::vector<std::string> events_;
};

class FakeSurface : public ::VideoSurfaceInterop {
 public:
  FakeSurface(std::string name, bool deferred, SurfaceJournal* journal = nullptr)
      : name_(std::move(name)), deferred_(deferred), journal_(journal) {}
  ~FakeSurface() override { note("die:" + name_); }

  void* map(int surfaceType, const TxPixelFormatEx& format, void* handle, int plane) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mapType = surfaceType;
    mapFormat = format.code();
    mapHandle = handle;
    mapPlane = plane;
    return mapResult;
  }
  void unmap(void* handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unmapHandle = handle;
  }
  void* createHandle(void* handle, int surfaceType, const TxPixelFormatEx& format, int plane, int planeWidth,
                     int planeHeight) override {
    std::lock_guard<std::mutex> lock(mutex_);
    createArgs = {surfaceType, format.code(), plane, planeWidth, planeHeight};
    createHandleIn = handle;
    return createResult;
  }
  void setClosing(bool closing) override {
    if (!closing) {
      note("adopt:" + name_);
      return;
    }
    note(std::string("close:") + name_ + (QOpenGLContext::currentContext() ? ":gl" : ":nogl"));
  }
  bool needsDeferredRelease() const override { return deferred_; }

  std::mutex mutex_;  // guards: the recorded arguments below (map runs on the GL thread)
  int mapType = -1, mapFormat = -1, mapPlane = -1;
  void* mapHandle = nullptr;
  void* mapResult = nullptr;
  void* unmapHandle = nullptr;
  std::vector<int> createArgs;
  void* createHandleIn = nullptr;
  void* createResult = nullptr;

 private:
  void note(const std::string& event) {
    if (journal_) journal_->add(event);
  }
  std::string name_;
  bool deferred_;
  SurfaceJournal* journal_;
};

}  // namespace ovktest
