#pragma once
// Debug-build checks that a call comes in on the thread its class documents, or with a GL context
// current for GL work. They never change behaviour: in release builds they compile to nothing.
//
//   OVK_DCHECK_ON_THREAD_OF(object)  the call runs on the thread the QObject lives in (GUI calls)
//   OVK_DCHECK_OFF_THREAD_OF(object) the call runs elsewhere (the dispatch thread's side of the
//                                    item manager, which must never block its GUI thread)
//   OVK_DCHECK_GL_CONTEXT()          some GL context is current on this thread
//   OVK_DCHECK_AFFINITY(affinity)    every call comes from the one thread the first one came from
//                                    (a renderer belongs to one window's render thread)

#include <QObject>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <thread>

namespace ovk {

inline bool onThreadOf(const QObject* object) { return !object || QThread::currentThread() == object->thread(); }
bool glContextCurrent();

// The thread of the first call; later calls must come from it. detach() forgets it (the owner
// moved to another thread on purpose).
class ThreadAffinity {
 public:
  bool holds() {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id owner{};
    return owner_.compare_exchange_strong(owner, me) || owner == me;
  }
  void detach() { owner_.store(std::thread::id{}); }

 private:
  std::atomic<std::thread::id> owner_{};
};

// Makes a hand-over through Qt's own locks (a render job, a posted event, the scene graph's
// synchronisation while the GUI thread waits) visible to race detectors, which cannot see inside
// an uninstrumented Qt: publish() after the writes on the handing thread, receive() before the
// reads on the taking thread. The order itself is Qt's; this only states it.
class HandOff {
 public:
  void publish() { sequence_.fetch_add(1, std::memory_order_release); }
  void receive() const { (void)sequence_.load(std::memory_order_acquire); }

 private:
  std::atomic<unsigned> sequence_{0};
};

}  // namespace ovk

#define OVK_DCHECK_ON_THREAD_OF(object) \
  Q_ASSERT_X(::ovk::onThreadOf(object), Q_FUNC_INFO, "called off the thread its object lives in")
#define OVK_DCHECK_OFF_THREAD_OF(object) \
  Q_ASSERT_X(!::ovk::onThreadOf(object), Q_FUNC_INFO, "called on the thread it must not block")
#define OVK_DCHECK_GL_CONTEXT() Q_ASSERT_X(::ovk::glContextCurrent(), Q_FUNC_INFO, "no GL context is current")
#define OVK_DCHECK_AFFINITY(affinity) \
  Q_ASSERT_X((affinity).holds(), Q_FUNC_INFO, "called from a second thread")
