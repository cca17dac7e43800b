/*
 * Keeps a process-wide table of renderer creators and implements the part of VideoRenderer that
 * does not depend on how a frame is drawn. A frame enters through receive(), which records its
 * size and aspect ratio under mutex_ and then passes it to receiveFrame() under frameMutex_. The
 * aspect, orientation, mirror and background setters change state_ under mutex_, return early when
 * nothing changes and otherwise call updateUi() once the lock is released. updateUi() tries the
 * callback first, then the widget, then the window. drawSettings() copies state_ in one locked
 * read, so its caller gets values that belong together.
 */
#include "QtAV/VideoRenderer.h"

#include <QCoreApplication>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <cstring>
#include <utility>
#include <vector>

#include "QtAV/OpenGLVideo.h"

namespace QtAV {

VideoRendererUpdate::VideoRendererUpdate() = default;
VideoRendererUpdate::~VideoRendererUpdate() = default;

namespace {

struct Registration {
  VideoRendererId id;
  VideoRenderer* (*creator)();
  const char* name;
};

// Registrations happen at start-up (static initialisers, registerRenderers()); the lock makes a
// late one safe all the same.
std::mutex g_registryMutex;  // guards: registry()
std::vector<Registration>& registry() {
  // Built on first use, so a static initialiser in another translation unit can register before
  // this one has run its own.
  static std::vector<Registration> r;
  return r;
}

}  // namespace

bool VideoRenderer::Register(VideoRendererId id, Creator creator, const char* name) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (const Registration& r : registry()) {
    // The first registration of an id wins; a repeat returns false and changes nothing.
    if (r.id == id) return false;
  }
  registry().push_back({id, creator, name});
  return true;
}

VideoRenderer* VideoRenderer::create(VideoRendererId id) {
  VideoRenderer* (*creator)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (const Registration& r : registry()) {
      if (r.id == id) creator = r.creator;
    }
  }
  // The creator runs after the lock is released, so a renderer whose constructor asks for name()
  // or id() does not deadlock on the registry mutex. An id that is not registered gives null.
  return creator ? creator() : nullptr;
}

VideoRenderer* VideoRenderer::create(const char* name) { return create(id(name)); }

VideoRendererId* VideoRenderer::next(VideoRendererId* id) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  std::vector<Registration>& r = registry();
  if (!id) return r.empty() ? nullptr : &r.front().id;
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    // The cursor is compared by address, not by value: start with null, then pass back the pointer
    // last returned. With ids 3 and 7 registered the walk gives &3, &7, null; a pointer to a copy
    // of an id ends it at once.
    if (&r[i].id == id) return &r[i + 1].id;
  }
  return nullptr;
}

const char* VideoRenderer::name(VideoRendererId id) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (const Registration& r : registry()) {
    if (r.id == id) return r.name;
  }
  return nullptr;
}

VideoRendererId VideoRenderer::id(const char* name) {
  if (!name) return 0;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (const Registration& r : registry()) {
    if (r.name && qstricmp(r.name, name) == 0) return r.id;
  }
  return 0;
}

VideoRenderer::VideoRenderer() = default;
VideoRenderer::~VideoRenderer() = default;

bool VideoRenderer::receive(const VideoFrame& frame) {
  {
    // The two locks are taken one after the other, never nested, so receiveFrame() may call
    // getters that take mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    frameSize_ = frame.size();
    frameDar_ = frame.isValid() ? frame.displayAspectRatio() : 0.0;
  }
  std::lock_guard<std::mutex> lock(frameMutex_);
  return receiveFrame(frame);
}

qreal VideoRenderer::sourceAspectRatio() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameDar_;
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

bool qtavtest_verticallyMirrored(const VideoRenderer& r) { return r.isVerticallyMirrored(); }

bool VideoRenderer::callUpdateCallback() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (!callback_) return false;
  // Runs with callbackMutex_ held: setUpdateCallback() waits for a running Update(), so the old
  // callback is not called after it returns. Update() must therefore not call setUpdateCallback()
  // on the same renderer.
  callback_->Update(this);
  return true;
}

void VideoRenderer::updateUi() {
  if (callUpdateCallback()) return;
  if (QWidget* w = widget()) {
    if (QThread::currentThread() == w->thread()) {
      w->update();
    } else {
      // By name rather than with a functor: a functor made here and read on the GUI thread would
      // be handed over inside Qt's event queue, which race detectors cannot see in an
      // uninstrumented Qt.
      QMetaObject::invokeMethod(w, "update", Qt::QueuedConnection);
    }
  } else if (QWindow* win = qwindow()) {
    QMetaObject::invokeMethod(win, "requestUpdate", Qt::QueuedConnection);
  }
}

void VideoRenderer::setOutAspectRatioMode(OutAspectRatioMode mode) { setOutAspectRatioMode(int(mode), 0); }

void VideoRenderer::setOutAspectRatioMode(int mode, int ratio) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.aspectMode == mode && state_.ratio == ratio) return;
    state_.aspectMode = mode;
    state_.ratio = ratio;
  }
  updateUi();
}

VideoRenderer::OutAspectRatioMode VideoRenderer::outAspectRatioMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_.aspectMode) {
    case RendererAspectRatio: return RendererAspectRatio;
    case VideoAspectRatio: return VideoAspectRatio;
    // Any other stored integer reads back as the custom mode.
    default: return CustomAspectRation;
  }
}

void VideoRenderer::setOrientation(int value) {
  // C++ keeps the sign of the dividend in %, hence the added turn: -90 gives (-90 + 360) % 360 =
  // 270, and 450 gives 90. A value such as 45 is ignored by the next line.
  const int o = ((value % 360) + 360) % 360;
  if (o % 90 != 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.orientation == o) return;
    state_.orientation = o;
  }
  updateUi();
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
  updateUi();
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
  updateUi();
}

QColor VideoRenderer::backgroundColor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.background;
}

QSize VideoRenderer::videoFrameSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameSize_;
}

QRect VideoRenderer::videoRect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frameSize_.isEmpty()) return QRect();
  return OpenGLVideo::videoRect(QSizeF(rendererSize_), QSizeF(frameSize_), frameDar_, state_.aspectMode,
                                state_.ratio, state_.orientation)
      .toRect();
}

void VideoRenderer::resizeRenderer(const QSize& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only records the size; unlike the setters above it asks for no repaint.
  rendererSize_ = s;
}

void VideoRenderer::resizeRenderer(int width, int height) { resizeRenderer(QSize(width, height)); }

QSize VideoRenderer::rendererSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rendererSize_;
}

int VideoRenderer::rendererWidth() const { return rendererSize().width(); }
int VideoRenderer::rendererHeight() const { return rendererSize().height(); }

VideoRenderer::DrawSettings VideoRenderer::drawSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

}  // namespace QtAV
