#include "renderermanager.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <orkabasekits/bxfunctions.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "logging.h"

namespace {

constexpr size_t kListCapacity = 32;
// Beyond this many parked entries a duplicate is refused instead of appended.
constexpr size_t kDuplicateCheckFrom = 24;

std::atomic<ovk::testseam::PacingClock> g_pacingClock{nullptr};
std::atomic<ovk::testseam::RepaintProbe> g_repaintProbe{nullptr};

int64_t pacingNowMs() {
  const auto clock = g_pacingClock.load(std::memory_order_acquire);
  return clock ? clock() : ostrel::wallMs();
}

// Spacing since the last flush; the narrowing to 32 bits is deliberate (a huge gap still flushes,
// a clock that went backwards gives a negative value and flushes too).
int elapsedSince(int64_t now, int64_t last) { return static_cast<int>(static_cast<uint32_t>(now - last)); }

template <typename T>
bool livesHere(const T* target) {
  return target->thread() == QThread::currentThread();
}

// `target` lives in the calling thread.
template <typename T>
void repaintHere(T* target) {
  if (const auto probe = g_repaintProbe.load(std::memory_order_acquire)) probe(target);
  target->update();
}

// On the manager's thread, for an object that is alive. Objects of other threads are handed to their
// own thread; the guard skips one destroyed before the call arrives.
template <typename T>
void repaintOnOwnThread(T* target) {
  if (livesHere(target)) {
    repaintHere(target);
    return;
  }
  QPointer<T> guard(target);
  QMetaObject::invokeMethod(
      target, [guard] {
        if (guard) repaintHere(guard.data());
      },
      Qt::QueuedConnection);
}

template <typename T>
void repaintAll(std::vector<QPointer<T>>& list) {
  for (const QPointer<T>& entry : list) {
    if (entry) repaintOnOwnThread(entry.data());
  }
  list.clear();
}

template <typename T>
void eraseAll(std::vector<QPointer<T>>& list, const T* target) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [target](const QPointer<T>& entry) { return entry.data() == target; }),
             list.end());
}

template <typename T>
bool containsEntry(const std::vector<QPointer<T>>& list, const T* target) {
  return std::any_of(list.begin(), list.end(),
                     [target](const QPointer<T>& entry) { return entry.data() == target; });
}

}  // namespace

// Receives what other threads post to the manager. Posted by slot name, so the whole queued call is
// made and freed inside Qt.
class RendererManagerRelay : public QObject {
  Q_OBJECT
 public:
  RendererManagerRelay(std::function<void()> drain, std::function<void()> arm, QObject* parent)
      : QObject(parent), drain_(std::move(drain)), arm_(std::move(arm)) {}

 public slots:
  void drain() { drain_(); }
  void armFlushTimer() { arm_(); }

 private:
  const std::function<void()> drain_;
  const std::function<void()> arm_;
};

namespace ovk {
namespace testseam {
void setPacingClock(PacingClock clock) { g_pacingClock.store(clock, std::memory_order_release); }
void setRepaintProbe(RepaintProbe probe) { g_repaintProbe.store(probe, std::memory_order_release); }
}  // namespace testseam
}  // namespace ovk

GlobalObject::GlobalObject(QObject* parent) : QObject(parent) {}

void GlobalObject::setUseOpenGL(bool use_open_gl) {
  use_open_gl_ = use_open_gl;
  emit useOpenGLChanged(use_open_gl);
}

RendererManager& RendererManager::Instance() {
  static RendererManager instance;
  return instance;
}

RendererManager::RendererManager()
    : global_object_(new GlobalObject),
      flush_timer_(new QTimer(this)),
      relay_(new RendererManagerRelay([this] { drainForwarded(); },
                                      [this] {
                                        std::lock_guard<std::mutex> lock(mutex_);
                                        startFlushTimerLocked();
                                      },
                                      this)) {
  pending_items_.reserve(kListCapacity);
  pending_widgets_.reserve(kListCapacity);
  forwarded_items_.reserve(kListCapacity);
  forwarded_widgets_.reserve(kListCapacity);
  flush_timer_->setSingleShot(true);
  flush_timer_->setTimerType(Qt::PreciseTimer);
  connect(flush_timer_, &QTimer::timeout, this, [this] { onFlushTimer(); });
}

RendererManager::~RendererManager() {
  running_ = false;
  releaseUpdateThread();
  delete global_object_;
}

bool RendererManager::SetFps(int fps) {
  if (fps > max_fps_ || fps < min_fps_) return false;
  fps_ = fps;
  min_duration_ = 1000 / fps;
  return true;
}

int RendererManager::GetFps() const { return fps_; }
bool RendererManager::IsDelayUpdate() const { return delay_update_; }
void RendererManager::SetDelayUpdate(bool delay) { delay_update_ = delay; }

bool RendererManager::onManagerThread() const { return thread() == QThread::currentThread(); }

template <typename T>
void RendererManager::repaintFromAnyThread(T* target) {
  if (livesHere(target)) {
    repaintHere(target);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  forwardLocked(target);
}

void RendererManager::forwardLocked(QQuickItem* item) {
  forwarded_items_.emplace_back(item);
  postDrainLocked();
}

void RendererManager::forwardLocked(QWidget* widget) {
  forwarded_widgets_.emplace_back(widget);
  postDrainLocked();
}

void RendererManager::Update(QQuickItem* item, int /*type*/) {
  if (!item) return;
  if (!delay_update_) {
    last_update_time_ = pacingNowMs();
    repaintFromAnyThread(item);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = pacingNowMs();
  const int64_t last = last_update_time_;
  const int diff = elapsedSince(now, last);
  if (diff > min_duration_ || diff < 0) {
    flushItemsLocked(now);
    if (livesHere(item))
      repaintHere(item);
    else
      forwardLocked(item);
    return;
  }
  if (pending_items_.size() > kDuplicateCheckFrom && containsEntry(pending_items_, item)) {
    LOGFMTI("block update items. size:%ld. fps:%d,min_duration_:%d.current:%lld,last:%lld,diff:%d",
            static_cast<long>(pending_items_.size()), fps_.load(), min_duration_.load(),
            static_cast<long long>(now), static_cast<long long>(last), diff);
  } else {
    pending_items_.emplace_back(item);
  }
  armFlushTimerLocked();
}

void RendererManager::flushItemsLocked(int64_t now) {
  last_update_time_ = now;
  if (onManagerThread()) {
    repaintAll(pending_items_);
    return;
  }
  // Parked objects may be destroyed on their thread at any moment; only their thread may look at them.
  if (pending_items_.empty()) return;
  forwarded_items_.insert(forwarded_items_.end(), pending_items_.begin(), pending_items_.end());
  pending_items_.clear();
  postDrainLocked();
}

void RendererManager::armFlushTimerLocked() {
  if (flush_armed_) return;
  flush_armed_ = true;
  if (onManagerThread()) {
    startFlushTimerLocked();
    return;
  }
  QMetaObject::invokeMethod(relay_, "armFlushTimer", Qt::QueuedConnection);
}

// The timer is due when the next flush would be allowed, which is at most min_duration_ after the
// oldest parked request.
void RendererManager::startFlushTimerLocked() {
  const int minDuration = min_duration_;
  const int diff = elapsedSince(pacingNowMs(), last_update_time_);
  const int wait = (diff > minDuration || diff < 0) ? 0 : minDuration - diff + 1;
  flush_timer_->start(wait);
}

void RendererManager::onFlushTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_items_.empty()) {
    flush_armed_ = false;
    return;
  }
  const int64_t now = pacingNowMs();
  const int diff = elapsedSince(now, last_update_time_);
  if (diff > min_duration_ || diff < 0) {
    flush_armed_ = false;
    flushItemsLocked(now);
    return;
  }
  // A flush happened meanwhile, or the clock has not advanced as far as the timer did.
  startFlushTimerLocked();
}

void RendererManager::postDrainLocked() {
  if (drain_posted_) return;
  drain_posted_ = true;
  QMetaObject::invokeMethod(relay_, "drain", Qt::QueuedConnection);
}

void RendererManager::drainForwarded() {
  std::lock_guard<std::mutex> lock(mutex_);
  drain_posted_ = false;
  repaintAll(forwarded_items_);
  repaintAll(forwarded_widgets_);
}

void RendererManager::Update(QWidget* widget, int /*type*/) {
  if (!widget) return;
  if (!delay_update_) {
    last_update_time_ = pacingNowMs();
    repaintFromAnyThread(widget);
    return;
  }
  if (!running_) {
    repaintFromAnyThread(widget);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!containsEntry(pending_widgets_, widget)) pending_widgets_.emplace_back(widget);
}

void RendererManager::Remove(QQuickItem* item) {
  if (!item) return;
  std::lock_guard<std::mutex> lock(mutex_);
  eraseAll(pending_items_, item);
  eraseAll(forwarded_items_, item);
}

void RendererManager::Remove(QWidget* widget) {
  if (!widget) return;
  std::lock_guard<std::mutex> lock(mutex_);
  eraseAll(pending_widgets_, widget);
  eraseAll(forwarded_widgets_, widget);
}

void RendererManager::doBatchUpdate() {
  if (!onManagerThread()) {
    QMetaObject::invokeMethod(this, "doBatchUpdate", Qt::QueuedConnection);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  repaintAll(pending_widgets_);
}

void RendererManager::start() {
  if (running_.exchange(true)) return;
  releaseUpdateThread();
  update_thread_ = std::make_unique<std::thread>(&RendererManager::processBatchUpdate, this);
}

void RendererManager::stop() {
  if (!running_.exchange(false)) return;
  releaseUpdateThread();
  // Widgets collected since the last pass would otherwise wait until the next start().
  QMetaObject::invokeMethod(this, "doBatchUpdate", Qt::QueuedConnection);
}

void RendererManager::processBatchUpdate() {
  while (running_) {
    QMetaObject::invokeMethod(this, "doBatchUpdate", Qt::QueuedConnection);
    BxFunctions::msleep(static_cast<unsigned long long>(min_duration_.load()));
  }
}

void RendererManager::releaseUpdateThread() {
  if (update_thread_ && update_thread_->joinable()) {
    // Joining itself would raise a deadlock error; the thread is on its way out anyway.
    if (update_thread_->get_id() == std::this_thread::get_id())
      update_thread_->detach();
    else
      update_thread_->join();
  }
  update_thread_.reset();
}

void RendererManager::onPaint() { last_paint_time_ = pacingNowMs(); }

void RendererManager::SetContextObject(QQmlContext* context) {
  if (context) context->setContextObject(global_object_);
}

#include "renderermanager.moc"
