#pragma once
// The widget renderers' ids and their registration.

#include "QtAV/VideoRenderer.h"

namespace QtAV {
namespace Widgets {
// Registers the module's renderers with the renderer factory (VideoRenderer::create); they are
// registered when the library loads as well. Safe to call more than once.
void registerRenderers();
}  // namespace Widgets

// Id of OpenGLWidgetRenderer, registered as "OpenGLWidget".
extern VideoRendererId VideoRendererId_OpenGLWidget;

}  // namespace QtAV
