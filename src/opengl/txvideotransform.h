#pragma once
// The transform step shared by the render targets: turns a frame context's orientation codes and
// mirror flags into the packet's display rotation and horizontal mirroring.
//
// Runs on the dispatch thread inside a target's preProcessVideoFrame(); writes only the packet.

#include <orkabasekits/logthrottle.h>

#include <memory>

#include "ovkglobal.h"

struct TxVideoFramePacket;

namespace ovk {

// Spacing of the "transform mirror" message, per target class.
constexpr uint64_t kTransformMirrorLogPeriodMs = 15000;

// Leaves the packet alone when it, its buffer or its context is missing. `mirrorLog` is the throttle
// of the calling target class (zero start: the first message is due at once).
OVK_TEST_EXPORT void processVideoTransformData(const std::shared_ptr<TxVideoFramePacket>& packet,
                                          bx::LogThrottle& mirrorLog);

}  // namespace ovk
