#pragma once
// Display rotation and mirroring of a frame from its context, for the demo's own painter tiles
// (the library's targets work this out themselves).

#include <ostrel/pmrvideoframecontext.h>

// Shown as: turn the picture by `rotation`, then mirror the result left-right when `mirrored`.
struct DisplayTurn {
  int rotation = 0;  // degrees, counterclockwise on screen: 0, 90, 180, 270
  bool mirrored = false;
};

inline DisplayTurn displayTurnOf(const PmrVideoFrameContext* ctx, bool invertMirror) {
  DisplayTurn t;
  if (!ctx) return t;
  bool h = ctx->mirror() != invertMirror;
  int a = 0;
  switch (ctx->deviceOrientation()) {
    case 8: a = -180; break;
    case 16: a = -270; break;
    case 24: a = -90; break;
    default: break;
  }
  switch (ctx->cameraOrientation()) {
    case 32: a += 180; break;
    case 64: a += 270; break;
    case 96: a += 90; break;
    default: break;
  }
  const uint16_t dev = ctx->deviceOrientation();
  if (ctx->landscapeFlip() && ctx->landscapeFlipEnabled && (dev == 16 || dev == 24)) {
    a = a < 0 ? a + 180 : a - 180;
  }
  if (ctx->transform && ctx->transform->kind == 0) {
    if (ctx->transform->mirrorHorizontal) h = !h;
    if (ctx->transform->mirrorVertical) {
      h = !h;
      a += 180;
    }
  }
  t.rotation = (360 - ((a % 360) + 360) % 360) % 360;
  t.mirrored = h;
  return t;
}
