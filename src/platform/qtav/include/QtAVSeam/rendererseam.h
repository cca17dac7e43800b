#pragma once
// Test seam of the QtAV layer: read-back of state the published interface does not expose. Only
// tests use it.

#include "QtAV/VideoRenderer.h"

namespace QtAV {

// The update callback installed on `r` (null when none).
VideoRendererUpdate* qtavtest_updateCallback(const VideoRenderer& r);

}  // namespace QtAV
