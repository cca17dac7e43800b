#pragma once
// Rate limit for repeated diagnostics: one atomic millisecond stamp per message group.
// A message is due when (now - stamp), taken as an unsigned 64-bit number, reaches the period;
// a clock that went backwards therefore makes the next message due at once. When due, the stamp
// is renewed by the caller's tryFire() whether or not the logger's level lets the message through.

#include <atomic>
#include <cstdint>

namespace bx {

class LogThrottle {
 public:
  // Zero start: the first message is due at once (for any now >= period).
  LogThrottle() = default;
  // First-use start: the stamp is the given time, so the first message comes one period later.
  explicit LogThrottle(int64_t startMs) : stamp_(startMs) {}

  // Returns true (and renews the stamp) when a message is due at nowMs. Two racing threads may both
  // see it due; that costs one extra line, never a lost stamp update.
  bool tryFire(int64_t nowMs, uint64_t periodMs) {
    const int64_t last = stamp_.load(std::memory_order_relaxed);
    if (static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(last) < periodMs) return false;
    stamp_.store(nowMs, std::memory_order_relaxed);
    return true;
  }

  int64_t stamp() const { return stamp_.load(std::memory_order_relaxed); }
  void reset(int64_t ms = 0) { stamp_.store(ms, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> stamp_{0};
};

}  // namespace bx

// Logs through the main logger at most once per period. `throttle` is a bx::LogThrottle object,
// `nowMs` the current time in the clock the group uses.
#define LOGFMT_THROTTLED(throttle, nowMs, periodMs, level, ...)                     \
  do {                                                                            \
    if ((throttle).tryFire((nowMs), (periodMs)))                                  \
      LOG_FORMAT(LOG4Z_MAIN_LOGGER_ID, level, __FILE__, __LINE__, __VA_ARGS__);   \
  } while (0)
