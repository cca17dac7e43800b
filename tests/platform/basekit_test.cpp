/*
 * Checks the logger, the log throttle and the operating-system override through their macros and
 * functions. The logger tests install a LogCapture, sometimes with further sinks, then log and
 * compare the received records by text, level and order. Sinks and the override are process-wide,
 * so a test that sets one removes it again. The throttle takes the current time as an argument, so
 * its tests need no waiting.
 */
#include <gtest/gtest.h>

#include <orkabasekits/bxsysinfo.h>
#include <orkabasekits/log4z.h>
#include <orkabasekits/logthrottle.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"

using ovktest::LogCapture;

TEST(Logger, WritesLevelAndExactTextToSinks) {
  LogCapture capture;
  LOGFMTI("<Comp> value %d, name %s", 42, "x");
  LOGFMTE("plain");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_INFO);
  EXPECT_EQ(lines[0].text, "<Comp> value 42, name x");
  EXPECT_EQ(lines[1].level, LOG_LEVEL_ERROR);
  EXPECT_EQ(lines[1].text, "plain");
}

TEST(Logger, TruncatesLongMessagesToTheRecordBuffer) {
  LogCapture capture;
  // Must be longer than LOG4Z_LOG_BUF_SIZE for the cut to happen; the marker that follows it is
  // then lost, and one byte of the buffer stays for the terminator.
  const std::string big(20000, 'a');
  LOGFMTW("%s<end>", big.c_str());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), static_cast<size_t>(LOG4Z_LOG_BUF_SIZE - 1));
  EXPECT_EQ(lines[0].text.find("<end>"), std::string::npos);

  // Appending to a full record changes nothing and never writes past it.
  LogData rec;
  // log4zFormat appends at this length, so it has to start at zero.
  rec._contentLen = 0;
  log4zFormat(&rec, "%s", big.c_str());
  EXPECT_EQ(rec._contentLen, LOG4Z_LOG_BUF_SIZE - 1);
  EXPECT_EQ(log4zFormat(&rec, "more"), LOG4Z_LOG_BUF_SIZE - 1);
  EXPECT_EQ(rec._content[LOG4Z_LOG_BUF_SIZE - 1], '\0');
}

TEST(Logger, DisabledLevelDoesNoFormattingWork) {
  LogCapture capture(LOG_LEVEL_INFO);
  int evaluated = 0;
  auto costly = [&evaluated] {
    ++evaluated;
    return 1;
  };
  // The macro tests the level before it evaluates its arguments, so costly() does not run here.
  // Code must not rely on side effects inside log arguments.
  LOGFMTD("debug %d", costly());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.lines().empty());
  LOGFMTI("info %d", costly());
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(capture.contains(LOG_LEVEL_INFO, "info 1"));
}

TEST(Logger, SinkThatLogsGetsItsOwnRecord) {
  LogCapture capture;
  ILog4zManager* mgr = ILog4zManager::getInstance();
  bool nested = false;
  const int handle = mgr->addSink([&](const LogRecordView& r) {
    if (!nested && std::string(r.text) == "outer") {
      nested = true;
      LOGFMTI("inner");
    }
  });
  std::vector<std::string> seenAfterNesting;
  // Sinks run in the order they were added. The nested record passes through all three before the
  // outer one goes on to this last sink, hence inner before outer here and the reverse in capture.
  const int after = mgr->addSink([&](const LogRecordView& r) { seenAfterNesting.emplace_back(r.text); });
  LOGFMTI("outer");
  // Both lambdas refer to locals of this test, so they must be removed before it returns.
  mgr->removeSink(handle);
  mgr->removeSink(after);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "outer");
  EXPECT_EQ(lines[1].text, "inner");
  // A sink after the nesting one sees the nested record first and then the outer one, intact.
  EXPECT_EQ(seenAfterNesting, (std::vector<std::string>{"inner", "outer"}));
}

TEST(Logger, WritesFileWithTimeThreadLevelAndSource) {
  LogCapture capture;
  const std::string path = ::testing::TempDir() + "basekit_log_test.log";
  std::remove(path.c_str());
  ILog4zManager* mgr = ILog4zManager::getInstance();
  ASSERT_TRUE(mgr->setLoggerFile(path.c_str()));
  LOGFMTI("to the file");
  ASSERT_TRUE(mgr->setLoggerFile(""));
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_NE(text.find("INFO  to the file (basekit_test.cpp:"), std::string::npos) << text;
  EXPECT_EQ(text[4], '-');  // date first
  EXPECT_NE(text.find(" ["), std::string::npos);  // thread id
  EXPECT_FALSE(mgr->setLoggerFile("/nonexistent-dir/x/y.log"));
}

TEST(Logger, RecordsFromManyThreadsArriveWhole) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOGFMTI("thread %d line %d", t, i);
    });
  }
  // The count is complete only once the threads have ended: 4 threads times 200 lines make 800.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "thread "), 800);
}

// The throttle rule: due when (now - stamp) as unsigned 64-bit reaches the period.
TEST(LogThrottle, FollowsTheUnsignedDifferenceRule) {
  struct Case {
    const char* what;
    int64_t stamp;
    int64_t now;
    bool due;
  } cases[] = {
      {"zero start, now past one period", 0, 30000, true},
      {"zero start, early process time", 0, 29999, false},
      {"one period later", 1000, 31000, true},
      {"just short of the period", 1000, 30999, false},
      {"clock went backwards", 50000, 49999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bx::LogThrottle t(c.stamp);
    // 31000 - 1000 = 30000 fires and 30999 - 1000 = 29999 does not. 49999 - 50000 wraps to 2^64 -
    // 1, so a clock that went back fires at once. The stamp moves only on firing.
    EXPECT_EQ(t.tryFire(c.now, 30000), c.due);
    EXPECT_EQ(t.stamp(), c.due ? c.now : c.stamp);
  }
}

TEST(LogThrottle, StampRenewsEvenWhenTheLevelSuppressesTheLine) {
  LogCapture capture(LOG_LEVEL_WARN);
  bx::LogThrottle t;
  // Due by time but below the capture's level: the stamp still moves to 40000, which makes 50000
  // too early (10000 elapsed) and 70000 due (30000 elapsed).
  LOGFMT_THROTTLED(t, 40000, 30000, LOG_LEVEL_DEBUG, "suppressed");
  EXPECT_EQ(t.stamp(), 40000);
  LOGFMT_THROTTLED(t, 50000, 30000, LOG_LEVEL_WARN, "too early");
  LOGFMT_THROTTLED(t, 70000, 30000, LOG_LEVEL_WARN, "due");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "due");
}

TEST(BxSysInfo, OverrideWinsAndCanBeRemoved) {
  const int natural = BxSysInfo::currentDetailOS();
  EXPECT_GT(natural, 3);  // a current system counts as newer than Windows 7
  BxSysInfo::setDetailOSOverride(3);
  EXPECT_EQ(BxSysInfo::currentDetailOS(), 3);
  // -1 removes the override; leaving 3 in place would reach later tests.
  BxSysInfo::setDetailOSOverride(-1);
  EXPECT_EQ(BxSysInfo::currentDetailOS(), natural);
}
