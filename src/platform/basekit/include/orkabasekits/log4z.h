#pragma once
// Process-wide logger of the base kit. The shape follows the log4z family: the caller asks
// prePushLog() whether a level is enabled, takes a record from makeLogData(), formats into the
// record's fixed buffer and hands it back with pushLog(). The LOGFMT* macros do all of that, so a
// disabled level costs one call and no formatting.
//
// Output goes to standard error and, optionally, to a file. Level and file are set through the API
// or, at first use, from the environment: ORKA_LOG_LEVEL (DEBUG, INFO, WARN, ERROR, OFF or 0..4) and
// ORKA_LOG_FILE (a path; empty means no file). Without ORKA_LOG_LEVEL the level is WARN: warnings and
// errors only. Tests attach a sink to see every record that passes.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>

using LoggerId = int;

enum ENUM_LOG_LEVEL {
  LOG_LEVEL_TRACE = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_ERROR = 4,
  LOG_LEVEL_ALARM = 5,
  LOG_LEVEL_FATAL = 6,
  LOG_LEVEL_OFF = 7,
};

constexpr LoggerId LOG4Z_MAIN_LOGGER_ID = 0;
constexpr int LOG4Z_LOG_BUF_SIZE = 8192;

struct LogData {
  LoggerId _id = LOG4Z_MAIN_LOGGER_ID;
  int _level = LOG_LEVEL_DEBUG;
  int _contentLen = 0;   // bytes used in _content, never more than LOG4Z_LOG_BUF_SIZE - 1
  char _content[LOG4Z_LOG_BUF_SIZE];
};

// A record as a sink sees it; text and file are valid for the duration of the call only.
struct LogRecordView {
  LoggerId id;
  int level;
  const char* text;
  int textLen;
  const char* file;
  int line;
  uint64_t threadId;
};

class ILog4zManager {
 public:
  using Sink = std::function<void(const LogRecordView&)>;

  static ILog4zManager* getInstance();
  static ILog4zManager& getRef() { return *getInstance(); }

  virtual ~ILog4zManager() = default;

  // True when a record of this level would be written. Lock-free.
  virtual bool prePushLog(LoggerId id, int level) = 0;
  // A fresh record (from a per-thread pool, no allocation on the hot path). Must go back through pushLog().
  virtual LogData* makeLogData(LoggerId id, int level) = 0;
  // Writes the record to every output and takes it back. file may be null.
  virtual bool pushLog(LogData* log, const char* file, int line) = 0;

  virtual bool setLoggerLevel(LoggerId id, int level) = 0;
  virtual int loggerLevel(LoggerId id) const = 0;
  // Appends to the given file from now on; an empty path closes it. False if it can't be opened.
  virtual bool setLoggerFile(const char* path) = 0;
  virtual void setStderrEnabled(bool enabled) = 0;

  // Sinks see each record that passes the level check, after formatting. Returns a handle for removeSink.
  virtual int addSink(Sink sink) = 0;
  virtual void removeSink(int handle) = 0;
};

// printf-style append into a record: never writes past the buffer; a longer text is cut to fit.
// Returns the number of bytes now in the record.
int log4zFormat(LogData* log, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
int log4zFormatV(LogData* log, const char* fmt, va_list args);

#define LOG_FORMAT(id, level, file, line, ...)                                                \
  do {                                                                                    \
    ILog4zManager* const __log4z_mgr = ILog4zManager::getInstance();                      \
    if (__log4z_mgr->prePushLog(id, level)) {                                             \
      LogData* const __log4z_rec = __log4z_mgr->makeLogData(id, level);                   \
      log4zFormat(__log4z_rec, __VA_ARGS__);                                              \
      __log4z_mgr->pushLog(__log4z_rec, file, line);                                      \
    }                                                                                     \
  } while (0)

// The arguments are a printf format and its values; they are evaluated only when the level is on.
#define LOGFMT_DEBUG(id, ...) LOG_FORMAT(id, LOG_LEVEL_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOGFMT_INFO(id, ...) LOG_FORMAT(id, LOG_LEVEL_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOGFMT_WARN(id, ...) LOG_FORMAT(id, LOG_LEVEL_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOGFMT_ERROR(id, ...) LOG_FORMAT(id, LOG_LEVEL_ERROR, __FILE__, __LINE__, __VA_ARGS__)

// The main logger (id 0), which is the only one the library uses.
#define LOGFMTD(...) LOGFMT_DEBUG(LOG4Z_MAIN_LOGGER_ID, __VA_ARGS__)
#define LOGFMTI(...) LOGFMT_INFO(LOG4Z_MAIN_LOGGER_ID, __VA_ARGS__)
#define LOGFMTW(...) LOGFMT_WARN(LOG4Z_MAIN_LOGGER_ID, __VA_ARGS__)
#define LOGFMTE(...) LOGFMT_ERROR(LOG4Z_MAIN_LOGGER_ID, __VA_ARGS__)
