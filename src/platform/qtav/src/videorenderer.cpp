#include "QtAV/VideoRenderer.h"

#include <utility>

#include "QtAV/OpenGLVideo.h"

namespace QtAV {

VideoRendererUpdate::VideoRendererUpdate() = default;
VideoRendererUpdate::~VideoRendererUpdate() = default;

VideoRenderer::VideoRenderer() = default;
VideoRenderer::~VideoRenderer() {
  // The draw thread may have been the last to touch the pending frame; take it under the lock.
  VideoFrame last;
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(last, pending_);
}

// A value no other renderer id of the layer takes; the Qt Quick renderers use ids of their own.
const VideoRendererId VideoRendererId_OpenGLWidget = 0x4f47574c;  // "OGWL"

const char* VideoRenderer::name(VideoRendererId id) {
  return id == VideoRendererId_OpenGLWidget ? "OpenGLWidget" : nullptr;
}

bool VideoRenderer::receive(const VideoFrame& frame) {
  VideoFrame dropped;  // an undrawn frame we replace dies outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = std::move(pending_);
    pending_ = frame;
    hasPending_ = true;
    frameSize_ = frame.size();
    frameDar_ = frame.isValid() ? frame.displayAspectRatio() : 0.0;
  }
  scheduleRepaint();
  return true;
}

bool VideoRenderer::takePendingFrame(VideoFrame* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasPending_) return false;
  std::swap(*out, pending_);
  pending_ = VideoFrame();
  hasPending_ = false;
  return true;
}

void VideoRenderer::setUpdateCallback(VideoRendererUpdate* callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callback_ = callback;
}

VideoRendererUpdate* qtavtest_updateCallback(const VideoRenderer& r) {
  std::lock_guard<std::mutex> lock(r.callbackMutex_);
  return r.callback_;
}

int qtavtest_aspectMode(const VideoRenderer& r) {
  std::lock_guard<std::mutex> lock(r.mutex_);
  return r.state_.aspectMode;
}

int qtavtest_aspectRatio(const VideoRenderer& r) {
  std::lock_guard<std::mutex> lock(r.mutex_);
  return r.state_.ratio;
}

void VideoRenderer::scheduleRepaint() {
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (callback_) {
      callback_->Update(this);
      return;
    }
  }
  repaintSelf();
}

void VideoRenderer::setOutAspectRatioMode(OutAspectRatioMode mode) { setOutAspectRatioMode(int(mode), 0); }

void VideoRenderer::setOutAspectRatioMode(int mode, int ratio) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.aspectMode == mode && state_.ratio == ratio) return;
    state_.aspectMode = mode;
    state_.ratio = ratio;
  }
  scheduleRepaint();
}

VideoRenderer::OutAspectRatioMode VideoRenderer::outAspectRatioMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_.aspectMode) {
    case RendererAspectRatio: return RendererAspectRatio;
    case VideoAspectRatio: return VideoAspectRatio;
    default: return CustomAspectRation;
  }
}

void VideoRenderer::setOrientation(int value) {
  const int o = ((value % 360) + 360) % 360;
  if (o % 90 != 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.orientation == o) return;
    state_.orientation = o;
  }
  scheduleRepaint();
}

int VideoRenderer::orientation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.orientation;
}

void VideoRenderer::setVerticallyMirror(bool mirror) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.mirror == mirror) return;
    state_.mirror = mirror;
  }
  scheduleRepaint();
}

bool VideoRenderer::isVerticallyMirrored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.mirror;
}

void VideoRenderer::setBackgroundColor(const QColor& c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.background == c) return;
    state_.background = c;
  }
  scheduleRepaint();
}

QColor VideoRenderer::backgroundColor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.background;
}

QSize VideoRenderer::videoFrameSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameSize_;
}

QRectF VideoRenderer::videoRect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frameSize_.isEmpty()) return QRectF();
  return OpenGLVideo::videoRect(QSizeF(rendererSize_), QSizeF(frameSize_), frameDar_, state_.aspectMode,
                                state_.ratio, state_.orientation);
}

QSize VideoRenderer::rendererSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rendererSize_;
}

void VideoRenderer::setRendererSize(const QSize& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  rendererSize_ = s;
}

OpenGLVideo* VideoRenderer::opengl() const { return nullptr; }

VideoRenderer::DrawSettings VideoRenderer::drawSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

}  // namespace QtAV
