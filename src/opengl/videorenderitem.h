#pragma once
// VideoRenderItem: a Qt Quick item that shows one video stream, drawn by the library's own native
// renderer inside the scene graph. QML hands it frames by token (deliverFrame); the item keeps the
// latest frame and asks the renderer manager for a repaint.
//
// FrameTokenTable: the process-wide table from which deliverFrame takes frames. Producers put a
// frame and its context and pass the token to QML; each token is taken at most once.
//
// Threads: the item lives on the GUI thread (deliverFrame, properties, geometry and visibility
// changes, destruction); updatePaintNode runs on the render thread while the GUI thread is blocked.
// The token table may be used from any thread.

#include <QOpenGLDebugMessage>
#include <QQuickItem>

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ovkglobal.h"

class PmrVideoFrameContext;
class QQuickWindow;
class TxVideoImageBuffer;

class OVK_EXPORT FrameTokenTable {
 public:
  // Entries nobody takes are bounded: when a put would exceed the capacity, the oldest untaken
  // entry is dropped (its frame released), so a producer whose tokens never reach QML cannot pile
  // frames up.
  static constexpr size_t kDefaultCapacity = 64;

  explicit FrameTokenTable(size_t capacity = kDefaultCapacity);
  FrameTokenTable(const FrameTokenTable&) = delete;
  FrameTokenTable& operator=(const FrameTokenTable&) = delete;

  // The process-wide table.
  static FrameTokenTable& instance();

  // A frame put without the uid of its stream: the item that shows it counts nothing for it.
  static constexpr long long kNoUid = LLONG_MIN;

  // Stores the pair under a fresh token (positive, never one that is still in the table) and
  // returns it. Null frames are stored too; deliverFrame then shows nothing new. `uid`: the stream
  // the frame belongs to, for the per-uid figures (TxVideoStatistics) of the item that draws it.
  int put(std::shared_ptr<TxVideoImageBuffer> frame, std::shared_ptr<PmrVideoFrameContext> context,
          long long uid = kNoUid);
  // Takes the entry out; false (outputs untouched) when the token is not in the table.
  bool take(int token, std::shared_ptr<TxVideoImageBuffer>& frame,
            std::shared_ptr<PmrVideoFrameContext>& context, long long* uid = nullptr);
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::shared_ptr<TxVideoImageBuffer> frame;
    std::shared_ptr<PmrVideoFrameContext> context;
    uint64_t sequence;
    long long uid;
  };
  const size_t capacity_;
  // A standard mutex rather than QMutex: the thread sanitizer sees its ordering.
  mutable std::mutex mutex_;  // guards: entries_, nextToken_, nextSequence_
  std::map<int, Entry> entries_;
  int nextToken_ = 1;
  uint64_t nextSequence_ = 0;
};

class OVK_EXPORT VideoRenderItem : public QQuickItem {
  Q_OBJECT
  Q_CLASSINFO("QML.Element", "auto")
  Q_PROPERTY(bool keepAspectRatio READ keepAspectRatio WRITE setKeepAspectRatio NOTIFY
                 sigKeepAspectRatioChanged)
  Q_PROPERTY(double dpi READ dpi NOTIFY ChangeDPI)
  Q_PROPERTY(bool supportHW READ supportHW CONSTANT)

 public:
  explicit VideoRenderItem(QQuickItem* parent = nullptr);
  ~VideoRenderItem() override;

  bool keepAspectRatio() const { return true; }
  void setKeepAspectRatio(bool) {}
  double dpi() const { return 0.0; }
  bool supportHW() const { return true; }

  // Takes the frame of the token; -1 when the token is not in the table, else 0. The width and
  // height arguments are not used.
  Q_INVOKABLE int deliverFrame(int rotation, bool mirrored, int frametoken, int width, int height);
  Q_INVOKABLE void clearScreen() {}
  Q_INVOKABLE void predestroy() {}
  Q_INVOKABLE void refreshFrame() {}
  Q_INVOKABLE void bindHWRenderer(QObject* m) {}
  Q_INVOKABLE int deliverFrameHW(int rotation, bool mirrored, int frametoken);

  int deliveredFrameCount() const { return deliveredFrames_; }
  int updatePaintNodeCount() const { return updatePaintNodeCalls_.load(); }

 signals:
  void sigKeepAspectRatioChanged(bool f);
  void ChangeDPI(double dpi);

 protected:
  void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;

 private slots:
  void onLoggedMessage(QOpenGLDebugMessage debugMessage) {}
  void onWindowChanged(QQuickWindow* win);
  void onVisibleChanged();
  void onBeforeSynchronizing() {}
  void onSceneGraphInvalidated() {}

 private:
  // guards: rotation_, mirrored_, frame_, undrawn_, undrawnUid_. Written on the GUI thread, read in updatePaintNode on the
  // render thread while the GUI thread waits inside Qt; the lock states that hand-over for race
  // detectors, which cannot see into an uninstrumented Qt, and is never contended.
  mutable std::mutex frameMutex_;
  int rotation_ = 0;
  bool mirrored_ = false;
  std::shared_ptr<TxVideoImageBuffer> frame_;
  // A delivered frame of a known uid that no synchronisation has handed to the node yet, and its uid
  // (also guarded by frameMutex_).
  bool undrawn_ = false;
  long long undrawnUid_ = 0;
  int64_t undrawnTimestamp_ = 0;
  int deliveredFrames_ = 0;
  std::atomic<int> updatePaintNodeCalls_{0};  // written on the render thread, read by tests
};
