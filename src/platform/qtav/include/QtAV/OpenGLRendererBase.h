#pragma once
// A renderer that draws with an OpenGLVideo into the GL context current when its on*GL() hooks run.
// Subclasses supply the surface (a QOpenGLWidget, for example) and call the hooks from their
// initializeGL / resizeGL / paintGL.
//
// Frames: receiveFrame() keeps the newest frame not drawn yet (an older undrawn one is dropped on
// the receiving thread) and asks for a repaint; drawFrame() draws it, or the shown one again.

#include <memory>
#include <mutex>

#include <QOpenGLFunctions>

#include "QtAV/OpenGLVideo.h"
#include "QtAV/VideoRenderer.h"

namespace QtAV {

// Also the GL functions of the context its hooks run in (resolved by onInitializeGL()), so a
// subclass's drawFrame() may draw with them.
class Q_AV_EXPORT OpenGLRendererBase : public VideoRenderer, public QOpenGLFunctions {
 public:
  ~OpenGLRendererBase() override;
  // The layer's 8-bit formats: YUV420P (YV12), YUV422P, YUV444P, NV12, NV21, Y8, RGB24, BGR24 and
  // the 32-bit RGB orders.
  bool isSupported(VideoFormat::PixelFormat pixfmt) const override;
  OpenGLVideo* opengl() const override;

 protected:
  OpenGLRendererBase();
  bool receiveFrame(const VideoFrame& frame) override;
  // Draws the newest frame (or the shown one again) over the whole target, background included.
  void drawFrame() override;
  // GL thread, context current.
  void onInitializeGL();
  // w, h in device-independent pixels.
  void onResizeGL(int w, int h);
  void onPaintGL();

 private:
  // Releases the GL objects; context current.
  void releaseGL();
  // Drops every frame held (pending, current, shown); context current, so that GPU surfaces are
  // released on their GL thread.
  void releaseFrames();
  bool takePendingFrame(VideoFrame* out);
  friend class OpenGLWidgetRenderer;
  friend bool qtavtest_takePendingFrame(OpenGLRendererBase& r, VideoFrame* out);

  std::unique_ptr<OpenGLVideo> glv_;
  std::mutex pendingMutex_;  // guards: pending_, hasPending_ (one store or take)
  VideoFrame pending_;
  bool hasPending_ = false;
};

}  // namespace QtAV
