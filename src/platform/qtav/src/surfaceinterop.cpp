/*
 * Default behaviour for interops that override nothing: mapping and handle creation give null, and
 * unmapping does nothing.
 */
#include "QtAV/SurfaceInterop.h"

namespace QtAV {

VideoSurfaceInterop::~VideoSurfaceInterop() = default;

void* VideoSurfaceInterop::map(SurfaceType, const VideoFormat&, void*, int) { return nullptr; }

void VideoSurfaceInterop::unmap(void*) {}

void* VideoSurfaceInterop::createHandle(void*, SurfaceType, const VideoFormat&, int, int, int) {
  return nullptr;
}

}  // namespace QtAV
