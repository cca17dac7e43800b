#pragma once
// The simulation's validation layer: where a call breaks a documented rule of the real platform, the
// simulation answers as the real runtime does (an HRESULT, a GetLastError code, an EGL error, or a
// call silently dropped) and records one message here, in the form the Direct3D debug layer uses:
//   "D3D11 ERROR: CopySubresourceRegion: source and destination formats are incompatible [rule copy-format]"
// The test support fails every test in whose process a message was recorded that the test did not
// expect (winsim::expectViolation); the video wall reports them and exits non-zero.
//
// Shared by every part of the simulation (Direct3D 11, DXGI, Direct3D 9, WGL, the ANGLE-like EGL)
// and read through the test seam; library code never includes it.

#include <string>

namespace winsim_impl {

// `layer` names the runtime that checks the rule ("D3D11", "DXGI", "D3D9", "WGL", "EGL"), `call` the
// refused call without its interface ("CopySubresourceRegion", "wglDXLockObjectsNV"), `rule` the
// rule's short id ("copy-format"), `what` what was wrong. Thread-safe; never fails.
void reportViolation(const char* layer, const char* call, const char* rule, const std::string& what);

// Bumped by every clearing of the record: a fault found over and over (a race) is reported once per
// record, by remembering the epoch it was last reported in.
unsigned violationEpoch();

// A refusal written as one return: reports, then gives back the runtime's answer.
template <class Result>
Result refuse(Result answer, const char* layer, const char* call, const char* rule, const std::string& what) {
  reportViolation(layer, call, rule, what);
  return answer;
}

}  // namespace winsim_impl
