#pragma once
// A renderer that draws with an OpenGLVideo into the GL context current when its on*GL() hooks run.
// Subclasses supply the surface (a QOpenGLWidget, for example) and call the hooks from their
// initializeGL / resizeGL / paintGL.

#include "QtAV/OpenGLVideo.h"
#include "QtAV/VideoRenderer.h"

namespace QtAV {

class OpenGLRendererBase : public VideoRenderer {
 public:
  ~OpenGLRendererBase() override;
  OpenGLVideo* opengl() const override;

 protected:
  OpenGLRendererBase();
  // GL thread, context current.
  void onInitializeGL();
  // w, h in device-independent pixels.
  void onResizeGL(int w, int h);
  // Draws the newest frame (or the shown one again) over the whole target.
  void onPaintGL();
  // Releases the GL objects; context current.
  void onResetGL();
  // Drops every frame held (pending, current, shown); context current, so that GPU surfaces are
  // released on their GL thread.
  void onReleaseFrames();

 private:
  std::unique_ptr<OpenGLVideo> glv_;
};

}  // namespace QtAV
