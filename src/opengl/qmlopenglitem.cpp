#include "qmlopenglitem.h"
#include "qmlopenglitem_p.h"
#include "qtlogcategories.h"

#include <QEvent>
#include <QQuickWindow>
#include <QThread>
#include <QtDebug>

#include <cstdio>
#include <string>
#include <unordered_map>

#include <QtAV/OpenGLVideo.h>
#include <QtAV/VideoFrame.h>
#include <ostrel/txclock.h>
#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"
#include "qtavbuild.h"
#include "renderermanager.h"
#include "txshader.h"
#include "txvideoframedispatcher.h"
#include "frameshown.h"
#include "txvideostatistics.h"
#include "threadcheck.h"
#include "txvideotransform.h"

namespace {

// Shared by all items and used for the log lines only.
std::atomic<int> g_instanceCount{0};

// The "no renderer bound" warning, for all QML items: at most one line every 30 s.
bx::LogThrottle g_unboundLog;
constexpr uint64_t kUnboundLogPeriodMs = 30000;

// The live items by their target interface, each with whether a manager ever took it in.
std::mutex g_liveItemsMutex;  // guards: g_liveItems; see qmlopenglitem_p.h for the lock order
struct LiveItem {
  QmlOpenglItem* item;
  bool added;
};
std::unordered_map<const TxVideoRenderProxyItem*, LiveItem> g_liveItems;

}  // namespace

namespace ovk {

void noteQmlItemAdded(TxVideoRenderProxyItem* target) {
  std::lock_guard<std::mutex> lock(g_liveItemsMutex);
  const auto it = g_liveItems.find(target);
  if (it != g_liveItems.end()) it->second.added = true;
}

std::vector<long long> warnOfQmlItemsNeverAdded(const std::vector<long long>& uids) {
  std::vector<long long> rest;
  std::vector<std::string> namedUids;
  std::vector<std::string> namedItems;
  {
    std::lock_guard<std::mutex> lock(g_liveItemsMutex);
    for (long long uid : uids) {
      bool found = false;
      for (const auto& live : g_liveItems) {
        // Not virtual: a host's class derived from the item may be part way through its destructor.
        if (live.second.added || live.second.item->QmlOpenglItem::uid() != uid) continue;
        if (!found) namedUids.push_back(std::to_string(uid));
        found = true;
        char pointer[32];
        std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(live.second.item));
        namedItems.emplace_back(pointer);
      }
      if (!found) rest.push_back(uid);
    }
  }
  if (namedUids.empty()) return rest;
  const bool oneUid = namedUids.size() == 1;
  const bool oneItem = namedItems.size() == 1;
  LOGFMTW("<OpenglVideoItem> frames of %s %s arrive, but the QML %s bound to %s %s never added to an item "
          "manager: call TxVideoItemManager::addItem(item)%s, also invokable from QML - %s: %s",
          oneUid ? "uid" : "uids", listForWarning(namedUids).c_str(), oneItem ? "item" : "items",
          oneUid ? "it" : "them", oneItem ? "was" : "were", oneItem ? "" : " for each", oneItem ? "this" : "items",
          listForWarning(namedItems).c_str());
  return rest;
}

}  // namespace ovk

QmlOpenglItem::QmlOpenglItem(QQuickItem* parent) : QQuickItem(parent) {
  // The renderer's repaint requests reach the renderer manager from the dispatch thread: it is made
  // here, on the GUI thread, where it has to live, before any of them.
  RendererManager::Instance();
  connect(this, SIGNAL(windowChanged(QQuickWindow*)), this, SLOT(handleWindowChanged(QQuickWindow*)));
  // Given a parent here, the item entered its window before the connection above and before this
  // class's itemChange() could see it.
  if (QQuickWindow* win = window()) {
    {
      std::lock_guard<std::mutex> lock(window_mutex_);
      window_ = win;
      watchWindow(win);
    }
    handleWindowChanged(win);
  }
  {
    std::lock_guard<std::mutex> lock(g_liveItemsMutex);
    g_liveItems.emplace(static_cast<TxVideoRenderProxyItem*>(this), LiveItem{this, false});
  }
  LOGFMTI("<OpenglVideoItem> constructor [%s %d]  this: %p, ref count: %d", "QmlOpenglItem::QmlOpenglItem",
          __LINE__, static_cast<void*>(this), ++g_instanceCount);
}

QmlOpenglItem::~QmlOpenglItem() {
  {
    std::lock_guard<std::mutex> lock(g_liveItemsMutex);
    g_liveItems.erase(static_cast<TxVideoRenderProxyItem*>(this));
  }
  // First: a tick in flight finishes with this item whole, and none reaches it afterwards.
  withdrawFromManagers();
  LOGFMTI("<OpenglVideoItem> destructor [%s %d] this: %p, uid: %lld, ref count: %d",
          "QmlOpenglItem::~QmlOpenglItem", __LINE__, static_cast<void*>(this), static_cast<long long>(uid()),
          --g_instanceCount);
  // A renderer that outlives us must not call back into a destroyed item, nor keep our shader.
  if (bound_) {
    dropOwnShader();
    withdrawCallback();
    unwatchRenderer(bound_.data());
  }
  setDispatchRenderer(nullptr);
  std::vector<ovk::TxRetiredSurface> parked;
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    parked.swap(parked_);
  }
  if (!parked.empty()) {
    LOGFMTW("<OpenglVideoItem> destroyed without a window, dropping %d deferred surface releases, this: %p",
            static_cast<int>(parked.size()), static_cast<void*>(this));
  }
  for (ovk::TxRetiredSurface& p : parked) p.release();
}

void QmlOpenglItem::forward(const char* name, const QVariant& value) {
  // The name must match a property the renderer declares: for an unknown one, setProperty()
  // quietly adds a dynamic property and the picture does not change. Without a bound renderer the
  // value stays in the item alone.
  if (bound_) bound_->setProperty(name, value);
}

void QmlOpenglItem::setFillMode(FillMode mode) {
  // The setters share this pattern: an unchanged value returns early, which makes them cheap to
  // call for every frame, and the signal comes last, so handlers already read the new value.
  if (mode == fill_mode_) return;
  fill_mode_ = mode;
  forward("fillMode", static_cast<int>(mode));
  emit fillModeChanged();
}

void QmlOpenglItem::setVideoContentFitRatio(int ratio) {
  if (ratio == video_content_fit_ratio_) return;
  video_content_fit_ratio_ = ratio;
  forward("videoContentFitRatio", ratio);
  emit videoContentFitRatioChanged();
}

void QmlOpenglItem::setOrientation(int degrees) {
  if (degrees == orientation_) return;
  orientation_ = degrees;
  forward("orientation", degrees);
  emit orientationChanged();
}

void QmlOpenglItem::setMirrorVertically(bool mirror) {
  if (mirror == mirror_vertically_) return;
  mirror_vertically_ = mirror;
  forward("mirrorVertically", mirror);
  emit mirrorVerticallyChanged();
}

// Not forwarded to the renderer: postProcessVideoFrame() reads it, so switching it on takes effect
// with the next packet.
void QmlOpenglItem::setAutoClip(bool on) {
  if (on == auto_clip_) return;
  auto_clip_ = on;
  emit autoClipChanged();
}

void QmlOpenglItem::setUidString(const QString& uid) {
  if (!id_.setText(uid)) return;
  LOGFMTI("<OpenglVideoItem> bindUid this: %p, uid: %s", static_cast<void*>(this), uid.toUtf8().constData());
  emit uidChanged();
}

qint64 QmlOpenglItem::uid() { return id_.uid(); }

QString QmlOpenglItem::uidString() { return id_.text(); }

namespace ovk {

TxQmlFrameOutcome prepareQmlItemFrame(const std::shared_ptr<TxVideoFramePacket>& packet, QObject* boundRenderer,
                                      TxLastSurfaceInterop& last, TxFrameTarget& target, int width, int height) {
  static bx::LogThrottle mirrorLog;  // the QML item class's transform-message throttle
  // Gated means there was no target or no packet, and the caller counts it as dropped.
  // NotDelivered means that the delivery itself was tried and failed.
  if (!boundRenderer || !packet) return TxQmlFrameOutcome::Gated;
  processVideoTransformData(packet, mirrorLog);
  auto* renderer = dynamic_cast<QtAV::VideoRenderer*>(boundRenderer);
  if (!renderer) return TxQmlFrameOutcome::Gated;
  TxFrameDelivery delivery;
  delivery.renderer = renderer;
  delivery.lastSurface = &last;
  delivery.target = &target;
  delivery.width = width;
  delivery.height = height;
  return deliverVideoFrame(packet, delivery) ? TxQmlFrameOutcome::Delivered : TxQmlFrameOutcome::NotDelivered;
}

}  // namespace ovk

void QmlOpenglItem::preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) {
  std::lock_guard<std::mutex> lock(renderer_mutex_);
  switch (ovk::prepareQmlItemFrame(packet, dispatch_renderer_, last_surface_, releaser_, msg_width_, msg_height_)) {
    case ovk::TxQmlFrameOutcome::Gated:
      if (packet) TxVideoStatistics::noteDroppedByGate(packet->uid);
      // A host that forgot the binding sees a black tile: say which uid and what to call.
      if (packet && !dispatch_renderer_ && g_unboundLog.tryFire(ostrel::wallMs(), kUnboundLogPeriodMs)) {
        LOGFMTW("<OpenglVideoItem> frames of uid %lld arrive, but no renderer is bound: call "
                "bindHWRenderer(renderer) - this: %p",
                static_cast<long long>(packet->uid), static_cast<void*>(this));
      }
      break;
    case ovk::TxQmlFrameOutcome::Delivered:
      undrawn_uid_ = packet->uid;
      undrawn_timestamp_ = packet->buffer ? packet->buffer->timestamp() : 0;
      undrawn_ = true;
      delivered_ = true;
      break;
    case ovk::TxQmlFrameOutcome::NotDelivered:
      break;
  }
}

void QmlOpenglItem::onWindowFrameSwapped() {
  OVK_DCHECK_ON_THREAD_OF(this);
  // GUI thread, after the window showed a frame. A renderer that counts the frames it drew tells
  // which of them were new: a window redrawn for another item, or a repaint held back by the
  // pacing, shows no new frame of this one.
  auto* r = dynamic_cast<QtAV::VideoRenderer*>(bound_.data());
  QtAV::OpenGLVideo* glv = r ? r->opengl() : nullptr;
  if (!glv) {
    // No count to go by: the newest frame is taken as shown with the window's frame.
    if (undrawn_.exchange(false)) ovk::noteFrameShown(this, undrawn_uid_, undrawn_timestamp_);
    return;
  }
  const quint64 drawn = glv->drawnFrameCount();
  if (glv != counted_glv_) {
    counted_glv_ = glv;
    drawn_seen_ = drawn;
    return;
  }
  if (drawn <= drawn_seen_) return;
  const quint64 shown = drawn - drawn_seen_;
  drawn_seen_ = drawn;
  undrawn_ = false;
  if (!delivered_) return;  // frames someone else gave the renderer
  const int64_t now = ostrel::wallMs();
  // The newest frame is the one the probe follows; earlier ones drawn since count as drawn too.
  ovk::noteFrameShown(this, undrawn_uid_, undrawn_timestamp_);
  for (quint64 i = 1; i < shown; ++i) TxVideoStatistics::noteDrawn(undrawn_uid_, now);
}

void QmlOpenglItem::postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) {
  OVK_DCHECK_ON_THREAD_OF(this);
  if (!packet || !packet->context) return;
  auto* r = dynamic_cast<QtAV::VideoRenderer*>(bound_.data());
  if (!r) return;
  // Signals only the first picture after a start or after clearScreen(), not every frame.
  if (!has_video_frame_) {
    has_video_frame_ = true;
    emit hasVideoFrameChanged();
  }
  // A renderer without a GL video object has nothing to warp; the picture is still turned and mirrored.
  // The renderer draws on its render thread: a shader taken off it is deleted there, between frames.
  if (QtAV::OpenGLVideo* glv = r->opengl()) {
    QQuickItem* item = qobject_cast<QQuickItem*>(bound_.data());
    ovk::applyPerspectiveShader(glv, *packet, self_shader_, this,
                                [item](QtAV::VideoShader* s) { ovk::deleteShaderBetweenFrames(s, item); });
  }
  // While auto clip is on, every packet brings the ratio back to 100, whatever was set in between.
  if (auto_clip_ && video_content_fit_ratio_ != 100) setVideoContentFitRatio(100);
  const ovk::RendererOrientation turn = ovk::rendererOrientation(*packet);
  setOrientation(turn.orientation);
  setMirrorVertically(turn.mirrorVertically);
}

void QmlOpenglItem::bindHWRenderer(QObject* m) {
  OVK_DCHECK_ON_THREAD_OF(this);
  if (!m) return;
  if (auto* r = dynamic_cast<QtAV::VideoRenderer*>(m)) {
    qCDebug(ovkQml, "cast to renderer. name:%s\n", ovk::rendererName(r));
    if (bound_ && bound_.data() != m) {
      withdrawCallback();
      unwatchRenderer(bound_.data());
    }
    bound_ = m;
    // Frames the new renderer drew before are not ours.
    counted_glv_ = r->opengl();
    drawn_seen_ = counted_glv_ ? counted_glv_->drawnFrameCount() : 0;
    // QML sets the item's properties before its Component.onCompleted binds: what was set holds
    // from the first frame. Values still at the item's defaults leave the renderer's own in place.
    if (fill_mode_ != Custom) forward("fillMode", static_cast<int>(fill_mode_));
    if (video_content_fit_ratio_ != 100) forward("videoContentFitRatio", video_content_fit_ratio_);
    if (orientation_ != 0) forward("orientation", orientation_);
    if (mirror_vertically_) forward("mirrorVertically", true);
    watchRenderer(m);
    setDispatchRenderer(m);
    ovk::setRendererUpdateCallback(r, this);
  }
  LOGFMTI("<OpenglVideoItem> bindHWRender this: %p, hw_renderer: %p", static_cast<void*>(this),
          static_cast<void*>(bound_.data()));
}

void QmlOpenglItem::handleWindowChanged(QQuickWindow* win) {
  // With a separate render thread the signal comes from there, and the default connection type
  // then queues cleanup() to the item's own thread.
  if (win) connect(win, SIGNAL(sceneGraphInvalidated()), this, SLOT(cleanup()));
}

void QmlOpenglItem::cleanup() {
  // Taken once: a frame adopting a surface meanwhile leaves that one as the last surface.
  TxEngineSurfaceInteropPtr last = last_surface_.take();
  if (last) {
    LOGFMTI("<OpenglVideoItem> opengl item address : %p, hw renderer: %p, last_hw_op; %p", static_cast<void*>(this),
            static_cast<void*>(bound_.data()), static_cast<void*>(last.get()));
  }
  if (auto* r = dynamic_cast<QtAV::VideoRenderer*>(bound_.data())) {
    LOGFMTE("<OpenglVideoItem> CLEANUP draw invalid frame - width: %d, height: %d", static_cast<int>(width()),
            static_cast<int>(height()));
    // An empty frame takes the place of the last picture before the surface behind it is scheduled
    // for release.
    r->receive(QtAV::VideoFrame());
  }
  if (last && last->needsDeferredRelease()) scheduleRelease(last, true);
}

void QmlOpenglItem::clearScreen() {
  if (!bound_ || !has_video_frame_) return;
  // Only the item's state changes here; the next packet that is post-processed sets it back to
  // true and signals again.
  has_video_frame_ = false;
  emit hasVideoFrameChanged();
}

void QmlOpenglItem::predestroy() {
  OVK_DCHECK_ON_THREAD_OF(this);
  // Delivery is shut out first (this waits for a frame in flight), so the surface taken next is the
  // last one any frame adopted, and it is taken once.
  setDispatchRenderer(nullptr);
  TxEngineSurfaceInteropPtr last = last_surface_.take();
  if (last) {
    LOGFMTI("<OpenglVideoItem> predestroy opengl item address : %p, hw renderer: %p, last_hw_op; %p",
            static_cast<void*>(this), static_cast<void*>(bound_.data()), static_cast<void*>(last.get()));
  }
  QtAV::VideoRenderer* r = nullptr;
  // Taken before bound_ is cleared below, as the shader removal at the end still needs the item.
  QQuickItem* rendererItem = qobject_cast<QQuickItem*>(bound_.data());
  if (rendererItem) {
    RendererManager::Instance().Remove(rendererItem);
    r = dynamic_cast<QtAV::VideoRenderer*>(rendererItem);
  }
  if (bound_) {
    // withdrawCallback() finds the renderer through bound_, so it has to run before bound_ becomes
    // null. A second predestroy() finds it null and skips these steps.
    withdrawCallback();
    unwatchRenderer(bound_.data());
  }
  bound_ = nullptr;
  if (r) {
    ovk::removeUserShader(r->opengl(),
                          [rendererItem](QtAV::VideoShader* s) { ovk::deleteShaderBetweenFrames(s, rendererItem); });
  }
  if (last && last->needsDeferredRelease()) scheduleRelease(last, true);
}

void QmlOpenglItem::Update(QtAV::VideoRenderer* r) {
  // The renderer's update request goes through RendererManager instead of straight to the item's
  // update(). A renderer that is not a QQuickItem is ignored.
  if (auto* item = dynamic_cast<QQuickItem*>(r)) RendererManager::Instance().Update(item, RendererManager::UpdateRenderer);
}

void QmlOpenglItem::withdrawCallback() {
  auto* r = dynamic_cast<QtAV::VideoRenderer*>(bound_.data());
  if (!r) return;
  // Only when it still is ours: a delegate may have taken the renderer over.
  ovk::withdrawRendererUpdateCallback(r, this);
}

void QmlOpenglItem::setDispatchRenderer(QObject* r) {
  // Blocks until a delivery in flight has ended. The mutex is not recursive, so calling this from
  // inside a delivery on the same thread would deadlock.
  std::lock_guard<std::mutex> lock(renderer_mutex_);
  dispatch_renderer_ = r;
}

void QmlOpenglItem::watchRenderer(QObject* r) {
  renderer_dying_ = false;
  r->installEventFilter(this);
  // Direct, because the target must be cleared while the renderer's destructor is still running; a
  // queued call would come after its memory is gone.
  connect(r, &QObject::destroyed, this, &QmlOpenglItem::onRendererDestroyed,
          static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
  if (auto* item = qobject_cast<QQuickItem*>(r)) {
    connect(item, &QQuickItem::parentChanged, this, &QmlOpenglItem::onRendererParentChanged,
            static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
  }
}

void QmlOpenglItem::unwatchRenderer(QObject* r) {
  r->removeEventFilter(this);
  // Null signal and slot act as wildcards, so this removes the destroyed and the parentChanged
  // connection together.
  disconnect(r, nullptr, this, nullptr);
}

bool QmlOpenglItem::eventFilter(QObject* watched, QEvent* event) {
  // QML deletes its objects later; this is the last moment the renderer is whole.
  if (event->type() == QEvent::DeferredDelete && watched == bound_.data()) {
    renderer_dying_ = true;
    setDispatchRenderer(nullptr);
    dropOwnShader();
  }
  return QQuickItem::eventFilter(watched, event);
}

void QmlOpenglItem::dropOwnShader() {
  // The renderer does not own its user shader: ours would leak with a renderer or an item that goes
  // without predestroy(). It is deleted between frames of this item's window (the renderer may be
  // drawing with it); with no window around, nothing draws it.
  auto* r = dynamic_cast<QtAV::VideoRenderer*>(bound_.data());
  QtAV::OpenGLVideo* glv = r ? r->opengl() : nullptr;
  if (!glv || !dynamic_cast<TxShader*>(glv->userShader())) return;
  QQuickItem* where = window() ? static_cast<QQuickItem*>(this) : qobject_cast<QQuickItem*>(bound_.data());
  ovk::removeUserShader(glv, [where](QtAV::VideoShader* shader) { ovk::deleteShaderBetweenFrames(shader, where); });
}

void QmlOpenglItem::onRendererParentChanged(QQuickItem* parent) {
  // A destroyed parent takes its child items off before deleting them: stop delivering first. A
  // renderer that only moves gets its frames again once it has a parent.
  if (renderer_dying_) return;
  setDispatchRenderer(parent ? bound_.data() : nullptr);
  // Likely on its way out with its parent; a renderer that only moves gets a new shader with the
  // next frame that asks for the warp.
  if (!parent) dropOwnShader();
}

void QmlOpenglItem::onRendererDestroyed(QObject* r) {
  setDispatchRenderer(nullptr);
  // By now the derived parts of `r` are destroyed, so its address may be compared but nothing may
  // be called on it as a renderer.
  if (bound_.data() == r || !bound_) bound_ = nullptr;
}

void QmlOpenglItem::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemSceneChange) {
    std::vector<ovk::TxRetiredSurface> parked;
    QQuickWindow* win = value.window;
    {
      std::lock_guard<std::mutex> lock(window_mutex_);
      if (window_ && window_ != win) disconnect(window_, &QQuickWindow::frameSwapped, this, nullptr);
      if (win) watchWindow(win);
      window_ = win;
      if (win) {
        parked.swap(parked_);
        for (const ovk::TxRetiredSurface& p : parked) {
          win->scheduleRenderJob(new CleanupJob(p.surface, this, p.closing), QQuickWindow::BeforeSynchronizingStage);
        }
      }
    }
    if (win && !parked.empty()) win->update();
  }
  QQuickItem::itemChange(change, value);
}

void QmlOpenglItem::watchWindow(QQuickWindow* win) {
  // Emitted on the render thread: queued to this item's thread.
  connect(win, &QQuickWindow::frameSwapped, this, &QmlOpenglItem::onWindowFrameSwapped,
          static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
}

void QmlOpenglItem::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) {
  // Kept as plain numbers so that a delivery need not query the item for its size. Fractions are
  // cut off: 640.8 becomes 640.
  msg_width_ = static_cast<int>(newGeometry.width());
  msg_height_ = static_cast<int>(newGeometry.height());
  QQuickItem::geometryChanged(newGeometry, oldGeometry);
}

void QmlOpenglItem::scheduleRelease(const TxEngineSurfaceInteropPtr& surface, bool closing) {
  std::lock_guard<std::mutex> lock(window_mutex_);
  if (window_) {
    // The job runs on the render thread before the scene graph synchronises, not at the moment of
    // this call. Holding the mutex keeps window_ from being exchanged by itemChange() meanwhile.
    window_->scheduleRenderJob(new CleanupJob(surface, this, closing), QQuickWindow::BeforeSynchronizingStage);
    // Jobs run when the window next synchronises; from the GUI thread, make sure it does.
    if (QThread::currentThread() == thread()) window_->update();
  } else {
    // Parked with its closing flag until itemChange() brings a window or the destructor releases
    // it.
    parked_.push_back(ovk::TxRetiredSurface{surface, closing});
  }
}

size_t QmlOpenglItem::parkedReleaseCount() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return parked_.size();
}

