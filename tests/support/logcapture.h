#pragma once
// Records what the library logs, so a test can assert exact lines (level and text).
// While a LogCapture lives, the logger runs at the capture's level (DEBUG by default) and writes
// nothing to standard error unless ORKA_TEST_LOG_STDERR=1; both are restored at destruction.

#include <orkabasekits/log4z.h>

#include <mutex>
#include <string>
#include <vector>

namespace ovktest {

struct LogLine {
  int level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(int level = LOG_LEVEL_DEBUG);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Lines whose text is exactly `text` (and whose level is `level`, unless level is -1).
  int count(int level, const std::string& text) const;
  bool contains(int level, const std::string& text) const { return count(level, text) > 0; }
  // Lines whose text starts with `prefix`.
  int countPrefix(int level, const std::string& prefix) const;
  void clear();
  // A readable dump for failure messages.
  std::string dump() const;

 private:
  mutable std::mutex mutex_;  // guards: lines_
  std::vector<LogLine> lines_;
  int sink_ = 0;
  int previousLevel_ = LOG_LEVEL_INFO;
};

const char* levelName(int level);

}  // namespace ovktest
