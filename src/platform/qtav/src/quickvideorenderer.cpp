#include "QtAVSeam/quickrenderers.h"

#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRenderNode>
#include <QThread>
#include <QtQml>

#include <mutex>

#include "QtAV/OpenGLVideo.h"

namespace QtAV {

// Lives in the scene graph; draws on the render thread. Everything it draws with is its own or
// shared with the item through a shared pointer, so the item may go away meanwhile.
class QuickVideoNode : public QSGRenderNode {
 public:
  explicit QuickVideoNode(std::shared_ptr<OpenGLVideo> glv) : glv_(std::move(glv)) {}
  ~QuickVideoNode() override {
    // Scene-graph teardown runs on the render thread with the context current: the frames (and
    // their GPU surfaces) and GL objects go here. Without a context the GL objects go with it.
    frame_ = VideoFrame();
    if (QOpenGLContext::currentContext()) {
      glv_->clearFrames();
      glv_->resetGL();
    }
  }

  void releaseResources() override {
    if (QOpenGLContext::currentContext()) glv_->resetGL();
  }

  StateFlags changedStates() const override { return BlendState; }
  // Not depth-aware: the picture is drawn in the item's plane without depth testing, so the scene
  // graph must draw in stacking order. Declaring it depth-aware let opaque items stacked above
  // (drawn first, in the opaque pass) be painted over.
  RenderingFlags flags() const override { return BoundedRectRendering; }
  QRectF rect() const override { return rect_; }

  void render(const RenderState* state) override {
    if (hasFrame_) {
      glv_->setCurrentFrame(frame_);
      frame_ = VideoFrame();  // the OpenGLVideo keeps it (and the previous one until this is drawn)
      hasFrame_ = false;
    }
    OpenGLVideo::RenderOptions o = options_;
    o.opacity = inheritedOpacity();
    const QMatrix4x4 m = *state->projectionMatrix() * *matrix();
    glv_->render(rect_, m, o);
  }

  std::shared_ptr<OpenGLVideo> glv_;
  QRectF rect_;
  OpenGLVideo::RenderOptions options_;
  VideoFrame frame_;
  bool hasFrame_ = false;
};

QuickVideoRenderer::QuickVideoRenderer(QQuickItem* parent)
    : QQuickItem(parent), glv_(std::make_shared<OpenGLVideo>()) {
  setFlag(ItemHasContents, true);
  VideoRenderer::setOutAspectRatioMode(VideoAspectRatio);
  constructed_.store(true, std::memory_order_release);
}

QuickVideoRenderer::~QuickVideoRenderer() {
  // The item comes back to the GUI thread after each synchronisation, inside Qt; the acquire
  // (of updatePaintNode's release) states that order for race detectors.
  (void)synchronised_.load(std::memory_order_acquire);
  VideoFrame last;  // the render thread may have been the last to touch it
  takePendingFrame(&last);
}

// Not registered (VideoRenderer::name() of it is null), like the player library's QML renderers.
VideoRendererId QuickVideoRenderer::id() const { return 0x514d4c32; }  // "QML2"

OpenGLVideo* QuickVideoRenderer::opengl() const { return glv_.get(); }

int QuickVideoRenderer::fillMode() const { return fillMode_; }

void QuickVideoRenderer::applyFillMode() {
  switch (fillMode_) {
    case 0:
      setOutAspectRatioMode(RendererAspectRatio);
      break;
    case 2:
      setOutAspectRatioMode(3, 0);
      break;
    case 3:
      setOutAspectRatioMode(4, fitRatio_);
      break;
    default:
      setOutAspectRatioMode(VideoAspectRatio);
      break;
  }
}

void QuickVideoRenderer::setFillMode(int mode) {
  if (fillMode_ == mode) return;
  fillMode_ = mode;
  applyFillMode();
  emit fillModeChanged();
}

int QuickVideoRenderer::videoContentFitRatio() const { return fitRatio_; }

void QuickVideoRenderer::setVideoContentFitRatio(int ratio) {
  if (fitRatio_ == ratio) return;
  fitRatio_ = ratio;
  if (fillMode_ == 3) applyFillMode();
  emit videoContentFitRatioChanged();
}

void QuickVideoRenderer::setOrientationProperty(int degrees) {
  if (degrees % 90 != 0) {
    qWarning("QtAV::QuickVideoRenderer: orientation %d is not a multiple of 90 degrees", degrees);
    return;
  }
  const int before = orientation();
  setOrientation(degrees);
  if (orientation() != before) emit orientationChanged();
}

bool QuickVideoRenderer::mirrorVertically() const { return isVerticallyMirrored(); }

void QuickVideoRenderer::setMirrorVertically(bool mirror) {
  if (isVerticallyMirrored() == mirror) return;
  setVerticallyMirror(mirror);
  emit mirrorVerticallyChanged();
}

void QuickVideoRenderer::setBackgroundColorProperty(const QColor& c) {
  if (backgroundColor() == c) return;
  setBackgroundColor(c);
  emit backgroundColorChanged();
}

void QuickVideoRenderer::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChanged(newGeometry, oldGeometry);
  resizeRenderer(newGeometry.size().toSize());
  if (newGeometry.size() != oldGeometry.size()) update();
}

void QuickVideoRenderer::updateUi() {
  if (callUpdateCallback()) return;
  if (QThread::currentThread() == thread()) {
    update();
  } else {
    QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
  }
}

bool QuickVideoRenderer::isSupported(VideoFormat::PixelFormat pixfmt) const {
  return OpenGLVideo::isSupported(pixfmt);
}

bool QuickVideoRenderer::receiveFrame(const VideoFrame& frame) {
  VideoFrame dropped;  // an undrawn frame we replace dies outside the lock
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    dropped = std::move(pending_);
    pending_ = frame;
    hasPending_ = true;
  }
  updateUi();
  return true;
}

bool QuickVideoRenderer::takePendingFrame(VideoFrame* out) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  if (!hasPending_) return false;
  std::swap(*out, pending_);
  pending_ = VideoFrame();
  hasPending_ = false;
  return true;
}

QSGNode* QuickVideoRenderer::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  // Render thread, GUI thread blocked. What the constructor made reaches this thread through the
  // scene graph's synchronisation, inside Qt; the acquire states that order for race detectors.
  (void)constructed_.load(std::memory_order_acquire);
  if (width() <= 0 || height() <= 0) {
    delete old;
    synchronised_.store(true, std::memory_order_release);
    return nullptr;
  }
  auto* node = static_cast<QuickVideoNode*>(old);
  if (!node) node = new QuickVideoNode(glv_);
  node->rect_ = QRectF(0, 0, width(), height());
  VideoFrame next;
  if (takePendingFrame(&next)) {
    node->frame_ = next;
    node->hasFrame_ = true;
  }
  const DrawSettings st = drawSettings();
  node->options_.aspectMode = st.aspectMode;
  node->options_.ratio = st.ratio;
  node->options_.orientation = st.orientation;
  node->options_.mirror = st.mirror;
  node->options_.background = st.background;
  node->markDirty(QSGNode::DirtyMaterial);
  synchronised_.store(true, std::memory_order_release);
  return node;
}

void QuickVideoRenderer::releaseResources() { QQuickItem::releaseResources(); }

OpenGLVideo* QuickItemRenderer::opengl() const { return nullptr; }

void registerQuickTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The player library's names: "VideoOutput" (1.3) has no OpenGL video object, "VideoOutput2"
    // (1.5) has one.
    qmlRegisterType<QuickItemRenderer>("QtAV", 1, 3, "VideoOutput");
    qmlRegisterType<QuickVideoRenderer>("QtAV", 1, 5, "VideoOutput2");
  });
}

}  // namespace QtAV
