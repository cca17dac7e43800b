// Linked into every suite that runs on the Windows graphics simulation: a test in whose process the
// simulation recorded a violation of a platform rule fails, unless the test said it expects that rule
// (winsim::expectViolation). A road that passes only because the simulation was lenient cannot stay
// green.
#include <gtest/gtest.h>

#include "winsim.h"

namespace {

class ValidationListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { winsim::clearViolations(); }
  // OnTestEnd runs before the result printer's, so a failure added here belongs to the test.
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const winsim::Violation& v : winsim::unexpectedViolations())
      ADD_FAILURE() << "the simulated platform refused a call: " << v.message;
    winsim::clearViolations();
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ValidationListener);
  return true;
}();

}  // namespace
