#pragma once
// The engine's GPU-surface handle as render targets see it. An implementation turns the decoder
// surface it carries into something the renderer can sample (through the interop resources the
// library installs), on the thread of the renderer's GL context.

#include <memory>

#include "ostrel/txpixelformat.h"

class VideoSurfaceInterop {
 public:
  virtual ~VideoSurfaceInterop() = default;
  // Maps plane `plane` as `surfaceType` (the renderer's surface-type code) into `handle`; returns the
  // handle to sample, or null on failure. For the OpenGL renderer's texture surface (code 1) the
  // handle is a GLuint* naming the plane texture the renderer allocated: fill it, or put the name
  // of a texture of your own holding the whole frame as RGBA there (<QtAV/SurfaceInterop.h>).
  virtual void* map(int surfaceType, const TxPixelFormatEx& format, void* handle, int plane) = 0;
  virtual void unmap(void* handle) = 0;
  // Creates a handle (for example a texture) for a plane; null when the interop doesn't create any.
  virtual void* createHandle(void* handle, int surfaceType, const TxPixelFormatEx& format, int plane,
                             int planeWidth, int planeHeight) = 0;
  // False each time a frame adopts the surface for display; true right before a teardown release.
  virtual void setClosing(bool closing) = 0;
  // True when a holder's reference must be dropped on the GL (render) thread.
  virtual bool needsDeferredRelease() const = 0;
};

using VideoSurfaceInteropPtr = std::shared_ptr<VideoSurfaceInterop>;
