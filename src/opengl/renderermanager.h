#pragma once
// The process-wide renderer manager: paces the repaint requests of every video item and widget to
// a frame-rate cap, and owns the QML context object that tells QML which video path is in use.
//
// Threads:
//   - Instance() creates the manager on first use; make that first call on the GUI thread, because
//     the manager must live where the items and widgets live (it forwards repaints there).
//   - Update(), Remove(), SetFps(), SetDelayUpdate(), onPaint() from any thread.
//   - start(), stop(), SetContextObject() on the GUI thread.
//   - update() of an item or widget only ever runs on that object's own thread: a request made on
//     another thread (a renderer calling back from the dispatch thread) is forwarded to it.
//   - The batch thread started by start() only posts doBatchUpdate() and sleeps.
//
// Lifetime of the objects handed in: a pointer passed to Update() must be valid during the call.
// Afterwards the manager keeps it only through a guard, so an object destroyed while its request
// waits is skipped; once Remove() returned, the object is not touched again.
//
// Pacing (when IsDelayUpdate()): periods of min_duration_ follow each other on a fixed schedule; in
// a period each item repaints at its first request, and a further request of the same item is
// parked. The first request after the period, a clock that went backwards, or a timer due at its
// end flushes the parked ones, so the last request of a burst is always painted. Widget
// requests are collected while the batch thread runs and painted once per period.
//
// Start-up (Initialize): once, on the thread that becomes the GUI thread, after the first Instance()
// and before the application object exists. It reads "render.ini" and ".gl.nogles" in the current
// directory, sets Qt's and ANGLE's environment, installs the hardware-surface interop, registers the
// native video item as "QmlOpenglItem" 1.0 of module "QmlOpenglItem" (render types other than 4) and
// sets `useOpenGL`. What it settles on holds for the life of the process.

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ovkglobal.h"

class QOperatingSystemVersion;
class QQmlContext;
class RendererManagerRelay;
class QQuickItem;
class QTimer;
class QWidget;

// The context object of the host's QML: its code reads `useOpenGL` directly.
class OVK_EXPORT GlobalObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool useOpenGL READ useOpenGL WRITE setUseOpenGL NOTIFY useOpenGLChanged)
 public:
  explicit GlobalObject(QObject* parent = nullptr);

  bool useOpenGL() const { return use_open_gl_; }
  // Emits useOpenGLChanged even when the value does not change: QML bindings set up after start-up
  // re-read it on every write.
  void setUseOpenGL(bool use_open_gl);

 signals:
  void useOpenGLChanged(bool use_open_gl);

 private:
  bool use_open_gl_ = true;
};

class OVK_EXPORT RendererManager : public QObject {
  Q_OBJECT
 public:
  // Cause of a repaint request, passed as a plain integer; the pacing treats all alike.
  enum UpdateType { UpdateFrame = 0, UpdateRenderer = 1, UpdateGeometry = 2, UpdateVisible = 3 };
  // How video is rendered. Any other value sets no backend beyond clearing the variables; the
  // fixed underlying type lets the type hold whatever value "render.ini" gives.
  enum RenderType : int { RenderAngle = 2, RenderD3D11 = 3, RenderOpenGL = 4 };
  // OpenGLDesktop forces desktop OpenGL for RenderOpenGL; any other value leaves it to ".gl.nogles".
  enum OpenGLType { OpenGLAuto = 0, OpenGLDesktop = 2 };

  static RendererManager& Instance();

  // `type` is in-out: it is replaced by the render type "render.ini" holds (4 when it holds none),
  // and by 4 when type 3 meets Windows 7 or older. Malformed settings are reported through Qt's
  // message logger and read as their defaults; a file that is not a regular file, cannot be read
  // or parsed is left untouched. A file that parsed gets the keys it lacks, and nothing else; never
  // through a link out of the current directory.
  void Initialize(RenderType& type, int glMajorVersion, OpenGLType glType);

  // False, with nothing changed, outside 2..30 frames per second.
  bool SetFps(int fps);
  int GetFps() const;
  bool IsDelayUpdate() const;
  void SetDelayUpdate(bool delay);
  bool isNogles() const { return nogles_; }
  bool isRunning() const { return running_.load(); }

  // Null objects are ignored. `type` is one of UpdateType.
  void Update(QQuickItem* item, int type);
  void Update(QWidget* widget, int type);
  // Drops every waiting request of the object.
  void Remove(QQuickItem* item);
  void Remove(QWidget* widget);

  // The widget batch thread. stop() returns once the thread has ended; widgets still waiting are
  // painted by one last batch on the manager's thread.
  void start();
  void stop();

  void onPaint();
  void SetContextObject(QQmlContext* context);

 public slots:
  // Paints the collected widgets; runs on the manager's thread (a call from elsewhere is posted there).
  void doBatchUpdate();

 private:
  RendererManager();
  ~RendererManager() override;
  RendererManager(const RendererManager&) = delete;
  RendererManager& operator=(const RendererManager&) = delete;

  void processBatchUpdate();
  void releaseUpdateThread();

  static int GetRenderType();
  static bool GetDelayUpdate();
  static void SetupRenderContext(RenderType type, int glMajorVersion);
  // Not called by the start-up: turns on the scene graph's debug layer, profiling and timing output.
  static void EnableRendererDebug(bool on);

  bool onManagerThread() const;
  template <typename T>
  void repaintFromAnyThread(T* target);
  void forwardLocked(QQuickItem* item);
  void forwardLocked(QWidget* widget);
  void flushItemsLocked(int64_t now);
  void repaintItemLocked(QQuickItem* item);
  void armFlushTimerLocked();
  void startFlushTimerLocked();
  void onFlushTimer();
  void postDrainLocked();
  void drainForwarded();

  const int min_fps_ = 2;
  const int max_fps_ = 30;
  const int default_fps_ = 24;
  std::atomic<int> fps_{default_fps_};
  std::atomic<bool> delay_update_{false};
  std::atomic<int64_t> last_update_time_{0};
  std::atomic<int64_t> last_paint_time_{0};
  std::atomic<int> min_duration_{1000 / default_fps_};
  GlobalObject* global_object_;  // owned; lives as long as the manager

  // guards: pending_items_, pending_widgets_, period_items_, forwarded_items_, forwarded_widgets_, flush_armed_,
  // drain_posted_, and the flush decision of the paced path together with last_update_time_.
  // Repaints of the lists run under it, so Remove() returning means the object is not touched.
  std::mutex mutex_;
  std::vector<QPointer<QQuickItem>> pending_items_;
  std::vector<QPointer<QWidget>> pending_widgets_;
  // Items repainted since the current period began (identity only, never dereferenced).
  std::vector<const QQuickItem*> period_items_;
  // Requests made off the manager's thread, waiting for drainForwarded() there.
  std::vector<QPointer<QQuickItem>> forwarded_items_;
  std::vector<QPointer<QWidget>> forwarded_widgets_;
  bool flush_armed_ = false;   // the flush timer is running or about to be started
  bool drain_posted_ = false;  // a drainForwarded() call is queued

  std::unique_ptr<std::thread> update_thread_;  // touched by start()/stop() on the GUI thread only
  std::atomic<bool> running_{false};
  bool nogles_ = false;
  QTimer* flush_timer_;           // child; manager's thread only
  RendererManagerRelay* relay_;   // child; receives the calls posted from other threads
};
