/*
 * Defines two shared atomic time offsets that start at zero, and a millisecond reading of the
 * monotonic clock.
 */
#include "ostrel/txclock.h"

#include <chrono>

std::atomic<int64_t> gDeltaOfSteadyAndWallTime{0};
std::atomic<uint64_t> gDeltaOfTimestampWithServer{0};

namespace ostrel {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace ostrel
