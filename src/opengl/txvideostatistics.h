#pragma once
// Per-uid figures kept by render targets, for hosts that look for frozen streams: frames a
// target's delivery gates dropped, frames drawn, and when the last one was drawn. The frames fed,
// coalesced and dispatched are the dispatcher's (TxVideoFrameDispatcher::uidStatistics).
//
// Any thread. After a uid's first note, each further note is a few relaxed atomic operations under
// a shared (reader) lock. A uid without any note for kIdleUidMs (engine wall clock; no target
// showed or dropped a frame of it) is forgotten, so the table does not grow with every participant
// of a long call; its figures start again from zero if it returns.

#include <cstdint>
#include <map>

#include "ovkglobal.h"

struct TxVideoTargetUidStats {
  uint64_t droppedByGate = 0;
  uint64_t drawn = 0;
  int64_t lastDrawnMs = 0;  // wall-clock milliseconds; 0 while nothing was drawn
};

class OVK_EXPORT TxVideoStatistics {
 public:
  static constexpr int64_t kIdleUidMs = 60000;  // as long as the dispatcher keeps an idle uid
  static void noteDroppedByGate(long long uid);
  // `wallMs`: when the frame was drawn. An older time than the one stored does not replace it.
  static void noteDrawn(long long uid, int64_t wallMs);
  static TxVideoTargetUidStats forUid(long long uid);
  static std::map<long long, TxVideoTargetUidStats> all();
  static void reset();
};
