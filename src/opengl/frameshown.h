#pragma once
// Where a render target counts a frame as drawn: the per-uid figures (TxVideoStatistics) and the
// test seam's frame-shown probe (ovk::testseam::setFrameShownProbe) hear of it in one call.

#include <cstdint>

class QObject;

namespace ovk {

// `timestamp`: the engine buffer's timestamp(), taken when the frame reached the target (the buffer
// itself may be gone by the time it is drawn). On the target's own thread.
void noteFrameShown(QObject* target, long long uid, int64_t timestamp);

}  // namespace ovk
