#pragma once
// The engine's clock globals. Wall-clock ms = steady ms - gDeltaOfSteadyAndWallTime;
// server-aligned ms = wall-clock ms - gDeltaOfTimestampWithServer. Set by the engine (or a host)
// once it knows the offsets; atomics because any thread reads them.

#include <atomic>
#include <cstdint>

extern std::atomic<int64_t> gDeltaOfSteadyAndWallTime;
extern std::atomic<uint64_t> gDeltaOfTimestampWithServer;

namespace ostrel {

// Monotonic milliseconds since an arbitrary start.
int64_t steadyMs();
// Steady time minus the steady-to-wall delta.
inline int64_t wallMs() { return steadyMs() - gDeltaOfSteadyAndWallTime.load(std::memory_order_relaxed); }
// Wall time minus the server delta.
inline int64_t serverMs() {
  return wallMs() - static_cast<int64_t>(gDeltaOfTimestampWithServer.load(std::memory_order_relaxed));
}

}  // namespace ostrel
