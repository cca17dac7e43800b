#pragma once
// Logging helpers shared by the library's families: the process-wide logger of the base kit, the
// per-group throttle, and the clock the per-frame diagnostics are throttled by.

#include <orkabasekits/log4z.h>
#include <orkabasekits/logthrottle.h>
#include <ostrel/txclock.h>

namespace ovk {

// Milliseconds by which throttled per-frame diagnostics are spaced: the engine's server-aligned time.
inline int64_t diagnosticsNowMs() { return ostrel::serverMs(); }

constexpr uint64_t kFrameDiagnosticsPeriodMs = 30000;

}  // namespace ovk
