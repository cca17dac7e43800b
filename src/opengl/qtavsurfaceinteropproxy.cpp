/*
 * Converts QtAV's surface types and formats for the engine's calls, and keeps the current engine
 * surface replaceable under a lock, so a replaced one can be released later by a job.
 */
#include "qtavsurfaceinteropproxy.h"

#include <utility>

QtAvSurfaceInteropProxy::QtAvSurfaceInteropProxy(const TxEngineSurfaceInteropPtr& surface) : surface_(surface) {}

QtAvSurfaceInteropProxy::~QtAvSurfaceInteropProxy() = default;

void* QtAvSurfaceInteropProxy::map(QtAV::SurfaceType type, const QtAV::VideoFormat& fmt, void* handle, int plane) {
  // With no engine surface, nothing is mapped and the caller gets null.
  if (!surface_) return nullptr;
  return surface_->map(static_cast<int>(type), TxPixelFormatEx(fmt.pixelFormatFFmpeg()), handle, plane);
}

void QtAvSurfaceInteropProxy::unmap(void* handle) {
  if (surface_) surface_->unmap(handle);
}

void* QtAvSurfaceInteropProxy::createHandle(void* handle, QtAV::SurfaceType type, const QtAV::VideoFormat& fmt,
                                            int plane, int planeWidth, int planeHeight) {
  if (!surface_) return nullptr;
  return surface_->createHandle(handle, static_cast<int>(type), TxPixelFormatEx(fmt.pixelFormatFFmpeg()), plane,
                                planeWidth, planeHeight);
}

TxEngineSurfaceInteropPtr TxLastSurfaceInterop::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return surface_;
}

TxEngineSurfaceInteropPtr TxLastSurfaceInterop::exchange(TxEngineSurfaceInteropPtr surface) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The swap leaves the old surface in the parameter, so its last reference is never dropped while
  // mutex_ is held.
  std::swap(surface_, surface);
  return surface;
}

CleanupJob::CleanupJob(const TxEngineSurfaceInteropPtr& surface, QmlOpenglItem* item, bool closing)
    : retired_{surface, closing}, item_(item) {
  setAutoDelete(true);
  handOff_.publish();
}

void CleanupJob::run() {
  handOff_.receive();
  retired_.release();
}

// If run() never happened, the reference is dropped here, on the deleting thread and without the
// closing mark.
CleanupJob::~CleanupJob() = default;
