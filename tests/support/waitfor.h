#pragma once
// Waiting in tests without sleeps that merely hope.
//   - waitUntil(): for state reached through the GUI thread's event loop; processes events until the
//     predicate holds or the deadline passes (the QTRY_VERIFY pattern).
//   - CountLatch: for state reached on other threads; waits on a condition variable.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace ovktest {

inline bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!predicate()) {
    if (deadline.hasExpired()) return predicate();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

class CountLatch {
 public:
  void countUp(int n = 1) {
    // Notified with the lock held: a waiter that sees the count may destroy the latch as soon as
    // it gets the lock back, and must not find a notification still under way.
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += n;
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // True when the count reached `target` within the timeout.
  bool waitFor(int target, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= target; });
  }

 private:
  mutable std::mutex mutex_;  // guards: count_
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace ovktest
