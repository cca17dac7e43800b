#pragma once
// Types shared by the whole layer: colour description of a frame and the surface types an interop
// maps to. The values are those of the player library this layer stands in for.

#include <QtCore/qglobal.h>

#ifndef Q_AV_EXPORT
#define Q_AV_EXPORT
#endif

namespace QtAV {

// How a frame's colour values are to be read. Unknown lets the renderer choose (see
// VideoFrame::colorSpace()).
enum ColorSpace {
  ColorSpace_Unknown,
  ColorSpace_RGB,
  ColorSpace_GBR,  // planar G, B, R
  ColorSpace_BT601,
  ColorSpace_BT709
};

// Range of the sample values: Limited is 16..235 (luma) / 16..240 (chroma) of 255, Full all of it.
// Unknown is drawn as Full.
enum ColorRange {
  ColorRange_Unknown,
  ColorRange_Limited,
  ColorRange_Full
};

// What VideoSurfaceInterop::map() makes a surface available as.
enum SurfaceType {
  HostMemorySurface,  // CPU-visible memory
  GLTextureSurface,   // an OpenGL texture; the handle is a GLuint*
  SourceSurface,      // the decoder's own surface object
  UserSurface = 0xffff
};

}  // namespace QtAV
