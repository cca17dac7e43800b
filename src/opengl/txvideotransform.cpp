/*
 * Reduces a frame's device code, camera code, landscape flip and transform flags to one rotation
 * and one mirror flag in the packet, then maps that pair to renderer terms. Angles are summed
 * freely, negative values included, and brought into 0 to 359 only at the end. Each mirror request
 * toggles the flag, so two of them cancel out.
 */
#include "txvideotransform.h"

#include <ostrel/pmrvideoframecontext.h>

#include "logging.h"
#include "txvideoframedispatcher.h"

namespace ovk {

namespace {

int deviceAngle(uint16_t code) {
  switch (code) {
    case 8: return -180;
    case 16: return -270;
    case 24: return -90;
    default: return 0;
  }
}

int cameraAngle(uint16_t code) {
  switch (code) {
    case 32: return 180;
    case 64: return 270;
    case 96: return 90;
    default: return 0;
  }
}

// A stamp of zero means "never logged": due at once whatever the clock says.
bool mirrorMessageDue(bx::LogThrottle& throttle, int64_t now) {
  if (throttle.stamp() == 0) {
    throttle.reset(now);
    return true;
  }
  return throttle.tryFire(now, kTransformMirrorLogPeriodMs);
}

}  // namespace

void processVideoTransformData(const std::shared_ptr<TxVideoFramePacket>& packet,
                               bx::LogThrottle& mirrorLog) {
  if (!packet || !packet->buffer || !packet->context) return;
  const PmrVideoFrameContext& context = *packet->context;

  bool mirrored = context.mirror();
  if (packet->invertMirror) mirrored = !mirrored;

  const uint16_t device = context.deviceOrientation();
  int angle = deviceAngle(device) + cameraAngle(context.cameraOrientation());
  if (context.landscapeFlip() && context.landscapeFlipEnabled && (device == 16 || device == 24))
    angle = angle < 0 ? angle + 180 : angle - 180;

  const VideoTransformData* transform = context.transform;
  if (transform && transform->kind == 0) {
    if (!transform->hasPerspective && mirrorMessageDue(mirrorLog, ostrel::wallMs())) {
      LOGFMTI("user %lld transform mirror: h:%d,v:%d", static_cast<long long>(packet->uid),
              static_cast<int>(transform->mirrorHorizontal), static_cast<int>(transform->mirrorVertical));
    }
    if (transform->mirrorHorizontal) mirrored = !mirrored;
    // A top-bottom mirror is a left-right mirror plus a half turn.
    if (transform->mirrorVertical) {
      mirrored = !mirrored;
      angle += 180;
    }
  }

  // The remainder of a negative number is negative in C++, hence the added 360. A sum of -270
  // gives turned = 90 and a stored rotation of 270.
  const int turned = ((angle % 360) + 360) % 360;
  packet->rotation = (360 - turned) % 360;
  packet->mirrored = mirrored;
}

RendererOrientation rendererOrientation(const TxVideoFramePacket& packet) {
  RendererOrientation r;
  // Undoes the inversion made when the rotation was stored: 270 becomes 90, and with mirroring 90
  // + 180 = 270.
  r.orientation = ((360 - packet.rotation) % 360 + 360) % 360;
  if (packet.mirrored) r.orientation = (r.orientation + 180) % 360;
  r.mirrorVertically = packet.mirrored;
  return r;
}

}  // namespace ovk
