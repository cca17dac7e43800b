#pragma once
// What the library relies on of the player build beyond its published interface, in one place.
//
// The build's documented additions are used by their names where they are called: the repaint
// callback (VideoRendererUpdate, VideoRenderer::setUpdateCallback), the ratio argument of
// VideoRenderer::setOutAspectRatioMode, OpenGLWidgetRenderer::setVerticallyMirror and the QML
// renderer properties, and OpenGLVideo::drawnFrameCount (the distinct frames an OpenGLVideo drew,
// which the QML item counts its drawn frames by). Two things the build has carry no published name,
// and are named only here:
//   - the aspect modes 3 (crop) and 4 (content fit by a ratio), passed as int numbers;
//   - the name of VideoShader's pre-sampling hook (text run first in the fragment shader's main).
// A build that names the hook differently only needs OVK_QTAV_PRESAMPLE_HOOK changed.
//
// The published renderer has no read-back of its update callback, so the library keeps its own
// record of which callback it installed on which renderer (rendererUpdateCallback below).

#include <QtAV/VideoRenderer.h>

#include "ovkglobal.h"

#define OVK_QTAV_PRESAMPLE_HOOK userPreSample

namespace ovk {

// Modes of the build's two-argument setOutAspectRatioMode(mode, ratio), by number. They stay int
// all the way: the published OutAspectRatioMode has no fixed underlying type, so its values end at
// 3, and holding 4 in it (at compile time or at run time) is undefined behaviour. The build is
// assumed to take the mode of that setter as an int.
constexpr int kStretchAspectMode = QtAV::VideoRenderer::RendererAspectRatio;
constexpr int kFitAspectMode = QtAV::VideoRenderer::VideoAspectRatio;
constexpr int kCropAspectMode = 3;
constexpr int kContentFitAspectMode = 4;

// Installs `callback` on `r` (null removes any) and records it. Any thread.
OVK_TEST_EXPORT void setRendererUpdateCallback(QtAV::VideoRenderer* r, QtAV::VideoRendererUpdate* callback);
// Removes `callback` from `r` only if it is the callback the library installed there last; true
// when it did. Any thread.
OVK_TEST_EXPORT bool withdrawRendererUpdateCallback(QtAV::VideoRenderer* r, QtAV::VideoRendererUpdate* callback);
// The callback the library installed on `r` last (null when none).
OVK_TEST_EXPORT QtAV::VideoRendererUpdate* rendererUpdateCallback(const QtAV::VideoRenderer* r);

// A renderer's registered name for printf-style messages: the build's QML renderers are not
// registered, and their name is null.
OVK_TEST_EXPORT const char* rendererName(const QtAV::VideoRenderer* r);

}  // namespace ovk
