#pragma once
// The interop resources of one surface interop, one per GL share group and thread that maps it (see
// TxSurfaceInterop::currentGLContextKey). Shared by the Direct3D 11 and Direct3D 9 surface interops:
// a resource's GL objects belong to the share group it first mapped in and it is used from one
// thread, so two targets of one stream on two GL threads must never share one.
//
// Threads: every member may be called from any thread; the resources' own calls (map, unmap, the
// UI-closing mark) happen on the calling thread, which is the resource's GL thread.

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ostrel/txsurfaceinterop.h"

namespace TxSurfaceInterop {

template <class Resource>
class GLContextResources {
 public:
  // `first`: the resource the interop was built with; the first key that maps takes it.
  explicit GLContextResources(std::shared_ptr<Resource> first) : unassigned_(std::move(first)) {}

  // The resource of the calling thread's key. A key's first call takes the first resource, or else
  // the one `make()` returns (a new Resource*, or null when none can be made).
  template <class Make>
  std::shared_ptr<Resource> forCurrentContext(Make make) {
    const Key key = currentKey();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resources_.find(key);
    if (it != resources_.end()) return it->second;
    std::shared_ptr<Resource> r = std::move(unassigned_);
    if (!r) r.reset(make());
    if (!r) return nullptr;
    if (closing_) r->set_is_starting_close();
    resources_[key] = r;
    return r;
  }

  // The resource of the calling thread's key, or null when that key never mapped.
  std::shared_ptr<Resource> current() const {
    const Key key = currentKey();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resources_.find(key);
    return it == resources_.end() ? nullptr : it->second;
  }

  // Unmaps `texture` with the resource of the calling thread's key. Under the UI-closing mark (a
  // renderer redrawing its last frame after its target's teardown release built the GL side again)
  // a resource whose unmap keeps its GL side is given the mark once more, which releases it here,
  // on its GL thread: otherwise it would hold GL objects until its destructor, wherever that runs.
  template <class Texture>
  void unmap(Texture texture) {
    std::shared_ptr<Resource> r = current();
    if (!r) return;
    r->unmap(texture);
    if (r->is_starting_close_ui() && r->holdsGLResources()) {
      r->set_is_starting_close_ui(false);
      r->set_is_starting_close_ui(true);
    }
  }

  // false: a frame adopted the surface for display, every target shows it again. true: a target is
  // going away on its GL thread, so the resource of the current key releases its GL side here,
  // where a context of its share group is current; other keys keep theirs. The resource stays: a
  // renderer may redraw its last frame before it is destroyed, and with the mark up such a map
  // builds and its unmap releases again, so nothing GL outlives a draw and the resource may die
  // wherever the surface interop does.
  void setClosingUi(bool closing) {
    if (!closing) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& entry : resources_) entry.second->set_is_starting_close_ui(false);
      return;
    }
    // Outside the lock: the release runs GL calls and logs.
    if (std::shared_ptr<Resource> r = current()) r->set_is_starting_close_ui(true);
  }

  // Raises the closing mark of every resource, and of those made later (the stream ends).
  void setStartingClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (auto& entry : resources_) entry.second->set_is_starting_close();
    if (unassigned_) unassigned_->set_is_starting_close();
  }

  // True while a resource holds GL objects. Asks the resources, so only on their GL thread (tests).
  bool holdsGLResources() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : resources_)
      if (entry.second->holdsGLResources()) return true;
    return false;
  }

  // Resources alive: one per key that mapped, and the first one until a key takes it.
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(resources_.size()) + (unassigned_ ? 1 : 0);
  }

 private:
  using Key = std::pair<const void*, std::thread::id>;  // GL context key, thread
  static Key currentKey() { return Key(currentGLContextKey(), std::this_thread::get_id()); }

  mutable std::mutex mutex_;  // guards: everything below
  bool closing_ = false;
  std::shared_ptr<Resource> unassigned_;
  std::map<Key, std::shared_ptr<Resource>> resources_;
};

}  // namespace TxSurfaceInterop
