/*
 * Adds a sink to the shared log manager and copies each record it delivers into a list that tests
 * count, search or dump. The logger's level is saved before it is changed, so that the destructor
 * can put it back. One mutex covers the list, since records may arrive while a test reads it.
 */
#include "logcapture.h"

#include <cstdlib>
#include <cstring>

namespace ovktest {

LogCapture::LogCapture(int level) {
  ILog4zManager* mgr = ILog4zManager::getInstance();
  previousLevel_ = mgr->loggerLevel(LOG4Z_MAIN_LOGGER_ID);
  mgr->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, level);
  const char* keep = std::getenv("ORKA_TEST_LOG_STDERR");
  mgr->setStderrEnabled(keep && std::strcmp(keep, "1") == 0);
  sink_ = mgr->addSink([this](const LogRecordView& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({r.level, std::string(r.text, static_cast<size_t>(r.textLen))});
  });
}

LogCapture::~LogCapture() {
  ILog4zManager* mgr = ILog4zManager::getInstance();
  // The sink's callback holds this object's address, so it is removed before the members it writes
  // to are destroyed.
  mgr->removeSink(sink_);
  mgr->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, previousLevel_);
  mgr->setStderrEnabled(true);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::count(int level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += (level < 0 || l.level == level) && l.text == text;
  return n;
}

int LogCapture::countPrefix(int level, const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Searching backwards from index 0 can match only at the start: "abc" counts for "abcd" but not
  // for "xabc". An empty prefix matches at any text.
  for (const auto& l : lines_) n += (level < 0 || l.level == level) && l.text.rfind(prefix, 0) == 0;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& l : lines_) {
    out += levelName(l.level);
    out += ' ';
    out += l.text;
    out += '\n';
  }
  return out;
}

const char* levelName(int level) {
  switch (level) {
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARN: return "WARN";
    case LOG_LEVEL_ERROR: return "ERROR";
    // Unknown levels get a name too, so dump() can append the result unchecked.
    default: return "LEVEL?";
  }
}

}  // namespace ovktest
