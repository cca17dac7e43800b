/*
 * Passes video frames from the receiving threads to the GL thread through a one-frame slot guarded
 * by pendingMutex_. Receiving overwrites the slot and asks for a repaint; painting moves the
 * slot's frame into the OpenGLVideo and renders with the settings of that moment. A paint that
 * finds the slot empty draws again what the OpenGLVideo already holds.
 */
#include "QtAV/OpenGLRendererBase.h"

#include <QOpenGLContext>

#include <utility>

namespace QtAV {

OpenGLRendererBase::OpenGLRendererBase() : glv_(new OpenGLVideo) {}

OpenGLRendererBase::~OpenGLRendererBase() {
  // The draw thread may have been the last to touch the pending frame; take it under the lock.
  VideoFrame last;
  takePendingFrame(&last);
}

bool OpenGLRendererBase::isSupported(VideoFormat::PixelFormat pixfmt) const {
  return OpenGLVideo::isSupported(pixfmt);
}

OpenGLVideo* OpenGLRendererBase::opengl() const { return glv_.get(); }

bool OpenGLRendererBase::receiveFrame(const VideoFrame& frame) {
  VideoFrame dropped;  // an undrawn frame we replace dies outside the lock
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    dropped = std::move(pending_);
    pending_ = frame;
    hasPending_ = true;
  }
  // Called after the lock is released: an update callback runs right here and may paint, which
  // takes pendingMutex_ again and would deadlock.
  updateUi();
  return true;
}

bool OpenGLRendererBase::takePendingFrame(VideoFrame* out) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  if (!hasPending_) return false;
  std::swap(*out, pending_);
  // The swap left the caller's old frame in the slot; clearing it keeps that frame from staying
  // alive here.
  pending_ = VideoFrame();
  hasPending_ = false;
  return true;
}

bool qtavtest_takePendingFrame(OpenGLRendererBase& r, VideoFrame* out) { return r.takePendingFrame(out); }

void OpenGLRendererBase::onInitializeGL() { initializeOpenGLFunctions(); }

void OpenGLRendererBase::onResizeGL(int w, int h) { resizeRenderer(QSize(w, h)); }

void OpenGLRendererBase::onPaintGL() { drawFrame(); }

void OpenGLRendererBase::drawFrame() {
  VideoFrame next;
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
  // Bottom and top are swapped so y grows downwards: (0, 0) lands at clip (-1, 1), the top left.
  m.ortho(0, size.width(), size.height(), 0, -1, 1);
  glv_->render(QRectF(0, 0, size.width(), size.height()), m, o);
}

void OpenGLRendererBase::releaseGL() { glv_->resetGL(); }

void OpenGLRendererBase::releaseFrames() {
  VideoFrame pending;
  takePendingFrame(&pending);
  pending = VideoFrame();
  glv_->clearFrames();
}

}  // namespace QtAV
