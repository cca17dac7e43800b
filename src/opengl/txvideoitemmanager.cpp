#include "txvideoitemmanager.h"

#include <QCoreApplication>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"
#include "threadcheck.h"

#include "qmlopenglitem.h"
#include "qmlopenglitem_p.h"

namespace {

// The id is reserved for this event alone, so event() can cast on the type without a further
// check.
const QEvent::Type g_processEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Spacing of the per-target dispatch lines: set at the first tick, renewed by every tick that was
// due, whether or not the level let the lines through.
std::atomic<uint64_t> g_dispatchLogClock{0};
// Without this start value the clock would stand at 0 and the very first tick would already count
// as due.
std::once_flag g_dispatchLogClockStarted;

}  // namespace

namespace ovk {

// What a manager remembers of the uids it was fed, for the warning about frames that no target
// shows. A uid a target of the manager was ever bound to is never reported: a participant taken off
// the screen, whose frames still come, is the host's choice. A uid never bound is reported once,
// after a grace period (frames that come before the layout is built are normal).
struct TxFeedRecords {
  enum class State { Bound, Unbound, Reported };
  struct Uid {
    State state;
    int64_t firstUnboundMs;  // when its frames were first seen with no target (Unbound only)
  };
  std::unordered_map<long long, Uid> uids;
  // One warning line per period for all uids that became due, however many (the first at once).
  bool reported = false;
  int64_t lastReportMs = 0;
  std::vector<long long> matched;  // scratch of one tick: the uids a target was given

  void bind(long long uid) { uids[uid] = Uid{State::Bound, 0}; }
};

struct TxTargetList {
  std::mutex mutex;  // the item-list lock; guards: items, feeds; held while targets are called
  // Registration order, no duplicates, not owned. A target destroyed while this thread calls
  // targets is only nulled (the list is walked); the null entries go when the walk ends.
  QList<TxVideoRenderProxyItem*> items;
  TxFeedRecords feeds;
};

}  // namespace ovk

namespace {

using ovk::TxTargetList;

// The target lists of every manager of the process, for targets that leave them all as they die.
// Only copied under its lock, never held while a list's lock is taken: a target destroyed from
// inside a frame operation holds its manager's list lock already.
std::mutex g_listsMutex;  // guards: g_lists
std::vector<std::weak_ptr<TxTargetList>> g_lists;

// A uid fed this long with no target bound to it is reported.
constexpr int64_t kUnboundGraceMs = 3000;

// Under the item-list lock, after a tick's targets: records which uids of the batch a target was
// given; returns the uids now due for the warning about frames no target shows.
std::vector<long long> noteFedUids(ovk::TxFeedRecords& feeds, const TxVideoFrameBatch& frames, int64_t now) {
  using State = ovk::TxFeedRecords::State;
  std::sort(feeds.matched.begin(), feeds.matched.end());
  // Uids that become due while a line is not yet due again wait for the next one.
  const bool reportDue =
      !feeds.reported || static_cast<uint64_t>(now - feeds.lastReportMs) >= ovk::kFrameDiagnosticsPeriodMs;
  std::vector<long long> due;
  for (const auto& entry : frames) {
    if (!entry.second) continue;
    const long long uid = entry.first;
    if (std::binary_search(feeds.matched.begin(), feeds.matched.end(), uid)) {
      feeds.bind(uid);
      continue;
    }
    const auto known = feeds.uids.try_emplace(uid, ovk::TxFeedRecords::Uid{State::Unbound, now});
    ovk::TxFeedRecords::Uid& record = known.first->second;
    if (known.second || record.state != State::Unbound) continue;
    if (now < record.firstUnboundMs) record.firstUnboundMs = now;  // the clock went back: wait again
    if (!reportDue || now - record.firstUnboundMs < kUnboundGraceMs) continue;
    record.state = State::Reported;
    due.push_back(uid);
  }
  if (!due.empty()) {
    feeds.reported = true;
    feeds.lastReportMs = now;
  }
  return due;
}

void warnOfUnboundUids(const std::vector<long long>& uids, const TxVideoItemManager* manager) {
  // A QML item bound to the uid, but never added to a manager, is the likelier mistake: say that.
  const std::vector<long long> rest = ovk::warnOfQmlItemsNeverAdded(uids);
  if (rest.empty()) return;
  std::vector<std::string> named;
  for (long long uid : rest) named.push_back(std::to_string(uid));
  const bool one = rest.size() == 1;
  LOGFMTW("<VideoDispatcher> <VideoItemMgr> frames of %s %s arrive, but no render target shows %s: register "
          "%s with addRenderItem (addItem for a QML item) and bind it to the uid (setUid or setUidString) - "
          "this: %p",
          one ? "uid" : "uids", ovk::listForWarning(named).c_str(), one ? "it" : "them",
          one ? "one" : "one for each", static_cast<const void*>(manager));
}

// The list this thread holds locked while it calls targets (a target destroyed from inside one of
// its frame operations finds the list locked by its own thread).
thread_local const TxTargetList* t_callingTargetsOf = nullptr;

class CallingTargets {
 public:
  explicit CallingTargets(const TxTargetList* list) : previous_(t_callingTargetsOf) { t_callingTargetsOf = list; }
  ~CallingTargets() { t_callingTargetsOf = previous_; }
  CallingTargets(const CallingTargets&) = delete;
  CallingTargets& operator=(const CallingTargets&) = delete;

 private:
  const TxTargetList* previous_;
};

}  // namespace

// --- TxVideoRenderProxyItem ---

TxVideoRenderProxyItem::~TxVideoRenderProxyItem() { withdrawFromManagers(); }

void TxVideoRenderProxyItem::withdrawFromManagers() { TxVideoItemManager::forgetEverywhere(this); }

// --- TxDefVideoFrameProcesser ---

TxDefVideoFrameProcesser::TxDefVideoFrameProcesser(TxVideoItemManager* manager) : manager_(manager) {}

TxDefVideoFrameProcesser::~TxDefVideoFrameProcesser() = default;

void TxDefVideoFrameProcesser::processVideoFrames(TxVideoFrameBatch frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After detach() the pointer is null, and the batch is simply destroyed when this call returns.
  if (TxVideoItemManager* manager = manager_.data()) manager->processVideoFrames(std::move(frames));
}

void TxDefVideoFrameProcesser::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  manager_.clear();
}

// --- TxVideoItemProcessEvent ---

TxVideoItemProcessEvent::TxVideoItemProcessEvent(TxVideoFrameBatch f)
    : QEvent(g_processEventType), frames(std::move(f)) {}

TxVideoItemProcessEvent::~TxVideoItemProcessEvent() = default;

QEvent::Type TxVideoItemProcessEvent::eventType() { return g_processEventType; }

// --- TxVideoItemManager ---

TxVideoItemManager::TxVideoItemManager(QObject* parent)
    : QObject(parent),
      targets_(std::make_shared<TxTargetList>()),
      defaultProcesser_(std::make_shared<TxDefVideoFrameProcesser>(this)) {
  std::lock_guard<std::mutex> lock(g_listsMutex);
  g_lists.push_back(targets_);
}

TxVideoItemManager::~TxVideoItemManager() {
  {
    std::lock_guard<std::mutex> lock(g_listsMutex);
    g_lists.erase(std::remove_if(g_lists.begin(), g_lists.end(),
                                 [this](const std::weak_ptr<TxTargetList>& l) {
                                   const std::shared_ptr<TxTargetList> list = l.lock();
                                   return !list || list == targets_;
                                 }),
                  g_lists.end());
  }
  // A dispatcher still running would otherwise be inside processVideoFrames while this dies.
  defaultProcesser_->detach();
  defaultProcesser_.reset();
}

// qt_metacast returns a void pointer already adjusted to the interface sub-object, which is why a
// static_cast is enough. An object that does not know the name yields null.
TxVideoRenderProxyItem* TxVideoItemManager::renderProxyOf(QObject* object) {
  return object ? static_cast<TxVideoRenderProxyItem*>(object->qt_metacast("TxVideoRenderProxyItem"))
                : nullptr;
}

void TxVideoItemManager::addTargetLocked(TxVideoRenderProxyItem* target, const void* logged,
                                         bool renderItemMessage) {
  if (!target || targets_->items.contains(target)) return;
  if (renderItemMessage) {
    LOGFMTD("<VideoDispatcher> <VideoItemMgr> add video renderItem: %p, uid: %lld", logged,
            static_cast<long long>(target->uid()));
  } else {
    LOGFMTD("<VideoDispatcher> <VideoItemMgr> add video item: %p", logged);
  }
  targets_->items.append(target);
  targets_->feeds.bind(static_cast<long long>(target->uid()));
  ovk::noteQmlItemAdded(target);
}

void TxVideoItemManager::addItem(QmlOpenglItem* item) {
  if (!item) return;
  std::lock_guard<std::mutex> lock(targets_->mutex);
  addTargetLocked(item, item, false);
}

void TxVideoItemManager::addItems(const QList<QmlOpenglItem*>& items) {
  LOGFMTD("<VideoDispatcher> <VideoItemMgr> add video items count: %d", items.size());
  std::lock_guard<std::mutex> lock(targets_->mutex);
  for (QmlOpenglItem* item : items) {
    if (item) addTargetLocked(item, item, false);
  }
}

void TxVideoItemManager::removeItem(QmlOpenglItem* item) {
  LOGFMTD("<VideoDispatcher> <VideoItemMgr> remove video item: %p", static_cast<void*>(item));
  if (item) removeTarget(item);
}

void TxVideoItemManager::addRenderItem(TxVideoRenderProxyItem* item) {
  if (!item) return;
  std::lock_guard<std::mutex> lock(targets_->mutex);
  addTargetLocked(item, item, true);
}

void TxVideoItemManager::addRenderItems(const QList<TxVideoRenderProxyItem*>& items) {
  LOGFMTD("<VideoDispatcher> <VideoItemMgr> add video renderItems count: %d", items.size());
  std::lock_guard<std::mutex> lock(targets_->mutex);
  for (TxVideoRenderProxyItem* item : items) addTargetLocked(item, item, true);
}

void TxVideoItemManager::removeRenderItem(TxVideoRenderProxyItem* item) {
  if (!item) return;
  LOGFMTD("<VideoDispatcher> <VideoItemMgr> remove video renderItem: %p, uid: %lld",
          static_cast<void*>(item), static_cast<long long>(item->uid()));
  removeTarget(item);
}

void TxVideoItemManager::removeTarget(TxVideoRenderProxyItem* target) {
  if (!target) return;
  std::lock_guard<std::mutex> lock(targets_->mutex);
  targets_->items.removeAll(target);
}

void TxVideoItemManager::forgetEverywhere(TxVideoRenderProxyItem* target) {
  std::vector<std::shared_ptr<TxTargetList>> lists;
  {
    std::lock_guard<std::mutex> lock(g_listsMutex);
    for (const std::weak_ptr<TxTargetList>& l : g_lists) {
      if (std::shared_ptr<TxTargetList> list = l.lock()) lists.push_back(std::move(list));
    }
  }
  for (const std::shared_ptr<TxTargetList>& list : lists) {
    bool found = false;
    if (t_callingTargetsOf == list.get()) {
      // This thread is walking the list right now, with its lock held.
      for (auto& entry : list->items) {
        if (entry != target) continue;
        entry = nullptr;
        found = true;
      }
    } else {
      std::lock_guard<std::mutex> lock(list->mutex);
      found = list->items.removeAll(target) > 0;
    }
    if (found) {
      LOGFMTD("<VideoDispatcher> <VideoItemMgr> remove destroyed video renderItem: %p", static_cast<void*>(target));
    }
  }
}

void TxVideoItemManager::clear() {
  LOGFMTD("<VideoDispatcher> <VideoItemMgr> clear video item:");
  std::lock_guard<std::mutex> lock(targets_->mutex);
  targets_->items.clear();
}

void TxVideoItemManager::setVideoFrameDispatcher(
    const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher) {
  // Several dispatchers may be given the same processer; its mutex then makes their ticks take
  // turns.
  if (dispatcher) dispatcher->setProcesser(defaultProcesser_);
}

// An unknown uid gives 0x0, which looks the same as a recorded size of 0x0.
std::pair<int, int> TxVideoItemManager::getVideoSize(long long uid) {
  std::lock_guard<std::mutex> lock(sizesMutex_);
  const auto it = videoSizes_.find(uid);
  return it == videoSizes_.end() ? std::pair<int, int>(0, 0) : it->second;
}

// Text that is not a decimal number converts to 0, so it asks for the size of uid 0.
QVariantMap TxVideoItemManager::getVideoSize(const QString& uid) {
  const std::pair<int, int> size = getVideoSize(uid.toLongLong(nullptr, 10));
  QVariantMap map;
  map.insert(QStringLiteral("width"), size.first);
  map.insert(QStringLiteral("height"), size.second);
  return map;
}

// Emits nothing itself, but the next frame counts as new: after 640x360 is erased, another 640x360
// frame emits videoSizeChanged again.
void TxVideoItemManager::resetVideoSize(const QString& uid) {
  std::lock_guard<std::mutex> lock(sizesMutex_);
  videoSizes_.erase(uid.toLongLong(nullptr, 10));
}

void TxVideoItemManager::resetAllVideoSize() {
  std::lock_guard<std::mutex> lock(sizesMutex_);
  videoSizes_.clear();
}

int TxVideoItemManager::shareScreenVideoWidth() const { return shareScreenWidth_.load(); }
int TxVideoItemManager::shareScreenVideoHeight() const { return shareScreenHeight_.load(); }

void TxVideoItemManager::setShareScreenVideoSize(int w, int h) {
  if (shareScreenWidth_.load() == w && shareScreenHeight_.load() == h) return;
  shareScreenWidth_.store(w);
  shareScreenHeight_.store(h);
  emit shareScreenVideoSizeChanged(w, h);
}

// The signal follows only if there was a size to clear, so a second reset in a row is silent.
void TxVideoItemManager::resetShareScreenVideoSize() {
  LOGFMTI("<VideoDispatcher> <VideoItemMgr> reset shareScreenVideo size to 0x0");
  if (shareScreenWidth_.load() == 0 && shareScreenHeight_.load() == 0) return;
  shareScreenWidth_.store(0);
  shareScreenHeight_.store(0);
  emit shareScreenVideoSizeChanged(0, 0);
}

void TxVideoItemManager::processVideoFrames(TxVideoFrameBatch frames) {
  OVK_DCHECK_OFF_THREAD_OF(this);
  std::call_once(g_dispatchLogClockStarted, [] {
    g_dispatchLogClock.store(static_cast<uint64_t>(ovk::diagnosticsNowMs()));
  });
  const uint64_t now = static_cast<uint64_t>(ovk::diagnosticsNowMs());
  bool matched = false;
  bool logged = false;
  std::vector<long long> unbound;  // uids to report: fed a while, never bound to a target here
  {
    std::lock_guard<std::mutex> itemsLock(targets_->mutex);
    CallingTargets calling(targets_.get());
    targets_->feeds.matched.clear();
    for (int i = 0; i < targets_->items.size(); ++i) {
      TxVideoRenderProxyItem* target = targets_->items.at(i);
      if (!target) continue;
      const auto found = frames.find(static_cast<long long>(target->uid()));
      if (found == frames.end() || !found->second) continue;
      matched = true;
      const long long uid = found->first;
      targets_->feeds.matched.push_back(uid);
      const std::shared_ptr<TxVideoFramePacket>& packet = found->second;
      target->preProcessVideoFrame(packet);

      if (targets_->items.at(i) && now - g_dispatchLogClock.load() >= ovk::kFrameDiagnosticsPeriodMs) {
        logged = true;
        LOGFMTD("<VideoDispatcher> <VideoItemMgr> dispatch videoFrame to renderItem(%p), uid:%lld",
                static_cast<void*>(target), static_cast<long long>(target->uid()));
      }

      if (!packet->buffer) continue;
      const TxVideoSize size = packet->buffer->size();
      bool changed = false;
      {
        std::lock_guard<std::mutex> sizesLock(sizesMutex_);
        const auto known = videoSizes_.find(uid);
        if (known == videoSizes_.end()) {
          videoSizes_.emplace(uid, std::make_pair(size.width, size.height));
          if (size.width != 0 && size.height != 0)
            LOGFMTD("<VideoDispatcher> <VideoItemMgr> member video size(set): %lld, %dx%d", uid,
                    size.width, size.height);
          changed = true;
        } else if (known->second != std::make_pair(size.width, size.height)) {
          known->second = std::make_pair(size.width, size.height);
          if (size.width != 0 && size.height != 0)
            LOGFMTD("<VideoDispatcher> <VideoItemMgr> member video size(update): %lld, %dx%d", uid,
                    size.width, size.height);
          changed = true;
        }
      }
      // Emitted with the item list still locked (so changes of one uid arrive in order) but not
      // the sizes, so a directly connected receiver may ask for sizes.
      if (changed) emit videoSizeChanged(QString::number(uid, 10), size.width, size.height);
      // The buffer stays until every target of the tick has been prepared: a second target of
      // the same uid (a speaker view beside a thumbnail) needs it as much as the first.
    }
    targets_->items.removeAll(nullptr);
    if (logged) g_dispatchLogClock.store(now);
    unbound = noteFedUids(targets_->feeds, frames, static_cast<int64_t>(now));
    // The engine's buffers never wait for the GUI thread.
    for (auto& entry : frames) {
      if (entry.second) entry.second->buffer.reset();
    }
  }
  if (matched) {
    auto* event = new TxVideoItemProcessEvent(std::move(frames));
    postedBatches_.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(this, event, Qt::NormalEventPriority);
  }
  if (!unbound.empty()) warnOfUnboundUids(unbound, this);
}

void TxVideoItemManager::postProcessVideoFrames(TxVideoFrameBatch frames) {
  OVK_DCHECK_ON_THREAD_OF(this);
  std::lock_guard<std::mutex> lock(targets_->mutex);
  CallingTargets calling(targets_.get());
  // By index: a target may be destroyed from inside its own frame operation (a host's slot deleting
  // a tile), which nulls its entry.
  for (int i = 0; i < targets_->items.size(); ++i) {
    TxVideoRenderProxyItem* target = targets_->items.at(i);
    if (!target) continue;
    const auto found = frames.find(static_cast<long long>(target->uid()));
    if (found != frames.end() && found->second) target->postProcessVideoFrame(found->second);
  }
  targets_->items.removeAll(nullptr);
}

bool TxVideoItemManager::event(QEvent* e) {
  // Posting already orders the batch before its delivery, but inside Qt's own (unannotated) locks;
  // pairing with the release before postEvent makes that order visible to race detectors too.
  postedBatches_.load(std::memory_order_acquire);
  if (e->type() == g_processEventType) {
    // Moving the batch out lets the packets go once the targets are done, not when Qt deletes the
    // event.
    TxVideoFrameBatch frames = std::move(static_cast<TxVideoItemProcessEvent*>(e)->frames);
    postProcessVideoFrames(std::move(frames));
    return true;
  }
  return QObject::event(e);
}
