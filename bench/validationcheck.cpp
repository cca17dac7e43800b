// Linked into every benchmark that runs on the Windows graphics simulation: a run in which the
// simulated platform refused a call (a rule the real platform holds) ends with exit status 4 and
// the calls listed, so a figure measured on a road that is illegal on Windows is not taken for one.
#include <cstdio>
#include <cstdlib>

#include <winsim.h>

namespace {

void failOnViolations() {
  const std::vector<winsim::Violation> refused = winsim::violations();
  if (refused.empty()) return;
  std::fprintf(stderr, "benchmark: the simulated platform refused %zu calls:\n", refused.size());
  for (const winsim::Violation& v : refused) std::fprintf(stderr, "  %s\n", v.message.c_str());
  std::fflush(stderr);
  std::_Exit(4);
}

const bool registered = [] { return std::atexit(&failOnViolations) == 0; }();

}  // namespace
