#pragma once
// Hardware surfaces between the media engine and QtAV:
//   - QtAvSurfaceInteropProxy presents an engine surface interop to QtAV (one proxy per hardware
//     frame, owned by the frame's "surface_interop" meta data);
//   - TxLastSurfaceInterop is the per-target record of the surface last adopted for display;
//   - TxRetiredSurface is a surface a target let go of, with the one way both targets release it;
//     TxResourceCleanupJob (widgets) and CleanupJob (QML items) carry it to a thread where its GL
//     context is current, and release it there.
//
// Threads: the proxy forwards every call on whatever thread QtAV maps the surface (its GL thread)
// and is immutable. TxLastSurfaceInterop may be used from any thread. A CleanupJob is created on
// the dispatch or GUI thread and run on a window's render thread.

#include <QRunnable>

#include <QtAV/SurfaceInterop.h>
#include <ostrel/videosurfaceinterop.h>

#include <memory>
#include <mutex>

#include "ovkglobal.h"
#include "threadcheck.h"

class QmlOpenglItem;
class TxVideoRenderWidget;

using TxEngineSurfaceInteropPtr = std::shared_ptr<::VideoSurfaceInterop>;

class OVK_TEST_EXPORT QtAvSurfaceInteropProxy : public QtAV::VideoSurfaceInterop {
 public:
  explicit QtAvSurfaceInteropProxy(const TxEngineSurfaceInteropPtr& surface);
  ~QtAvSurfaceInteropProxy() override;

  // The engine's map() with a pixel-format descriptor built from fmt's FFmpeg code; its result is
  // returned unchanged.
  void* map(QtAV::SurfaceType type, const QtAV::VideoFormat& fmt, void* handle, int plane) override;
  void unmap(void* handle) override;
  void* createHandle(void* handle, QtAV::SurfaceType type, const QtAV::VideoFormat& fmt, int plane,
                     int planeWidth, int planeHeight) override;

  const TxEngineSurfaceInteropPtr& engineSurface() const { return surface_; }

 private:
  const TxEngineSurfaceInteropPtr surface_;
};

class OVK_TEST_EXPORT TxLastSurfaceInterop {
 public:
  TxEngineSurfaceInteropPtr get() const;
  // Replaces the surface and returns the one it held.
  TxEngineSurfaceInteropPtr exchange(TxEngineSurfaceInteropPtr surface);
  TxEngineSurfaceInteropPtr take() { return exchange(nullptr); }

 private:
  mutable std::mutex mutex_;  // guards: surface_ (never held together with the cleanup registry lock)
  TxEngineSurfaceInteropPtr surface_;
};

namespace ovk {

// A surface a target let go of. release() drops the target's reference, marking the surface closing
// first when it goes for good; it runs where the surface's GL context is current.
struct TxRetiredSurface {
  TxEngineSurfaceInteropPtr surface;
  bool closing = false;

  void release() {
    if (!surface) return;
    if (closing) surface->setClosing(true);
    surface.reset();
  }
};

}  // namespace ovk

// A widget's retired surface, waiting in the process-wide registry for a drain with a GL context
// current.
struct TxResourceCleanupJob {
  ovk::TxRetiredSurface retired;
  TxVideoRenderWidget* owner = nullptr;  // recorded only; never dereferenced
};

// A QML item's retired surface, run as a render job of the item's window (auto-deleted after run()).
class OVK_TEST_EXPORT CleanupJob : public QRunnable {
 public:
  CleanupJob(const TxEngineSurfaceInteropPtr& surface, QmlOpenglItem* item, bool closing);
  void run() override;
  ~CleanupJob() override;

 private:
  ovk::TxRetiredSurface retired_;
  QmlOpenglItem* item_;  // recorded only; never dereferenced
  ovk::HandOff handOff_;  // made on one thread, run on the render thread through Qt's job list
};
