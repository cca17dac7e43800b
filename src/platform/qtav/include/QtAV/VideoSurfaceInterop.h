#pragma once
// A decoder's GPU surface as the renderers reach it. A hardware frame carries one in its meta data
// under "surface_interop" (a VideoSurfaceInteropPtr); the OpenGL renderer maps it, plane by plane,
// on the thread of its GL context while it draws the frame.
//
// Contract for GLTextureSurface, the type the OpenGL renderer uses:
//   - `handle` is a GLuint* naming a texture the renderer allocated for `plane` (plane-sized, of the
//     plane's format: one channel for luma, two for interleaved chroma, four for packed colour --
//     GL_RED / GL_RG where the context has them (desktop 3.0+, ES 3.0+), GL_LUMINANCE /
//     GL_LUMINANCE_ALPHA otherwise; a format without planes gets one frame-sized RGBA texture),
//     of the frame's texture target (GL_TEXTURE_2D, or GL_TEXTURE_RECTANGLE when the frame's meta
//     data "target" is "rect");
//   - map() fills that texture and returns `handle`, or replaces *handle with the name of a texture
//     of its own that holds the whole frame as 32-bit RGBA colour (the renderer then draws that
//     texture and maps no further plane), or returns null on failure;
//   - every successful map() is followed, after the draw and on the same thread, by unmap() with the
//     same handle pointer (whose GLuint holds the name map() left there).
//
// Implementations are called from the renderer's GL thread only; the object itself is shared by
// every copy of the frame that carries it and dies with the last one.

#include <QMetaType>
#include <QSharedPointer>

#include "QtAV/VideoFormat.h"

namespace QtAV {

enum SurfaceType {
  HostMemorySurface = 0,  // CPU-visible planes
  GLTextureSurface = 1,   // OpenGL texture, handle is a GLuint*
  SourceSurface = 2,      // the decoder's own surface object
  UserSurface = 0xffff
};

class VideoSurfaceInterop {
 public:
  using SurfaceType = QtAV::SurfaceType;

  virtual ~VideoSurfaceInterop();
  // Makes plane `plane` of the surface available as `type` through `handle`; see above.
  // The base maps nothing and returns null.
  virtual void* map(SurfaceType type, const VideoFormat& fmt, void* handle, int plane);
  virtual void unmap(void* handle);
  // Creates a handle of `type` for a plane of the given size; null when the interop creates none
  // (the base).
  virtual void* createHandle(void* handle, SurfaceType type, const VideoFormat& fmt, int plane,
                             int planeWidth, int planeHeight);
};

using VideoSurfaceInteropPtr = QSharedPointer<VideoSurfaceInterop>;

}  // namespace QtAV

Q_DECLARE_METATYPE(QtAV::VideoSurfaceInteropPtr)
