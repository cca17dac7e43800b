#pragma once
// A QWidget that shows the video of one uid: a QtAV OpenGL widget renderer and a render target of
// the video item manager. The manager prepares each packet on the dispatch thread
// (preProcessVideoFrame) and applies rotation, mirroring and the perspective warp on the GUI
// thread (postProcessVideoFrame); QtAV draws when the widget paints.
//
// The widget also owns the GL-side release of the hardware surfaces it showed: retired surfaces
// wait in a process-wide registry that any widget drains right before its window composes, or
// when its context is about to be destroyed, with the context current.
//
// Threads: uid() and uidString() from any thread (id lock); preProcessVideoFrame() on the dispatch
// thread; everything else on the GUI thread, except handleContextToBeDestroyed(), which runs in the
// thread destroying the context.

#include <QPointer>

#include <QtAVWidgets/OpenGLWidgetRenderer.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ovkglobal.h"
#include "qtavsurfaceinteropproxy.h"
#include "txvideoframepreparation.h"
#include "txvideorenderproxyitem.h"

class QOpenGLContext;

class OVK_EXPORT TxVideoRenderWidget : public QtAV::OpenGLWidgetRenderer, public TxVideoRenderProxyItem {
  Q_OBJECT
  Q_INTERFACES(TxVideoRenderProxyItem)
  Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  Q_PROPERTY(int videoContentFitRatio READ videoContentFitRatio WRITE setVideoContentFitRatio NOTIFY
                 videoContentFitRatioChanged)
  Q_PROPERTY(bool mirrorVertically READ mirrorVertically WRITE setMirrorVertically NOTIFY mirrorVerticallyChanged)
  Q_PROPERTY(bool hasVideoFrame READ hasVideoFrame NOTIFY hasVideoFrameChanged)
  Q_PROPERTY(bool autoClip READ autoClip WRITE setAutoClip NOTIFY autoClipChanged)
  Q_PROPERTY(qint64 uid READ uid WRITE setUid NOTIFY uidChanged)
  Q_PROPERTY(QString uidString READ uidString WRITE setUidString NOTIFY uidChanged)
 public:
  // A fixed underlying type, so values beyond Custom (stored and signalled as they come) are defined.
  enum FillMode : int { Stretch = 0, PreserveAspectFit = 1, PreserveAspectCrop = 2, Custom = 3 };
  Q_ENUM(FillMode)

  explicit TxVideoRenderWidget(QWidget* parent = nullptr);
  ~TxVideoRenderWidget() override;

  FillMode fillMode() const { return fill_mode_; }
  void setFillMode(FillMode mode);
  int videoContentFitRatio() const { return video_content_fit_ratio_; }
  void setVideoContentFitRatio(int ratio);
  bool mirrorVertically() const { return mirror_vertically_; }
  void setMirrorVertically(bool mirror);
  bool hasVideoFrame() const { return has_video_frame_; }
  bool autoClip() const { return auto_clip_; }
  void setAutoClip(bool on);
  void setUid(qint64 uid);
  // Empty text and the current text are ignored; text that is not a number binds uid 0.
  void setUidString(const QString& uid);
  void forceResizeGL();

  qint64 uid() override;
  QString uidString() override;
  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override;
  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override;

  // Retired surfaces of all widgets waiting for a drain (for hosts and tests).
  static size_t pendingCleanupJobCount();

 signals:
  void fillModeChanged();
  void videoContentFitRatioChanged();
  void mirrorVerticallyChanged();
  void uidChanged();
  void hasVideoFrameChanged();
  void autoClipChanged();

 public slots:
  // Shows only the background until the next frame.
  void clearScreen();
  // Stops delivery, removes the user shader and queues the last surface with the closing mark.
  void predestroy();
  // predestroy(), then delivery starts again.
  void resetResource();

 private slots:
  void handleContextToBeDestroyed();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

 private:
  void setHasVideoFrame(bool has);
  void onAboutToCompose();
  static void releaseVideoSurfaceInterop();
  static void appendCleanupJob(const TxEngineSurfaceInteropPtr& surface, TxVideoRenderWidget* owner, bool closing);
  // Retired surfaces of this widget go into the registry, drained on the GL thread before composition.
  void queueRelease(const TxEngineSurfaceInteropPtr& surface, bool closing) { appendCleanupJob(surface, this, closing); }

  TxLastSurfaceInterop last_surface_;  // has its own lock
  bool self_shader_ = false;
  int video_content_fit_ratio_ = 100;
  FillMode fill_mode_ = Custom;
  bool mirror_vertically_ = false;
  ovk::TxUidRecord id_;
  bool has_video_frame_ = false;
  bool auto_clip_ = true;
  QPointer<QOpenGLContext> bound_context_;
  bool context_handler_connected_ = false;
  std::atomic<bool> predestroyed_{false};
  // guards: the step from the pre-destroyed gate to the adoption of a frame's surface (dispatch
  // thread) against predestroy() (GUI thread); the registry and last-surface locks nest inside.
  std::mutex delivery_mutex_;
  std::atomic<bool> gl_initialized_{false};
  int device_pixel_ratio_ = 1;
  std::atomic<bool> shown_{false};
  // The size for messages of the dispatch thread, which must not read the widget's geometry.
  std::atomic<int> shown_width_{0};
  std::atomic<int> shown_height_{0};
  // A frame reached the renderer and no paint drew it yet (figures per uid).
  std::atomic<bool> undrawn_{false};
  std::atomic<long long> undrawn_uid_{0};
  std::atomic<int64_t> undrawn_timestamp_{0};
  ovk::TxSurfaceReleaser<TxVideoRenderWidget, &TxVideoRenderWidget::queueRelease> releaser_{this};
  // The renderer base's repaint callback. A frame handed over by preProcessVideoFrame is repainted
  // by postProcessVideoFrame of the same tick, on the GUI thread, together with every other target
  // of that tick: one composition of the window per tick. Any other request off the GUI thread is
  // queued to it, one on the GUI thread repaints at once.
  class RepaintCallback : public QtAV::VideoRendererUpdate {
   public:
    explicit RepaintCallback(TxVideoRenderWidget* owner) : owner_(owner) {}
    void Update(QtAV::VideoRenderer* renderer) override;

   private:
    TxVideoRenderWidget* owner_;
  };
  RepaintCallback repaint_callback_{this};
  // A frame of the dispatch thread waits for postProcessVideoFrame's repaint.
  std::atomic<bool> repaint_wanted_{false};

  static std::mutex g_mtxHwResCleanupJobs;  // guards: g_vecHwResCleanupJobs (size test, append, drain)
  static std::vector<std::unique_ptr<TxResourceCleanupJob>> g_vecHwResCleanupJobs;
};
