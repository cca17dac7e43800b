/*
 * Feeds a renderer's pending frames and draw settings to its OpenGLVideo, which does the drawing
 * with the context current at paint time.
 */
#include "QtAV/OpenGLRendererBase.h"

#include <QOpenGLContext>

namespace QtAV {

OpenGLRendererBase::OpenGLRendererBase() : glv_(new OpenGLVideo) {}

OpenGLRendererBase::~OpenGLRendererBase() = default;

OpenGLVideo* OpenGLRendererBase::opengl() const { return glv_.get(); }

void OpenGLRendererBase::onInitializeGL() {}

void OpenGLRendererBase::onResizeGL(int w, int h) { setRendererSize(QSize(w, h)); }

void OpenGLRendererBase::onPaintGL() {
  VideoFrame next;
  // With nothing pending, the previous frame stays current and is drawn again.
  if (takePendingFrame(&next)) glv_->setCurrentFrame(next);
  next = VideoFrame();
  const DrawSettings st = drawSettings();
  const QSize size = rendererSize();
  OpenGLVideo::RenderOptions o;
  o.aspectMode = st.aspectMode;
  o.ratio = st.ratio;
  o.orientation = st.orientation;
  o.mirror = st.mirror;
  o.background = st.background;
  QMatrix4x4 m;
  // Y runs downward: at height 480, y = 0 maps to clip +1 and y = 480 to -1.
  m.ortho(0, size.width(), size.height(), 0, -1, 1);
  glv_->render(QRectF(0, 0, size.width(), size.height()), m, o);
}

void OpenGLRendererBase::onResetGL() { glv_->resetGL(); }

void OpenGLRendererBase::onReleaseFrames() {
  // Drops the pending frame too, otherwise the next paint would make it current again.
  VideoFrame pending;
  takePendingFrame(&pending);
  pending = VideoFrame();
  glv_->clearFrames();
}

}  // namespace QtAV
