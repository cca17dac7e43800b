/*
 * Formats diagnostic lines and sends them to stderr, to an optional append-mode file and to
 * registered callbacks. A caller first asks prePushLog whether a level passes, takes a record from
 * makeLogData, appends text with log4zFormat, and hands the record to pushLog. That last call
 * writes the line, runs the callbacks and takes the record back; it does not test the level again.
 * Threshold and output switches are atomics, while the file and the callback list each have their
 * own mutex.
 */
#include "orkabasekits/log4z.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace {

uint64_t currentThreadId() {
#if defined(__linux__)
  return static_cast<uint64_t>(::syscall(SYS_gettid));
#elif defined(_WIN32)
  return static_cast<uint64_t>(::GetCurrentThreadId());
#else
  return 0;
#endif
}

// pushLog accepts whatever level the record carries, so an unknown number still has to give
// printable text.
const char* levelName(int level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "TRACE";
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARN: return "WARN";
    case LOG_LEVEL_ERROR: return "ERROR";
    case LOG_LEVEL_ALARM: return "ALARM";
    case LOG_LEVEL_FATAL: return "FATAL";
    default: return "?";
  }
}

// Names match in any letter case. Otherwise the whole text must be a number in range: "3" gives 3,
// while "3x" stops at the x and gives the fallback, as does a number too large for long.
int parseLevel(const char* text, int fallback) {
  if (!text || !*text) return fallback;
  static const struct { const char* name; int level; } kNames[] = {
      {"TRACE", LOG_LEVEL_TRACE}, {"DEBUG", LOG_LEVEL_DEBUG}, {"INFO", LOG_LEVEL_INFO},
      {"WARN", LOG_LEVEL_WARN},   {"ERROR", LOG_LEVEL_ERROR}, {"OFF", LOG_LEVEL_OFF}};
  for (const auto& n : kNames) {
    if (strcasecmp(text, n.name) == 0) return n.level;
  }
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end && *end == '\0' && v >= LOG_LEVEL_TRACE && v <= LOG_LEVEL_OFF) return static_cast<int>(v);
  return fallback;
}

// Records handed out by makeLogData: one per thread, reused; a nested use on the same thread (a sink
// that logs) gets a heap record instead, so the outer record is never overwritten.
struct ThreadRecords {
  LogData record;
  bool inUse = false;
};
thread_local ThreadRecords t_records;

// No method holds both mutexes at once, so there is no lock order to keep; a change that nests
// them would have to set one.
class Log4zManager final : public ILog4zManager {
 public:
  Log4zManager() {
    // Quiet by default: warnings and errors, unless the environment asks for more.
    const char* asked = std::getenv("ORKA_LOG_LEVEL");
    // The fallback -1 lies below the lowest level, so a rejected text can be told from an explicit
    // WARN.
    const int level = parseLevel(asked, -1);
    // Said once, when the logger is made: a misspelt level would otherwise look like a quiet run.
    if (asked && *asked && level < 0) {
      std::fprintf(stderr, "ORKA_LOG_LEVEL=\"%s\" is not a level (TRACE, DEBUG, INFO, WARN, ERROR, OFF or 0..7); "
                   "using WARN\n", asked);
    }
    level_.store(level < 0 ? LOG_LEVEL_WARN : level);
    if (const char* path = std::getenv("ORKA_LOG_FILE")) {
      if (*path) setLoggerFile(path);
    }
    // pushLog dereferences this pointer without a null test, so an empty list has to exist before
    // the first message.
    sinks_ = std::make_shared<const SinkList>();
  }

  ~Log4zManager() override {
    if (file_) std::fclose(file_);
  }

  // With the threshold at OFF nothing passes, since no level is both at least OFF and below it.
  bool prePushLog(LoggerId id, int level) override {
    return id == LOG4Z_MAIN_LOGGER_ID && level >= level_.load(std::memory_order_relaxed) &&
           level < LOG_LEVEL_OFF;
  }

  // Each record must go to pushLog on the same thread. One that is never pushed keeps the thread's
  // slot taken, and later records then come from the heap.
  LogData* makeLogData(LoggerId id, int level) override {
    LogData* rec;
    if (!t_records.inUse) {
      t_records.inUse = true;
      rec = &t_records.record;
    } else {
      rec = new LogData;
    }
    rec->_id = id;
    rec->_level = level;
    rec->_contentLen = 0;
    rec->_content[0] = '\0';
    return rec;
  }

  bool pushLog(LogData* log, const char* file, int line) override {
    if (!log) return false;
    const uint64_t tid = currentThreadId();
    write(*log, file, line, tid);

    std::shared_ptr<const SinkList> sinks;
    {
      // Only the pointer is copied under the lock. Sinks run without it, so a sink may itself log,
      // or add and remove sinks, without deadlock.
      std::lock_guard<std::mutex> lock(sinkMutex_);
      sinks = sinks_;
    }
    if (!sinks->empty()) {
      const LogRecordView view{log->_id, log->_level, log->_content, log->_contentLen, file, line, tid};
      for (const auto& entry : *sinks) entry.second(view);
    }

    // The slot is freed only after the sinks have run, because their view points into this
    // record's text. The address tells the thread's own record from a heap one, which is deleted.
    if (log == &t_records.record) {
      t_records.inUse = false;
    } else {
      delete log;
    }
    return true;
  }

  bool setLoggerLevel(LoggerId id, int level) override {
    if (id != LOG4Z_MAIN_LOGGER_ID) return false;
    level_.store(std::clamp(level, static_cast<int>(LOG_LEVEL_TRACE), static_cast<int>(LOG_LEVEL_OFF)));
    return true;
  }

  int loggerLevel(LoggerId id) const override {
    return id == LOG4Z_MAIN_LOGGER_ID ? level_.load() : LOG_LEVEL_OFF;
  }

  // The old file is closed before the new one is opened, so a failed open leaves no file output. A
  // null or empty path just closes the file and counts as success.
  bool setLoggerFile(const char* path) override {
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
      hasFile_.store(false);
    }
    if (!path || !*path) return true;
    file_ = std::fopen(path, "a");
    hasFile_.store(file_ != nullptr);
    return file_ != nullptr;
  }

  void setStderrEnabled(bool enabled) override { stderrEnabled_.store(enabled); }

  int addSink(Sink sink) override {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    // Changes go into a copy, so a push that is walking the old list is undisturbed.
    auto next = std::make_shared<SinkList>(*sinks_);
    const int handle = ++lastSinkHandle_;
    next->emplace_back(handle, std::move(sink));
    sinks_ = std::move(next);
    return handle;
  }

  // A push that took its list earlier can still call the removed sink after this returns. An
  // unknown handle changes nothing.
  void removeSink(int handle) override {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    auto next = std::make_shared<SinkList>(*sinks_);
    next->erase(std::remove_if(next->begin(), next->end(),
                               [handle](const auto& e) { return e.first == handle; }),
                next->end());
    sinks_ = std::move(next);
  }

 private:
  using SinkList = std::vector<std::pair<int, Sink>>;

  void write(const LogData& log, const char* file, int line, uint64_t tid) {
    const bool toStderr = stderrEnabled_.load(std::memory_order_relaxed);
    if (!toStderr && !hasFile_.load(std::memory_order_relaxed)) return;

    // The time is taken before the output lock, so lines of two threads can land slightly out of
    // time order.
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    // Keeps what follows the last slash: "src/a/b.cpp" prints as "b.cpp". A null file prints as
    // empty text.
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");

    std::lock_guard<std::mutex> lock(outputMutex_);
    // file_ is read again under the lock because another thread may have closed or replaced it
    // since the hasFile_ test.
    FILE* outs[2] = {toStderr ? stderr : nullptr, file_};
    for (FILE* out : outs) {
      if (!out) continue;
      std::fprintf(out, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%llu] %-5s %.*s (%s:%d)\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   millis, static_cast<unsigned long long>(tid), levelName(log._level),
                   log._contentLen, log._content, base, line);
      // Flushing each line matters because the shared instance is never destroyed, and lines then
      // survive a crash of the process.
      if (out == file_) std::fflush(out);
    }
  }

  std::atomic<int> level_{LOG_LEVEL_INFO};
  std::atomic<bool> stderrEnabled_{true};
  std::atomic<bool> hasFile_{false};  // lets write() skip formatting when there is no output at all

  std::mutex outputMutex_;  // guards: file_, and keeps lines from interleaving
  FILE* file_ = nullptr;

  std::mutex sinkMutex_;  // guards: sinks_ (the pointer; the list itself is immutable), lastSinkHandle_
  std::shared_ptr<const SinkList> sinks_;
  int lastSinkHandle_ = 0;
};

}  // namespace

ILog4zManager* ILog4zManager::getInstance() {
  // Never destroyed: threads may still log while static destructors run at exit.
  static Log4zManager* const instance = new Log4zManager;
  return instance;
}

// Appends after the text already in the record, so several calls build one message.
int log4zFormatV(LogData* log, const char* fmt, va_list args) {
  if (!log || !fmt) return log ? log->_contentLen : 0;
  const int room = LOG4Z_LOG_BUF_SIZE - log->_contentLen;
  if (room <= 1) return log->_contentLen;
  const int n = std::vsnprintf(log->_content + log->_contentLen, static_cast<size_t>(room), fmt, args);
  // vsnprintf returns the length it wanted, not what it stored. With room 10 and a 25-character
  // text it stores 9 and a terminator, so the length grows by 9. An error, being negative, adds
  // nothing.
  if (n > 0) log->_contentLen += std::min(n, room - 1);
  return log->_contentLen;
}

int log4zFormat(LogData* log, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = log4zFormatV(log, fmt, args);
  va_end(args);
  return n;
}
