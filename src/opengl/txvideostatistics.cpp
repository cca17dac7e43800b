#include "txvideostatistics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

struct Counters {
  std::atomic<uint64_t> droppedByGate{0};
  std::atomic<uint64_t> drawn{0};
  std::atomic<int64_t> lastDrawnMs{0};
};

// guards: g_counters (the map; the counters themselves are atomics, touched under the shared lock)
std::shared_mutex g_countersMutex;
std::map<long long, std::unique_ptr<Counters>> g_counters;

template <typename Fn>
void withCounters(long long uid, Fn fn) {
  {
    std::shared_lock<std::shared_mutex> lock(g_countersMutex);
    const auto it = g_counters.find(uid);
    if (it != g_counters.end()) {
      fn(*it->second);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> lock(g_countersMutex);
  auto& slot = g_counters[uid];
  if (!slot) slot = std::make_unique<Counters>();
  fn(*slot);
}

TxVideoTargetUidStats read(const Counters& c) {
  TxVideoTargetUidStats s;
  s.droppedByGate = c.droppedByGate.load(std::memory_order_relaxed);
  s.drawn = c.drawn.load(std::memory_order_relaxed);
  s.lastDrawnMs = c.lastDrawnMs.load(std::memory_order_relaxed);
  return s;
}

}  // namespace

void TxVideoStatistics::noteDroppedByGate(long long uid) {
  withCounters(uid, [](Counters& c) { c.droppedByGate.fetch_add(1, std::memory_order_relaxed); });
}

void TxVideoStatistics::noteDrawn(long long uid, int64_t wallMs) {
  withCounters(uid, [wallMs](Counters& c) {
    c.drawn.fetch_add(1, std::memory_order_relaxed);
    int64_t last = c.lastDrawnMs.load(std::memory_order_relaxed);
    while (wallMs > last &&
           !c.lastDrawnMs.compare_exchange_weak(last, wallMs, std::memory_order_relaxed)) {
    }
  });
}

TxVideoTargetUidStats TxVideoStatistics::forUid(long long uid) {
  std::shared_lock<std::shared_mutex> lock(g_countersMutex);
  const auto it = g_counters.find(uid);
  return it == g_counters.end() ? TxVideoTargetUidStats{} : read(*it->second);
}

std::map<long long, TxVideoTargetUidStats> TxVideoStatistics::all() {
  std::map<long long, TxVideoTargetUidStats> out;
  std::shared_lock<std::shared_mutex> lock(g_countersMutex);
  for (const auto& entry : g_counters) out.emplace(entry.first, read(*entry.second));
  return out;
}

void TxVideoStatistics::reset() {
  std::unique_lock<std::shared_mutex> lock(g_countersMutex);
  g_counters.clear();
}
