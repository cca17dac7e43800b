// The frame-token table behind VideoRenderItem::deliverFrame, with real producer threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txvideoimagebuffer.h>

#include "videorenderitem.h"

namespace {
std::shared_ptr<TxVideoImageBuffer> frame() { return TxSoftwareVideoBuffer::create(0, 16, 16); }
}  // namespace

TEST(FrameTokenTable, EachEntryIsTakenOnceWithItsContext) {
  FrameTokenTable table;
  auto f = frame();
  auto ctx = std::make_shared<PmrVideoFrameContext>(32, 8);
  const int token = table.put(f, ctx);
  EXPECT_GT(token, 0);
  std::shared_ptr<TxVideoImageBuffer> gotFrame;
  std::shared_ptr<PmrVideoFrameContext> gotContext;
  ASSERT_TRUE(table.take(token, gotFrame, gotContext));
  EXPECT_EQ(gotFrame, f);
  EXPECT_EQ(gotContext, ctx);
  // A different frame from the one taken, so the check below can tell an untouched output from one
  // that was reset or filled again.
  auto sentinel = frame();
  gotFrame = sentinel;
  EXPECT_FALSE(table.take(token, gotFrame, gotContext));
  EXPECT_EQ(gotFrame, sentinel);  // untouched
  EXPECT_EQ(table.size(), 0u);
}

// With room for three, five puts push out the entries at index 0 and 1 and keep 2 to 4. The test
// holds just weak pointers after each put, so an expired one proves that the table let go of the
// frame.
TEST(FrameTokenTable, UntakenEntriesAreBoundedOldestFirst) {
  FrameTokenTable table(3);
  std::vector<int> tokens;
  std::vector<std::weak_ptr<TxVideoImageBuffer>> frames;
  for (int i = 0; i < 5; ++i) {
    auto f = frame();
    frames.push_back(f);
    tokens.push_back(table.put(f, nullptr));
  }
  EXPECT_EQ(table.size(), 3u);
  std::shared_ptr<TxVideoImageBuffer> f;
  std::shared_ptr<PmrVideoFrameContext> c;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(frames[i].expired()) << i;  // the dropped frames are released, not kept
    EXPECT_FALSE(table.take(tokens[i], f, c)) << i;
  }
  // A taken entry frees its place: the next put drops nothing.
  ASSERT_TRUE(table.take(tokens[2], f, c));
  // Two entries are left after the take, so this put brings the table back to its limit of three
  // without exceeding it.
  table.put(frame(), nullptr);
  EXPECT_TRUE(table.take(tokens[3], f, c));
  EXPECT_TRUE(table.take(tokens[4], f, c));
}

TEST(FrameTokenTable, ConcurrentProducersAndConsumersNeverShareAToken) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  // Room for all 2000 puts, so the size limit never drops an entry and every token stays valid for
  // the consumers.
  FrameTokenTable table(kThreads * kPerThread);
  std::vector<std::vector<int>> tokens(kThreads);
  {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        // Each producer appends to its own inner vector, and the outer one is sized beforehand, so
        // no lock is needed here.
        for (int i = 0; i < kPerThread; ++i) tokens[t].push_back(table.put(frame(), nullptr));
      });
    }
    for (auto& th : producers) th.join();
  }
  std::set<int> all;
  for (const auto& v : tokens) all.insert(v.begin(), v.end());
  // The set merges duplicates, so a size of 2000 proves that no two puts got the same token.
  EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
  EXPECT_GT(*all.begin(), 0);

  // Every consumer tries every token; each is handed out exactly once.
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int t = 0; t < kThreads; ++t) {
    consumers.emplace_back([&] {
      std::shared_ptr<TxVideoImageBuffer> f;
      std::shared_ptr<PmrVideoFrameContext> c;
      for (int token : all) {
        if (table.take(token, f, c)) ++taken;
      }
    });
  }
  for (auto& th : consumers) th.join();
  // The four consumers make 8000 attempts on 2000 tokens. A higher count would mean a token was
  // handed out twice, a lower one that an entry was lost.
  EXPECT_EQ(taken.load(), kThreads * kPerThread);
  EXPECT_EQ(table.size(), 0u);
}
