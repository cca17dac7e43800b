#pragma once
// Frame preparation shared by the render targets (each target's own gates live with the target): a packet's engine buffer becomes a QtAV frame
// (software planes pointing into the engine buffer, or the engine's GPU surface behind a
// QtAvSurfaceInteropProxy) and is handed to the target's renderer. Nothing is copied; the frame's
// meta data keeps the engine objects alive as long as QtAV holds the frame.
//
// Threads: the dispatch thread, from a target's preProcessVideoFrame(), under the item manager's
// item-list lock. The target's last-surface record has its own lock; the deferred release a target
// provides takes its own (never both at once).

#include <orkabasekits/logthrottle.h>

#include <memory>

#include "ovkglobal.h"
#include "qtavsurfaceinteropproxy.h"

class QObject;
class TxVideoImageBuffer;
struct TxVideoFramePacket;
namespace QtAV {
class VideoRenderer;
}

namespace ovk {

// The part of a target that frame preparation calls back.
class TxFrameTarget {
 public:
  // Queues `surface`, which asks for deferred release, for release on the target's GL side.
  virtual void deferSurfaceRelease(const TxEngineSurfaceInteropPtr& surface, bool closing) = 0;

 protected:
  TxFrameTarget() = default;
  TxFrameTarget(const TxFrameTarget&) = default;
  TxFrameTarget& operator=(const TxFrameTarget&) = default;
  virtual ~TxFrameTarget() = default;
};

// A target's TxFrameTarget: hands each retired surface to the target's own way of releasing it
// (`Defer`, a member of the target), which keeps the target's thread rules.
template <class Owner, void (Owner::*Defer)(const TxEngineSurfaceInteropPtr&, bool)>
class TxSurfaceReleaser final : public TxFrameTarget {
 public:
  explicit TxSurfaceReleaser(Owner* owner) : owner_(owner) {}
  void deferSurfaceRelease(const TxEngineSurfaceInteropPtr& surface, bool closing) override {
    (owner_->*Defer)(surface, closing);
  }

 private:
  Owner* owner_;
};

struct TxFrameDelivery {
  QtAV::VideoRenderer* renderer = nullptr;
  TxLastSurfaceInterop* lastSurface = nullptr;
  TxFrameTarget* target = nullptr;
  int width = 0;   // the target's size, for messages
  int height = 0;
  // Widget only: the throttle of its test-video messages (null: the messages are not written).
  bx::LogThrottle* testVideoLog = nullptr;
  long long uid = 0;
};

// Meta-data keys of the frames handed to QtAV.
extern OVK_TEST_EXPORT const char* const kSurfaceInteropKey;  // "surface_interop"
extern OVK_TEST_EXPORT const char* const kTargetKey;          // "target"
extern OVK_TEST_EXPORT const char* const kSurfaceBufKey;      // "TxSurfaceBuf"

// Meta types of the meta-data values, registered on first use (thread-safe).
OVK_TEST_EXPORT int txBufferMetaTypeId();          // "_tmp_wrapper_tx_buffer"
OVK_TEST_EXPORT int txSurfaceInteropMetaTypeId();  // "QtAV::VideoSurfaceInteropPtr"

// Takes the last surface; a surface that asks for deferred release goes to the target's deferred
// release (without the closing mark), any other reference is dropped here.
OVK_TEST_EXPORT void retireLastSurface(TxLastSurfaceInterop& last, TxFrameTarget& target);

// The conversion after a target's gates and transform step: hands the renderer one frame, or
// nothing (a packet without buffer, an invalid hardware buffer, a software buffer too short for its
// format). Every drop retires the last surface. True when the renderer took a frame.
OVK_TEST_EXPORT bool deliverVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet,
                                  const TxFrameDelivery& delivery);

}  // namespace ovk
