#pragma once
// The transform step shared by the render targets: turns a frame context's orientation codes and
// mirror flags into the packet's display rotation and horizontal mirroring.
//
// Runs on the dispatch thread inside a target's preProcessVideoFrame(); writes only the packet. The
// library's targets map the result onto their renderers with rendererOrientation() on the GUI
// thread. Part of the public face: a host that draws its own target (a TxVideoRenderProxyItem of its
// own) calls the same step, so its pictures turn and mirror as the library's do.

#include <orkabasekits/logthrottle.h>

#include <memory>

#include "ovkglobal.h"

struct TxVideoFramePacket;

namespace ovk {

// Spacing of the "transform mirror" message, per target class.
constexpr uint64_t kTransformMirrorLogPeriodMs = 15000;

// Leaves the packet alone when it, its buffer or its context is missing. `mirrorLog` is the throttle
// of the calling target class (zero start: the first message is due at once).
OVK_EXPORT void processVideoTransformData(const std::shared_ptr<TxVideoFramePacket>& packet,
                                          bx::LogThrottle& mirrorLog);

// What a packet's rotation and mirroring become on a QtAV renderer: its orientation (degrees, the
// renderer turns counter-clockwise) and its vertical mirror. A left-right mirror reaches the renderer
// as a top-bottom mirror plus a half turn.
struct RendererOrientation {
  int orientation = 0;
  bool mirrorVertically = false;
};
OVK_EXPORT RendererOrientation rendererOrientation(const TxVideoFramePacket& packet);

}  // namespace ovk
