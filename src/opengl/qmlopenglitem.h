#pragma once
// The QML render target: a non-visual item bound from QML to a QtAV renderer item of the same scene
// (bindHWRenderer). The item manager prepares each packet on the dispatch thread
// (preProcessVideoFrame), which hands the renderer a QtAV frame; postProcessVideoFrame, on the GUI
// thread, mirrors rotation and mirroring onto the renderer's Qt properties. The renderer's repaint
// requests come back through this item and are paced by the renderer manager.
//
// Threads: preProcessVideoFrame() on the dispatch thread; uid() and uidString() anywhere (id lock);
// everything else on the GUI thread. Deferred surface releases run as render jobs on the scene
// graph's render thread.
//
// The bound renderer and the dispatch thread: the dispatch thread sees the renderer only under the
// renderer lock, and only while it is safe to call: the view is withdrawn, under that lock, as soon
// as the renderer is about to be deleted (deferred deletion, which is how QML deletes objects), loses
// its parent item (which precedes the deletion of a destroyed parent's children), or is destroyed.
// An unbind on the GUI thread therefore waits for at most one frame delivery in flight.
//
// Releases due while the item has no window wait in the item and are scheduled on the next window
// it enters; an item destroyed without ever getting one drops them on the GUI thread (with the
// closing mark where asked), since no render thread will run them.

#include <QPointer>
#include <QQuickItem>

#include <QtAV/VideoRenderer.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ovkglobal.h"
#include "qtavsurfaceinteropproxy.h"
#include "txvideoframepreparation.h"
#include "txvideorenderproxyitem.h"

class QQuickWindow;

class OVK_EXPORT QmlOpenglItem : public QQuickItem, private QtAV::VideoRendererUpdate, public TxVideoRenderProxyItem {
  Q_OBJECT
  Q_INTERFACES(TxVideoRenderProxyItem)
  Q_PROPERTY(QString uidString READ uidString WRITE setUidString NOTIFY uidChanged)
  Q_PROPERTY(QmlOpenglItem::FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  Q_PROPERTY(int videoContentFitRatio READ videoContentFitRatio WRITE setVideoContentFitRatio NOTIFY
                 videoContentFitRatioChanged)
  Q_PROPERTY(int orientation READ orientation WRITE setOrientation NOTIFY orientationChanged)
  Q_PROPERTY(bool mirrorVertically READ mirrorVertically WRITE setMirrorVertically NOTIFY mirrorVerticallyChanged)
  Q_PROPERTY(bool hasVideoFrame READ hasVideoFrame NOTIFY hasVideoFrameChanged)
  Q_PROPERTY(bool autoClip READ autoClip WRITE setAutoClip NOTIFY autoClipChanged)
 public:
  // A fixed underlying type, so values beyond Custom (stored and forwarded as they come) are defined.
  enum FillMode : int { Stretch = 0, PreserveAspectFit = 1, PreserveAspectCrop = 2, Custom = 3 };
  Q_ENUM(FillMode)

  explicit QmlOpenglItem(QQuickItem* parent = nullptr);
  ~QmlOpenglItem() override;

  FillMode fillMode() const { return fill_mode_; }
  void setFillMode(FillMode mode);
  int videoContentFitRatio() const { return video_content_fit_ratio_; }
  void setVideoContentFitRatio(int ratio);
  int orientation() const { return orientation_; }
  void setOrientation(int degrees);
  bool mirrorVertically() const { return mirror_vertically_; }
  void setMirrorVertically(bool mirror);
  bool hasVideoFrame() const { return has_video_frame_; }
  bool autoClip() const { return auto_clip_; }
  void setAutoClip(bool on);
  // Empty text and the current text are ignored; text that is not a number binds uid 0.
  void setUidString(const QString& uid);

  qint64 uid() override;
  QString uidString() override;
  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override;
  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override;

  // The renderer object as bound (GUI thread); null when unbound or after it was destroyed.
  QObject* renderer() const { return bound_.data(); }
  TxEngineSurfaceInteropPtr getLastVideoSurfaceInterop() const { return last_surface_.get(); }
  void updateLastVideoSurfaceInterop(TxEngineSurfaceInteropPtr surface) { last_surface_.exchange(std::move(surface)); }
  // Releases waiting for a window (for hosts and tests).
  size_t parkedReleaseCount() const;

  Q_INVOKABLE void clearScreen();
  Q_INVOKABLE void predestroy();
  Q_INVOKABLE void bindHWRenderer(QObject* m);

 signals:
  void fillModeChanged();
  void videoContentFitRatioChanged();
  void orientationChanged();
  void mirrorVerticallyChanged();
  void uidChanged();
  void hasVideoFrameChanged();
  void autoClipChanged();

 protected slots:
  void handleWindowChanged(QQuickWindow* win);
  void cleanup();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Update(QtAV::VideoRenderer* r) override;

  void forward(const char* name, const QVariant& value);
  void watchWindow(QQuickWindow* win);
  void onWindowFrameSwapped();
  // Retired surfaces of this item become render jobs of its window (parked while it has none).
  void scheduleRelease(const TxEngineSurfaceInteropPtr& surface, bool closing);
  // GUI thread: make the renderer (in)visible to the dispatch thread; waits for a delivery in flight.
  void setDispatchRenderer(QObject* r);
  void watchRenderer(QObject* r);
  void unwatchRenderer(QObject* r);
  void onRendererParentChanged(QQuickItem* parent);
  void onRendererDestroyed(QObject* r);
  // GUI thread: stop being the callback of the bound renderer, if we still are.
  void withdrawCallback();
  // GUI thread: takes the item's warp shader off the bound renderer, if it is still installed.
  void dropOwnShader();

  QPointer<QObject> bound_;  // the renderer object; GUI thread only
  TxLastSurfaceInterop last_surface_;  // has its own lock
  bool self_shader_ = false;
  int video_content_fit_ratio_ = 100;
  FillMode fill_mode_ = Custom;
  int orientation_ = 0;
  bool mirror_vertically_ = false;
  ovk::TxUidRecord id_;
  bool has_video_frame_ = false;
  bool auto_clip_ = true;

  // guards: dispatch_renderer_; held by the dispatch thread for a whole frame delivery, so the
  // renderer it points to cannot go away underneath (taken before window_mutex_, never after).
  std::mutex renderer_mutex_;
  QObject* dispatch_renderer_ = nullptr;
  bool renderer_dying_ = false;  // GUI thread: the bound renderer is being deleted

  // guards: window_ (the window render jobs go to) and parked_; written on the GUI thread when the
  // item changes window, read wherever a release is due.
  mutable std::mutex window_mutex_;
  QQuickWindow* window_ = nullptr;
  std::vector<ovk::TxRetiredSurface> parked_;

  // The size for messages of the dispatch thread, which must not read the item's geometry.
  std::atomic<int> msg_width_{0};
  std::atomic<int> msg_height_{0};
  // Figures per uid: the uid of the frame handed to the renderer last (the dispatch thread writes,
  // the GUI thread reads), whether it is not yet shown, whether any was handed over, and how many
  // frames the bound renderer's GL video object had drawn when last looked at (GUI thread).
  std::atomic<bool> undrawn_{false};
  std::atomic<long long> undrawn_uid_{0};
  std::atomic<int64_t> undrawn_timestamp_{0};
  std::atomic<bool> delivered_{false};
  const QtAV::OpenGLVideo* counted_glv_ = nullptr;  // identity only
  quint64 drawn_seen_ = 0;
  ovk::TxSurfaceReleaser<QmlOpenglItem, &QmlOpenglItem::scheduleRelease> releaser_{this};
};

namespace ovk {

// The QML item's whole preparation: its gates (a bound renderer object and a packet; the object
// must be a QtAV renderer), the transform step with the item class's mirror-message throttle, and
// the conversion. `width`/`height` are the item's size truncated toward zero.
enum class TxQmlFrameOutcome { Gated, NotDelivered, Delivered };
OVK_TEST_EXPORT TxQmlFrameOutcome prepareQmlItemFrame(const std::shared_ptr<TxVideoFramePacket>& packet, QObject* boundRenderer,
                                    TxLastSurfaceInterop& last, TxFrameTarget& target, int width, int height);

}  // namespace ovk
