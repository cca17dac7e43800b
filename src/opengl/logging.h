#pragma once
// Logging helpers shared by the library's families: the process-wide logger of the base kit, the
// per-group throttle, and the clock the per-frame diagnostics are throttled by.

#include <orkabasekits/log4z.h>
#include <orkabasekits/logthrottle.h>
#include <ostrel/txclock.h>

#include <string>
#include <vector>

namespace ovk {

// Milliseconds by which throttled per-frame diagnostics are spaced: the engine's server-aligned time.
inline int64_t diagnosticsNowMs() { return ostrel::serverMs(); }

constexpr uint64_t kFrameDiagnosticsPeriodMs = 30000;

// A list for a warning: "a", "a and b", "a, b and c", "a, b, c, d and 5 more".
inline std::string listForWarning(const std::vector<std::string>& items, size_t shown = 4) {
  std::string text;
  const size_t n = items.size();
  const size_t named = n <= shown ? n : shown;
  for (size_t i = 0; i < named; ++i) {
    if (i > 0) text += (i + 1 == named && named == n) ? " and " : ", ";
    text += items[i];
  }
  if (named < n) text += " and " + std::to_string(n - named) + " more";
  return text;
}

}  // namespace ovk
