#pragma once
// The registry of render targets and the router of frame batches.
//
// Threads: registration and size queries from any thread (in practice the GUI thread);
// processVideoFrames() on the dispatch thread, where targets prepare their packets and
// videoSizeChanged is emitted; postProcessVideoFrames() on the manager's own thread, reached through
// a posted TxVideoItemProcessEvent. Lock order: the item list, then the sizes; nothing else nests.
// Targets must not call back into registration or size operations from their frame operations.
//
// Targets may be destroyed while registered: each leaves every manager of the process as it dies
// (TxVideoRenderProxyItem::withdrawFromManagers), also from inside a frame operation that runs on
// its manager's own thread.

#include <QEvent>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "ovkglobal.h"
#include "txvideoframedispatcher.h"
#include "txvideorenderproxyitem.h"

class QmlOpenglItem;
class TxVideoItemManager;
namespace ovk {
struct TxTargetList;
}

// The processor a manager hands to dispatchers. The manager is its only strong owner; it reaches
// the manager through a guarded pointer, and a manager being destroyed waits for a tick in progress
// before it goes (see detach()).
class OVK_TEST_EXPORT TxDefVideoFrameProcesser : public TxAbstractVideoFrameProcesser {
 public:
  explicit TxDefVideoFrameProcesser(TxVideoItemManager* manager);
  ~TxDefVideoFrameProcesser() override;
  void processVideoFrames(TxVideoFrameBatch frames) override;
  // Called by the manager's destructor: returns once no tick is inside the manager, and from then
  // on batches are dropped.
  void detach();

 private:
  std::mutex mutex_;  // guards: manager_ (held for a whole tick, so detach() waits for it)
  QPointer<TxVideoItemManager> manager_;
};

// Carries one batch from the dispatch thread to the manager's thread; destroying it releases the
// packets.
class OVK_TEST_EXPORT TxVideoItemProcessEvent : public QEvent {
 public:
  explicit TxVideoItemProcessEvent(TxVideoFrameBatch frames);
  ~TxVideoItemProcessEvent() override;
  // Registered once, when the library is loaded.
  static QEvent::Type eventType();
  TxVideoFrameBatch frames;
};

class OVK_EXPORT TxVideoItemManager : public QObject {
  Q_OBJECT
 public:
  explicit TxVideoItemManager(QObject* parent = nullptr);
  ~TxVideoItemManager() override;

  Q_INVOKABLE void addItem(QmlOpenglItem* item);
  Q_INVOKABLE void addItems(const QList<QmlOpenglItem*>& items);
  Q_INVOKABLE void removeItem(QmlOpenglItem* item);
  Q_INVOKABLE void clear();
  Q_INVOKABLE int shareScreenVideoWidth() const;
  Q_INVOKABLE int shareScreenVideoHeight() const;
  Q_INVOKABLE QVariantMap getVideoSize(const QString& uid);
  Q_INVOKABLE void resetAllVideoSize();
  Q_INVOKABLE void resetVideoSize(const QString& uid);

  void addRenderItem(TxVideoRenderProxyItem* item);
  void addRenderItems(const QList<TxVideoRenderProxyItem*>& items);
  void removeRenderItem(TxVideoRenderProxyItem* item);
  // Installs the default processor; the manager keeps no reference to the dispatcher.
  void setVideoFrameDispatcher(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher);
  std::pair<int, int> getVideoSize(long long uid);
  void resetShareScreenVideoSize();

  // The interface of a target from its QObject, by the interface's name; null for other objects.
  static TxVideoRenderProxyItem* renderProxyOf(QObject* object);

 signals:
  void shareScreenVideoSizeChanged(int w, int h);
  void videoSizeChanged(QString uid, int w, int h);

 protected:
  friend class TxDefVideoFrameProcesser;
  void processVideoFrames(TxVideoFrameBatch frames);  // dispatch thread
  void postProcessVideoFrames(TxVideoFrameBatch frames);  // manager's thread
  bool event(QEvent* e) override;

 private:
  void setShareScreenVideoSize(int w, int h);
  void addTargetLocked(TxVideoRenderProxyItem* target, const void* logged, bool renderItemMessage);
  void removeTarget(TxVideoRenderProxyItem* target);
  // A target being destroyed: out of every manager of the process.
  friend class TxVideoRenderProxyItem;
  static void forgetEverywhere(TxVideoRenderProxyItem* target);

  // The registered targets and their lock (the item-list lock). Shared with targets that are being
  // destroyed, which may still hold it for a moment when the manager goes.
  std::shared_ptr<ovk::TxTargetList> targets_;
  std::shared_ptr<TxDefVideoFrameProcesser> defaultProcesser_;
  std::atomic<int> shareScreenWidth_{0};
  std::atomic<int> shareScreenHeight_{0};
  std::map<long long, std::pair<int, int>> videoSizes_;
  std::mutex sizesMutex_;  // guards: videoSizes_; taken after the item-list lock when both are held
  std::atomic<uint64_t> postedBatches_{0};  // batches posted to this thread since construction
};
