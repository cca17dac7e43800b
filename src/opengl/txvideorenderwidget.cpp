#include "txvideorenderwidget.h"

#include <QOpenGLContext>
#include <QResizeEvent>
#include <QThread>

#include <QtAV/OpenGLVideo.h>

#include <orkabasekits/bxsysinfo.h>
#include <ostrel/txclock.h>
#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"
#include "qtavbuild.h"
#include "txshader.h"
#include "txvideoframedispatcher.h"
#include "frameshown.h"
#include "txvideostatistics.h"
#include "txvideotransform.h"
#include "threadcheck.h"

// One queue serves all widgets, so a drain by one widget also releases what the others have
// queued.
std::mutex TxVideoRenderWidget::g_mtxHwResCleanupJobs;
std::vector<std::unique_ptr<TxResourceCleanupJob>> TxVideoRenderWidget::g_vecHwResCleanupJobs;

namespace {

// Counts the living widgets, for the constructor and destructor messages only.
std::atomic<int> g_instanceCount{0};

// Beyond this many pending releases, frames are dropped until a drain.
constexpr size_t kMaxPendingCleanupJobs = 256;

// Shared by every widget and by the four throttled messages of preProcessVideoFrame; starts at the
// first call, so its first line comes one period later.
bx::LogThrottle& preProcessLog() {
  static bx::LogThrottle throttle(ovk::diagnosticsNowMs());
  return throttle;
}

bx::LogThrottle& postProcessLog() {
  static bx::LogThrottle throttle(ovk::diagnosticsNowMs());
  return throttle;
}

bx::LogThrottle g_widgetMirrorLog;  // the widget class's transform-message throttle

// The widget whose preProcessVideoFrame is handing a frame to its renderer on this thread.
thread_local const TxVideoRenderWidget* t_delivering = nullptr;

}  // namespace

TxVideoRenderWidget::TxVideoRenderWidget(QWidget* parent) : QtAV::OpenGLWidgetRenderer(parent) {
  LOGFMTI("<OpenglVideoWidget> constructor [%s %d]  this: %p, ref count: %d", "TxVideoRenderWidget::TxVideoRenderWidget",
          __LINE__, static_cast<void*>(this), ++g_instanceCount);
  setOutAspectRatioMode(ovk::kContentFitAspectMode, video_content_fit_ratio_);
  ovk::setRendererUpdateCallback(this, &repaint_callback_);
  // Qt emits this on the GUI thread before each composition, which makes it the regular moment to
  // drain the queue.
  connect(this, &QOpenGLWidget::aboutToCompose, this, &TxVideoRenderWidget::onAboutToCompose);
}

TxVideoRenderWidget::~TxVideoRenderWidget() {
  // First: a tick in flight finishes with this widget whole, and none reaches it afterwards.
  withdrawFromManagers();
  // Waits for a repaint request in flight on another thread; none reaches this object afterwards.
  ovk::setRendererUpdateCallback(this, nullptr);
  LOGFMTI("<OpenglVideoWidget> destructor [%s %d] this: %p, uid: %lld, ref count: %d",
          "TxVideoRenderWidget::~TxVideoRenderWidget", __LINE__, static_cast<void*>(this),
          static_cast<long long>(uid()), --g_instanceCount);
  // The context dies in the QOpenGLWidget base's destructor, when this part of the object is gone
  // already: a handler still connected would run on a half-destroyed widget. Release now instead,
  // while the context can still be made current.
  if (bound_context_) {
    disconnect(bound_context_.data(), nullptr, this, nullptr);
    if (context_handler_connected_) handleContextToBeDestroyed();
  }
  // The renderer does not own its user shader; ours would leak with a widget never pre-destroyed.
  if (QtAV::OpenGLVideo* glv = opengl()) {
    if (dynamic_cast<TxShader*>(glv->userShader())) ovk::removeUserShader(glv);
  }
}

// Only Custom uses the fit ratio. The other modes pass 0 but leave the stored ratio alone, so
// returning to Custom brings it back.
void TxVideoRenderWidget::setFillMode(FillMode mode) {
  if (mode == fill_mode_) return;
  fill_mode_ = mode;
  switch (mode) {
    case Stretch: setOutAspectRatioMode(ovk::kStretchAspectMode, 0); break;
    case PreserveAspectFit: setOutAspectRatioMode(ovk::kFitAspectMode, 0); break;
    case PreserveAspectCrop: setOutAspectRatioMode(ovk::kCropAspectMode, 0); break;
    case Custom:
      setOutAspectRatioMode(ovk::kContentFitAspectMode, video_content_fit_ratio_);
      break;
  }
  emit fillModeChanged();
}

void TxVideoRenderWidget::setVideoContentFitRatio(int ratio) {
  if (ratio == video_content_fit_ratio_) return;
  video_content_fit_ratio_ = ratio;
  // In other modes the ratio is only remembered: 80 set during Stretch reaches the renderer when
  // setFillMode(Custom) is called.
  if (fill_mode_ == Custom) setOutAspectRatioMode(ovk::kContentFitAspectMode, ratio);
  emit videoContentFitRatioChanged();
}

void TxVideoRenderWidget::setMirrorVertically(bool mirror) {
  if (mirror == mirror_vertically_) return;
  mirror_vertically_ = mirror;
  setVerticallyMirror(mirror);
  emit mirrorVerticallyChanged();
}

// Takes effect with the next post-processed frame, which sets the fit ratio to 100. Switching it
// off does not bring back the earlier ratio.
void TxVideoRenderWidget::setAutoClip(bool on) {
  if (on == auto_clip_) return;
  auto_clip_ = on;
  emit autoClipChanged();
}

void TxVideoRenderWidget::setHasVideoFrame(bool has) {
  if (has == has_video_frame_) return;
  has_video_frame_ = has;
  emit hasVideoFrameChanged();
}

// The id lock is already released when the signal goes out, so a connected receiver may call uid()
// or uidString().
void TxVideoRenderWidget::setUid(qint64 uid) {
  if (!id_.set(uid)) return;
  LOGFMTI("<OpenglVideoWidget> bindUid this: %p, uid: %lld", static_cast<void*>(this), static_cast<long long>(uid));
  emit uidChanged();
}

void TxVideoRenderWidget::setUidString(const QString& uid) {
  if (!id_.setText(uid)) return;
  LOGFMTI("<OpenglVideoWidget> bindUid this: %p, uid: %s", static_cast<void*>(this), uid.toUtf8().constData());
  emit uidChanged();
}

qint64 TxVideoRenderWidget::uid() { return id_.uid(); }

QString TxVideoRenderWidget::uidString() { return id_.text(); }

void TxVideoRenderWidget::preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) {
  bx::LogThrottle& log = preProcessLog();
  if (!shown_) {
    LOGFMT_THROTTLED(log, ovk::diagnosticsNowMs(), ovk::kFrameDiagnosticsPeriodMs, LOG_LEVEL_DEBUG,
                     "<OpenglVideoWidget> test video %s receive video frame, drop it for visible is false, uid:%lld",
                     "TxVideoRenderWidget::preProcessVideoFrame", static_cast<long long>(uid()));
    if (packet) TxVideoStatistics::noteDroppedByGate(packet->uid);
    return;
  }
  if (!packet) return;
  // Held to the end of the delivery, so predestroy() cannot slip in between the gate and the
  // adoption of the frame's surface.
  std::lock_guard<std::mutex> delivering(delivery_mutex_);
  if (predestroyed_) {
    TxVideoStatistics::noteDroppedByGate(packet->uid);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_mtxHwResCleanupJobs);
    if (g_vecHwResCleanupJobs.size() > kMaxPendingCleanupJobs) {
      LOGFMT_THROTTLED(log, ovk::diagnosticsNowMs(), ovk::kFrameDiagnosticsPeriodMs, LOG_LEVEL_WARN,
                       "<OpenglVideoWidget> HwSurfaceop queue is full, will drop video frame");
      TxVideoStatistics::noteDroppedByGate(packet->uid);
      return;
    }
  }
  ovk::processVideoTransformData(packet, g_widgetMirrorLog);

  ovk::TxFrameDelivery delivery;
  delivery.renderer = this;
  delivery.lastSurface = &last_surface_;
  delivery.target = &releaser_;
  delivery.width = shown_width_;
  delivery.height = shown_height_;
  delivery.testVideoLog = &log;
  delivery.uid = uid();
  t_delivering = this;
  const bool delivered = ovk::deliverVideoFrame(packet, delivery);
  t_delivering = nullptr;
  if (delivered) {
    undrawn_uid_ = packet->uid;
    undrawn_timestamp_ = packet->buffer ? packet->buffer->timestamp() : 0;
    undrawn_ = true;
  }
}

void TxVideoRenderWidget::paintGL() {
  OVK_DCHECK_ON_THREAD_OF(this);
  OVK_DCHECK_GL_CONTEXT();
  QtAV::OpenGLWidgetRenderer::paintGL();
  if (undrawn_.exchange(false)) ovk::noteFrameShown(this, undrawn_uid_, undrawn_timestamp_);
}

// The repaint request is served before the gate below, so a request recorded during delivery is
// not left over when the widget has been hidden since. The packet's buffer is gone by now; only
// its context and transform data are used.
void TxVideoRenderWidget::postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) {
  OVK_DCHECK_ON_THREAD_OF(this);
  bx::LogThrottle& log = postProcessLog();
  // Every target of the tick asks here, in one event: their paints share one composition.
  if (repaint_wanted_.exchange(false)) update();
  // A batch may have been posted before predestroy(); stopping here keeps it from touching the
  // shader that call removed.
  if (!shown_ || predestroyed_ || !packet || !packet->context) return;
  setHasVideoFrame(true);
  QtAV::OpenGLVideo* glv = opengl();
  if (!glv) {
    LOGFMTE("<OpenglVideoWidget> 1 glv is null");
    return;
  }
  ovk::applyPerspectiveShader(glv, *packet, self_shader_, this);
  // After the first such frame the ratio is already 100 and the setter returns at once. It reaches
  // the renderer only in Custom mode.
  if (auto_clip_) setVideoContentFitRatio(100);
  const ovk::RendererOrientation turn = ovk::rendererOrientation(*packet);
  setOrientation(turn.orientation);
  // Follows the packet, so a mirror value set from outside lasts only until the next frame.
  setMirrorVertically(turn.mirrorVertically);
  LOGFMT_THROTTLED(log, ovk::diagnosticsNowMs(), ovk::kFrameDiagnosticsPeriodMs, LOG_LEVEL_DEBUG,
                   "<OpenglVideoWidget> test video %s isVisible:%d, width:%d, height:%d, uid:%lld",
                   "TxVideoRenderWidget::postProcessVideoFrame", isVisible() ? 1 : 0, width(), height(),
                   static_cast<long long>(uid()));
}

// Hands the renderer an empty frame in place of the last picture. The last-surface record is
// untouched, and the next post-processed frame sets the flag to true again.
void TxVideoRenderWidget::clearScreen() {
  setHasVideoFrame(false);
  receive(QtAV::VideoFrame());
}

// The order matters: first the gate is shut, then the last surface is taken, so no later frame can
// put a new one in the record.
void TxVideoRenderWidget::predestroy() {
  OVK_DCHECK_ON_THREAD_OF(this);
  {
    // Waits for a frame already past the gate; the surface taken next is the last one adopted.
    std::lock_guard<std::mutex> delivering(delivery_mutex_);
    predestroyed_ = true;
  }
  TxEngineSurfaceInteropPtr last = last_surface_.take();
  if (last) {
    LOGFMTI("<OpenglVideoWidget> predestroy opengl item address : %p, hw renderer: %p, last_hw_op; %p",
            static_cast<void*>(this), static_cast<void*>(this), static_cast<void*>(last.get()));
  }
  ovk::removeUserShader(opengl());
  // A surface that needs no deferred release is simply dropped when `last` goes out of scope.
  if (last && last->needsDeferredRelease()) appendCleanupJob(last, this, true);
}

// Gives up the current surface and shader like predestroy(), but lets the widget receive frames
// again.
void TxVideoRenderWidget::resetResource() {
  predestroy();
  predestroyed_ = false;
}

void TxVideoRenderWidget::onAboutToCompose() {
  QOpenGLContext* ctx = context();
  if (!ctx) {
    LOGFMTI("<OpenglVideoWidget> opengl context is null aboutToCompose, do not releaseVideoSurfaceInterop");
  } else if (!ctx->isValid()) {
    LOGFMTI("<OpenglVideoWidget> opengl context is not valid aboutToCompose, do not releaseVideoSurfaceInterop");
  } else if (pendingCleanupJobCount() > 0) {
    // A composition may begin with no context current, or another window's: the surfaces are
    // released with this widget's own context current, so they find the GL objects of this window.
    // If it cannot be made current, they wait for the next drain.
    makeCurrent();
    if (QOpenGLContext::currentContext() == ctx) releaseVideoSurfaceInterop();
  }
}

// Can run more than once, since Qt creates a new context when the widget moves to another
// top-level window. The connection to the old context is therefore cut before the new one is
// bound.
void TxVideoRenderWidget::initializeGL() {
  static const int os = BxSysInfo::currentDetailOS();
  QtAV::OpenGLWidgetRenderer::initializeGL();
  if (bound_context_) disconnect(bound_context_.data(), nullptr, this, nullptr);
  context_handler_connected_ = false;
  bound_context_ = context();
  if (bound_context_) {
    LOGFMTD("<OpenglVideoWidget> bind handler to opengl context aboutToBeDestroyed, item address:%p",
            static_cast<void*>(this));
    // Remembered so that the destructor runs the handler under the same condition as the signal
    // would.
    context_handler_connected_ = os > 3;
    if (context_handler_connected_) {
      // The connection must be direct: the release has to happen inside the signal, while the
      // context still exists.
      connect(bound_context_.data(), &QOpenGLContext::aboutToBeDestroyed, this,
              &TxVideoRenderWidget::handleContextToBeDestroyed, Qt::DirectConnection);
    }
  }
  gl_initialized_ = true;
}

void TxVideoRenderWidget::handleContextToBeDestroyed() {
  LOGFMTD("<OpenglVideoWidget> release HwSurfaceops when context toBeDestroyed, item address:%p",
          static_cast<void*>(this));
  makeCurrent();
  QOpenGLContext* ctx = context();
  if (!ctx) {
    LOGFMTI("<OpenglVideoWidget> opengl context is null aboutToBeDestroyed, do not releaseVideoSurfaceInterop");
  } else if (!ctx->isValid()) {
    LOGFMTI("<OpenglVideoWidget> opengl context is not valid aboutToBeDestroyed, do not releaseVideoSurfaceInterop");
  } else if (QOpenGLContext::currentContext() == ctx) {
    releaseVideoSurfaceInterop();
  }
  doneCurrent();
}

void TxVideoRenderWidget::resizeGL(int w, int h) {
  device_pixel_ratio_ = devicePixelRatio();
  QtAV::OpenGLWidgetRenderer::resizeGL(w, h);
}

// Needed when only the pixel ratio changes: a widget that stays 640x360 while the ratio goes from
// 1 to 2 has four times the pixels to fill. With an unchanged ratio, or before initializeGL(), it
// does nothing.
void TxVideoRenderWidget::forceResizeGL() {
  if (!gl_initialized_) return;
  if (devicePixelRatio() != device_pixel_ratio_) resizeGL(width(), height());
}

// Besides recording the size for the dispatch thread, a resize opens the frame gate just as a show
// event does.
void TxVideoRenderWidget::resizeEvent(QResizeEvent* e) {
  shown_width_ = e->size().width();
  shown_height_ = e->size().height();
  shown_ = true;
  QtAV::OpenGLWidgetRenderer::resizeEvent(e);
}

void TxVideoRenderWidget::showEvent(QShowEvent* e) {
  shown_width_ = width();
  shown_height_ = height();
  shown_ = true;
  QtAV::OpenGLWidgetRenderer::showEvent(e);
}

void TxVideoRenderWidget::hideEvent(QHideEvent* e) {
  // From here on the dispatch thread drops packets before converting them, until a show or resize
  // event.
  shown_ = false;
  QWidget::hideEvent(e);
}

// Takes one of three ways: on the widget's thread it repaints directly, during this widget's own
// delivery it leaves a flag, and from elsewhere it posts the request.
void TxVideoRenderWidget::RepaintCallback::Update(QtAV::VideoRenderer*) {
  TxVideoRenderWidget* w = owner_;
  if (QThread::currentThread() == w->thread()) {
    w->update();
  } else if (t_delivering == w) {
    // postProcessVideoFrame turns the flag into update() on the GUI thread, which saves a posted
    // call for each frame.
    w->repaint_wanted_ = true;
  } else {
    // The widget may be gone by the time the posted call runs; the guard is null then.
    QPointer<TxVideoRenderWidget> guard(w);
    QMetaObject::invokeMethod(
        w, [guard] {
          if (guard) guard->update();
        },
        Qt::QueuedConnection);
  }
}

// Needs no GL context: the job keeps a reference to the surface until a drain. It is built before
// the lock is taken, so the lock covers only the push.
void TxVideoRenderWidget::appendCleanupJob(const TxEngineSurfaceInteropPtr& surface, TxVideoRenderWidget* owner,
                                           bool closing) {
  auto job = std::make_unique<TxResourceCleanupJob>();
  job->retired = ovk::TxRetiredSurface{surface, closing};
  job->owner = owner;
  std::lock_guard<std::mutex> lock(g_mtxHwResCleanupJobs);
  g_vecHwResCleanupJobs.push_back(std::move(job));
}

void TxVideoRenderWidget::releaseVideoSurfaceInterop() {
  // Its callers make their context current first; one that could not leaves the jobs waiting.
  if (!QOpenGLContext::currentContext()) return;
  std::lock_guard<std::mutex> lock(g_mtxHwResCleanupJobs);
  for (auto& job : g_vecHwResCleanupJobs) {
    if (!job) continue;
    job->retired.release();
    job.reset();
  }
  g_vecHwResCleanupJobs.clear();
}

// Only a snapshot: another thread may queue a job as soon as the lock is released.
size_t TxVideoRenderWidget::pendingCleanupJobCount() {
  std::lock_guard<std::mutex> lock(g_mtxHwResCleanupJobs);
  return g_vecHwResCleanupJobs.size();
}
