#pragma once
// Test seam of the QtAV layer: read-back of state the published interface does not expose. Only
// tests use it.

#include "QtAV/OpenGLRendererBase.h"

namespace QtAV {

// The update callback installed on `r` (null when none).
VideoRendererUpdate* qtavtest_updateCallback(const VideoRenderer& r);
// The aspect mode as set, the build's numbers 3 and 4 included, and the ratio given with it.
int qtavtest_aspectMode(const VideoRenderer& r);
int qtavtest_aspectRatio(const VideoRenderer& r);
bool qtavtest_verticallyMirrored(const VideoRenderer& r);
// A frame's identity (equal for copies that share the picture).
quint64 qtavtest_frameSerial(const VideoFrame& f);
// Takes the newest undrawn frame of an OpenGL renderer, as its next draw would.
bool qtavtest_takePendingFrame(OpenGLRendererBase& r, VideoFrame* out);

// The OpenGLVideo's own drawing interface, for tests and benchmarks that draw with one directly.
struct OpenGLVideoSeam {
  using RenderOptions = OpenGLVideo::RenderOptions;
  static bool render(OpenGLVideo& v, const QRectF& target, const QMatrix4x4& itemToClip, const RenderOptions& o) {
    return v.render(target, itemToClip, o);
  }
  static quint64 drawnFrameCount(const OpenGLVideo& v) { return v.drawnFrameCount(); }
  static void resetGL(OpenGLVideo& v) { v.resetGL(); }
  static void clearFrames(OpenGLVideo& v) { v.clearFrames(); }
};

}  // namespace QtAV
