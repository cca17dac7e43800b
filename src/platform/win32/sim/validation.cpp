#include "validation.h"

#include "../records/simrecords.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

namespace winsim_impl {
namespace {

struct Validation {
  std::mutex mutex;  // guards: every field
  std::vector<winsim::Violation> recorded;
  std::set<std::string> expected;
  std::atomic<unsigned> epoch{1};
};

Validation& validation() {
  static Validation* v = new Validation;  // never destroyed: objects may die during static destruction
  return *v;
}

}  // namespace

unsigned violationEpoch() { return validation().epoch.load(); }

void reportViolation(const char* layer, const char* call, const char* rule, const std::string& what) {
  winsim::Violation v;
  v.rule = rule;
  v.message = std::string(layer) + " ERROR: " + call + ": " + what + " [rule " + rule + "]";
  Validation& state = validation();
  std::lock_guard<std::mutex> lock(state.mutex);
  v.expected = state.expected.count(v.rule) != 0;
  // Expected ones are the test's business; the others are what a developer must see, as the debug
  // layer's output window shows them.
  if (!v.expected) std::fprintf(stderr, "%s\n", v.message.c_str());
  state.recorded.push_back(std::move(v));
}

namespace seam {

std::vector<winsim::Violation> violations() {
  Validation& state = validation();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.recorded;
}

void clearViolations() {
  Validation& state = validation();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.recorded.clear();
  state.expected.clear();
  ++state.epoch;
}

void expectViolation(const std::string& rule) {
  Validation& state = validation();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.expected.insert(rule);
}

}  // namespace seam
}  // namespace winsim_impl
