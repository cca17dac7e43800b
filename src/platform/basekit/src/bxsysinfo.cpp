/*
 * Resolves the OS code in order: a non-negative override, then a valid environment value, then the
 * constant.
 */
#include "orkabasekits/bxsysinfo.h"

#include <atomic>
#include <cstdlib>

namespace BxSysInfo {
namespace {
constexpr int kNonWindowsCode = 6;
std::atomic<int> g_override{-1};

int detect() {
  if (const char* env = std::getenv("ORKA_DETAIL_OS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 0) return static_cast<int>(v);
  }
  return kNonWindowsCode;
}
}  // namespace

int currentDetailOS() {
  const int forced = g_override.load();
  if (forced >= 0) return forced;
  // Detection runs once, at the first call without an override; later changes to the variable go
  // unseen.
  static const int code = detect();
  return code;
}

void setDetailOSOverride(int code) { g_override.store(code < 0 ? -1 : code); }

}  // namespace BxSysInfo
