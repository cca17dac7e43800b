#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <ostrel/txclock.h>

#include "txvideostatistics.h"

// Targets note from their own threads at once (the dispatch thread drops, render threads draw):
// nothing is lost, and the last drawn time never goes back.
TEST(TxVideoStatistics, ConcurrentNotesAddUp) {
  TxVideoStatistics::reset();
  constexpr int kThreads = 4;
  constexpr int kNotes = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kNotes; ++i) {
        const long long uid = i % 3;
        // Times interleave between threads; the largest, 10 * kNotes + t, is each thread's last.
        TxVideoStatistics::noteDrawn(uid, 10 * (i + 1) + t);
        if (i % 2 == 0) TxVideoStatistics::noteDroppedByGate(uid);
      }
    });
  }
  for (auto& th : threads) th.join();

  uint64_t drawn = 0;
  uint64_t dropped = 0;
  for (const auto& entry : TxVideoStatistics::all()) {
    drawn += entry.second.drawn;
    dropped += entry.second.droppedByGate;
  }
  EXPECT_EQ(drawn, static_cast<uint64_t>(kThreads * kNotes));
  EXPECT_EQ(dropped, static_cast<uint64_t>(kThreads * kNotes / 2));
  // i = kNotes - 1 = 1999 belongs to uid 1999 % 3 == 1.
  EXPECT_EQ(TxVideoStatistics::forUid(1).lastDrawnMs, 10 * kNotes + kThreads - 1);

  TxVideoStatistics::noteDrawn(1, 5);  // older than the stored time
  EXPECT_EQ(TxVideoStatistics::forUid(1).lastDrawnMs, 10 * kNotes + kThreads - 1);

  const TxVideoTargetUidStats unknown = TxVideoStatistics::forUid(42);
  EXPECT_EQ(unknown.drawn, 0u);
  EXPECT_EQ(unknown.lastDrawnMs, 0);
  TxVideoStatistics::reset();
  EXPECT_TRUE(TxVideoStatistics::all().empty());
}

// A uid no target showed or dropped a frame of for a minute is forgotten; the others stay.
TEST(TxVideoStatistics, ForgetsAUidWithoutNotesForAMinute) {
  TxVideoStatistics::reset();
  TxVideoStatistics::noteDrawn(1, ostrel::wallMs());
  TxVideoStatistics::noteDroppedByGate(2);
  TxVideoStatistics::noteDrawn(3, ostrel::wallMs());
  gDeltaOfSteadyAndWallTime -= 30000;
  TxVideoStatistics::noteDrawn(3, ostrel::wallMs());
  TxVideoStatistics::noteDroppedByGate(2);
  EXPECT_EQ(TxVideoStatistics::all().size(), 3u);
  gDeltaOfSteadyAndWallTime -= 31000;
  TxVideoStatistics::noteDrawn(3, ostrel::wallMs());
  const auto all = TxVideoStatistics::all();
  ASSERT_EQ(all.size(), 2u) << "uid 1 was silent for 61 s";
  EXPECT_EQ(all.count(1), 0u);
  EXPECT_EQ(all.at(2).droppedByGate, 2u);
  EXPECT_EQ(all.at(3).drawn, 3u);
  TxVideoStatistics::reset();
}
