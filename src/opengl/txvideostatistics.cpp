/*
 * Keeps a process-wide table of atomic counters per uid, which render targets feed as frames are
 * dropped or drawn. Each note goes through withCounters, which first drops idle uids, then finds
 * or creates the entry and updates it. The map's lock protects the entries' existence, not their
 * values, so notes for known uids run in parallel. Readers copy the figures into plain structs
 * under the same lock.
 */
#include "txvideostatistics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <ostrel/txclock.h>

#include "frameshown.h"
#include "ovktestseam.h"

namespace {

std::atomic<ovk::testseam::FrameShownProbe> g_frameShownProbe{nullptr};

struct Counters {
  std::atomic<uint64_t> droppedByGate{0};
  std::atomic<uint64_t> drawn{0};
  std::atomic<int64_t> lastDrawnMs{0};
  std::atomic<int64_t> lastNoteMs{0};  // engine wall clock of the latest note of either kind
};

// guards: g_counters (the map; the counters themselves are atomics, touched under the shared lock)
std::shared_mutex g_countersMutex;
std::map<long long, std::unique_ptr<Counters>> g_counters;
std::atomic<int64_t> g_nextSweepMs{0};
constexpr int64_t kSweepMs = 10000;

// Uids without a note for kIdleUidMs go (participants who left); checked at most every kSweepMs.
void sweepIdle(int64_t now) {
  int64_t due = g_nextSweepMs.load(std::memory_order_relaxed);
  // Of several threads that find the sweep due, the exchange lets one through; the others go on
  // with their notes.
  if (now < due || !g_nextSweepMs.compare_exchange_strong(due, now + kSweepMs, std::memory_order_relaxed)) return;
  std::unique_lock<std::shared_mutex> lock(g_countersMutex);
  for (auto it = g_counters.begin(); it != g_counters.end();) {
    // With a last note at 5000, the entry survives at 64999 and goes at 65000.
    if (now - it->second->lastNoteMs.load(std::memory_order_relaxed) >= TxVideoStatistics::kIdleUidMs) {
      it = g_counters.erase(it);
    } else {
      ++it;
    }
  }
}

// `fn` runs with the table locked, perhaps beside another thread's on the same entry: it must
// touch only atomics and not call back into the table.
template <typename Fn>
void withCounters(long long uid, Fn fn) {
  const int64_t now = ostrel::wallMs();
  // Must come before the shared lock, since the sweep takes the same mutex exclusively.
  sweepIdle(now);
  {
    std::shared_lock<std::shared_mutex> lock(g_countersMutex);
    const auto it = g_counters.find(uid);
    if (it != g_counters.end()) {
      it->second->lastNoteMs.store(now, std::memory_order_relaxed);
      fn(*it->second);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> lock(g_countersMutex);
  // Another thread may have added the uid between the two locks; its counters are then kept.
  auto& slot = g_counters[uid];
  if (!slot) slot = std::make_unique<Counters>();
  slot->lastNoteMs.store(now, std::memory_order_relaxed);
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
    // A failed exchange reloads `last`, so the loop ends once a later time is stored: 400 never
    // replaces 500.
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
  g_nextSweepMs.store(0, std::memory_order_relaxed);
}

void ovk::testseam::setFrameShownProbe(FrameShownProbe probe) { g_frameShownProbe.store(probe); }

void ovk::noteFrameShown(QObject* target, long long uid, int64_t timestamp) {
  TxVideoStatistics::noteDrawn(uid, ostrel::wallMs());
  // The table lock is free again here, so a probe may query the statistics and finds this frame
  // counted.
  if (const ovk::testseam::FrameShownProbe probe = g_frameShownProbe.load(std::memory_order_relaxed)) {
    probe(target, uid, timestamp);
  }
}
