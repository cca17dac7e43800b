#pragma once
// A decoder's GPU surface as the renderers reach it. A hardware frame carries one in its meta data
// under "surface_interop" (a VideoSurfaceInteropPtr).
//
// How the OpenGL renderer uses it (GLTextureSurface), on the thread of its GL context:
//   - a frame whose plane 0 has CPU bits is uploaded from those planes; the interop is not asked;
//   - otherwise every plane of the frame's format is mapped, planes 1, 2, ..., 0 in that order (1, 0
//     for two planes), each with `handle` a GLuint* naming the plane-sized texture the renderer
//     allocated for it (one channel for luma, two for interleaved chroma, four for packed colour;
//     GL_RED / GL_RG where the context has them, GL_LUMINANCE / GL_LUMINANCE_ALPHA otherwise), of
//     the frame's texture target (GL_TEXTURE_2D, or GL_TEXTURE_RECTANGLE when the meta data
//     "target" is "rect"). map() fills that texture and returns `handle`, or writes the name of a
//     texture of its own into *handle (which is then sampled for that plane), or returns null on
//     failure (the plane keeps whatever its texture held);
//   - after the draw every plane is unmapped in the same order with the same handle pointer, also
//     after a failed map();
//   - the textures are always sampled as the frame's own format says. An interop that hands back
//     one RGBA texture holding the whole picture therefore needs its frames tagged with a packed
//     RGB format (one plane); a format without planes maps nothing and draws only the background.
//
// The object is shared by every copy of the frame that carries it and dies with the last one.

#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>

#include "QtAV/QtAV_Global.h"
#include "QtAV/VideoFormat.h"

namespace QtAV {

class Q_AV_EXPORT VideoSurfaceInterop {
 public:
  virtual ~VideoSurfaceInterop();
  // Makes plane `plane` of the surface available as `type` through `handle`; see above.
  // The base maps nothing and returns null.
  virtual void* map(SurfaceType type, const VideoFormat& fmt, void* handle = nullptr, int plane = 0);
  virtual void unmap(void* handle);
  // Creates a handle of `type` for a plane of the given size; null when the interop creates none
  // (the base).
  virtual void* createHandle(void* handle, SurfaceType type, const VideoFormat& fmt, int plane,
                             int planeWidth, int planeHeight);
};

using VideoSurfaceInteropPtr = QSharedPointer<VideoSurfaceInterop>;

}  // namespace QtAV

Q_DECLARE_METATYPE(QtAV::VideoSurfaceInteropPtr)
