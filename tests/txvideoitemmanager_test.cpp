#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QVariantMap>

#include <ostrel/txclock.h>
#include <ostrel/txvideoimagebuffer.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakerendertarget.h"
#include "logcapture.h"
#include "txvideoframedispatcher.h"
#include "txvideoitemmanager.h"
#include "waitfor.h"

using ovktest::FakeRenderTarget;

namespace {

// Lets a test run a tick itself, on a thread of its choosing.
class ExposedManager : public TxVideoItemManager {
 public:
  using TxVideoItemManager::processVideoFrames;
};

// Input for batchOf. Sizes may be zero or larger than could be allocated, because some tests need
// only the numbers.
struct Frame {
  long long uid;
  int width;
  int height;
};

// The batch is keyed by uid, so a uid listed twice would keep only its last frame.
TxVideoFrameBatch batchOf(const std::vector<Frame>& frames) {
  TxVideoFrameBatch batch;
  for (const Frame& f : frames) {
    auto packet = std::make_shared<TxVideoFramePacket>();
    packet->uid = f.uid;
    // Small pictures get real planes; empty and huge ones are wrapped without memory.
    if (f.width > 0 && f.height > 0 && static_cast<int64_t>(f.width) * f.height <= 4096 * 4096) {
      packet->buffer = TxSoftwareVideoBuffer::create(0, f.width, f.height);
    } else {
      // Reached when a side is zero or the area exceeds 4096 * 4096 = 16777216. For example,
      // 65536x65536 is 4294967296 pixels; the widening to 64 bits in the condition keeps that
      // product from wrapping. Such a buffer has null memory and 0 bytes, so only its dimensions
      // may be used.
      packet->buffer = TxWrappedVideoBuffer::wrap(0, f.width, f.height, nullptr, 0, {});
    }
    batch[f.uid] = packet;
  }
  return batch;
}

// Runs one tick on a thread of its own, as the dispatch thread would; returns that thread's id.
std::thread::id tickOnOtherThread(ExposedManager& manager, TxVideoFrameBatch batch) {
  std::thread::id id;
  std::thread t([&] {
    id = std::this_thread::get_id();
    // Moving hands the packet references over to this thread. A copy left in the caller's batch
    // would keep the buffers alive until after the join and let them die on the wrong thread.
    manager.processVideoFrames(std::move(batch));
  });
  // The join also orders the tick's writes before whatever the caller reads next, so a test may
  // look at results of the prepare half without a lock.
  t.join();
  return id;
}

// Builds the expected text of a log line that contains an address. The caller must pass the
// pointer type the manager logs: converting a target to its interface can change the address,
// which is why callers cast to TxVideoRenderProxyItem first.
std::string withPointer(const std::string& prefix, const void* p, const std::string& suffix = "") {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return prefix + text + suffix;
}

// Counts the process events posted to an object.
class ProcessEventCounter : public QObject {
 public:
  // Sees an event when it is delivered, not when it is posted, so the posted events must be run
  // before count is read. Returning false lets the event go on to the manager, which still has to
  // show its targets.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == TxVideoItemProcessEvent::eventType()) ++count;
    return false;
  }
  int count = 0;
};

// Where buffers die.
class DeathThreads {
 public:
  // The observer is installed through a static call and captures this, so the destructor has to
  // take it out again before the members go. Buffers may die on several threads at once, hence the
  // lock.
  DeathThreads() {
    TxVideoImageBuffer::setDeathObserver([this](const TxVideoImageBuffer*) {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      ++deaths_;
    });
  }
  ~DeathThreads() { TxVideoImageBuffer::setDeathObserver({}); }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  int deaths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deaths_;
  }

 private:
  std::mutex mutex_;  // guards: threads_, deaths_
  std::set<std::thread::id> threads_;
  int deaths_ = 0;
};

// One videoSizeChanged emission, kept by value so that a whole step's signals can be compared as a
// list, order included.
struct SizeSignal {
  QString uid;
  int w;
  int h;
  bool operator==(const SizeSignal& o) const { return uid == o.uid && w == o.w && h == o.h; }
};

}  // namespace

TEST(TxVideoItemManager, PreparesOnTheDispatchThreadAndShowsOnTheManagersThread) {
  ExposedManager manager;
  FakeRenderTarget first(1), other(2), second(1), unbound(99);
  std::mutex orderMutex;  // guards: order
  std::vector<const FakeRenderTarget*> order;
  // The targets of uid 1 are registered on either side of the one for uid 2, so the order check
  // below can tell registration order from grouping by uid. Uid 99 gets no frame, and uid 3 in the
  // batch has no target.
  for (FakeRenderTarget* t : {&first, &other, &second, &unbound}) {
    t->onPrepare = [&, t](TxVideoFramePacket&) {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(t);
    };
    manager.addRenderItem(t);
  }

  const int64_t liveBefore = TxVideoImageBuffer::liveCount();
  std::thread::id dispatchThread;
  {
    // The scope ends the observation right after the tick, so only the three buffers of this batch
    // are counted.
    DeathThreads deaths;
    dispatchThread = tickOnOtherThread(manager, batchOf({{1, 64, 48}, {2, 32, 16}, {3, 8, 8}}));
    EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore) << "every engine buffer released";
    EXPECT_EQ(deaths.threads(), std::set<std::thread::id>{dispatchThread});
    EXPECT_EQ(deaths.deaths(), 3) << "the unmatched uid's buffer too";
  }
  EXPECT_EQ(order, (std::vector<const FakeRenderTarget*>{&first, &other, &second}));

  const auto p1 = first.prepared();
  const auto p2 = second.prepared();
  ASSERT_EQ(p1.size(), 1u);
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p1[0].thread, dispatchThread);
  EXPECT_TRUE(p1[0].hadBuffer);
  EXPECT_EQ(p1[0].width, 64);
  EXPECT_TRUE(p2[0].hadBuffer) << "the second target of a uid gets the buffer too";
  EXPECT_EQ(p2[0].width, 64);
  // Both targets of uid 1 work on one packet, so its buffer may be released only after the last of
  // them has been prepared.
  EXPECT_EQ(p1[0].packetAddress, p2[0].packetAddress);
  EXPECT_EQ(unbound.preparedCount(), 0);

  EXPECT_EQ(first.shownCount(), 0) << "shown only through the manager's event loop";
  ASSERT_TRUE(first.waitForFrames(1));
  ASSERT_TRUE(second.waitForFrames(1));
  ASSERT_TRUE(other.waitForFrames(1));
  for (FakeRenderTarget* t : {&first, &other, &second}) {
    const auto shown = t->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].thread, std::this_thread::get_id());
    // The shown half gets the packet without its engine buffer: a target has to take what it needs
    // while it is being prepared.
    EXPECT_FALSE(shown[0].hadBuffer);
    EXPECT_EQ(shown[0].packetAddress, t->prepared()[0].packetAddress) << "the same packet";
  }
  EXPECT_EQ(unbound.shownCount(), 0);
}

TEST(TxVideoItemManager, ABatchMatchingNoTargetPostsNothing) {
  ExposedManager manager;
  ProcessEventCounter events;
  manager.installEventFilter(&events);
  FakeRenderTarget target(1);
  manager.addRenderItem(&target);
  const int64_t liveBefore = TxVideoImageBuffer::liveCount();
  tickOnOtherThread(manager, batchOf({{7, 8, 8}, {8, 8, 8}}));
  tickOnOtherThread(manager, {});
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore);
  QCoreApplication::sendPostedEvents(&manager);
  EXPECT_EQ(events.count, 0);
  EXPECT_EQ(target.preparedCount(), 0);

  // The counterpart to the silent batches: a matching uid does post an event, which proves that
  // the filter would have seen one above.
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));
  QCoreApplication::sendPostedEvents(&manager);
  EXPECT_EQ(events.count, 1);
  EXPECT_EQ(target.shownCount(), 1);
}

TEST(TxVideoItemManager, VideoSizeBookkeeping) {
  ovktest::LogCapture capture;
  ExposedManager manager;
  FakeRenderTarget a(5), b(6);
  manager.addRenderItems({&a, &b});
  std::mutex emittedMutex;  // guards: emitted
  std::vector<SizeSignal> emitted;
  // Direct, so it runs on the dispatch thread: asking for sizes from there must not deadlock, and
  // the new size is stored by then.
  QObject::connect(&manager, &TxVideoItemManager::videoSizeChanged, &manager,
                   [&](const QString& uid, int w, int h) {
                     EXPECT_EQ(manager.getVideoSize(uid.toLongLong()), std::make_pair(w, h));
                     std::lock_guard<std::mutex> lock(emittedMutex);
                     emitted.push_back({uid, w, h});
                   },
                   Qt::DirectConnection);

  // The steps run in order on one manager and build on the sizes stored by earlier ones. An empty
  // before means there is nothing to do first; emitted and lines are what this step alone must
  // produce.
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<Frame> frames;
    std::vector<SizeSignal> emitted;
    std::vector<std::string> lines;
  };
  // The word in the line depends on whether a size is already stored. Uid 5 starts with 0x0, which
  // is stored without a line, so its later 320x240 is logged as an update and not as a set. Uid 6
  // starts with 640x360 and is logged as set, and again as set after its reset. 65536 * 65536
  // would be 0 in 32 bits, so a product taken in that width would mistake the picture for an empty
  // one and log nothing.
  const Step steps[] = {
      {"first frame, empty size: signal without a line", {}, {{5, 0, 0}}, {{"5", 0, 0}}, {}},
      {"first frame of another uid",
       {},
       {{6, 640, 360}},
       {{"6", 640, 360}},
       {"<VideoDispatcher> <VideoItemMgr> member video size(set): 6, 640x360"}},
      {"same size: nothing", {}, {{6, 640, 360}}, {}, {}},
      {"changed size",
       {},
       {{5, 320, 240}, {6, 1280, 720}},
       {{"5", 320, 240}, {"6", 1280, 720}},
       {"<VideoDispatcher> <VideoItemMgr> member video size(update): 5, 320x240",
        "<VideoDispatcher> <VideoItemMgr> member video size(update): 6, 1280x720"}},
      {"a size whose area overflows 32 bits is still a size",
       {},
       {{5, 65536, 65536}},
       {{"5", 65536, 65536}},
       {"<VideoDispatcher> <VideoItemMgr> member video size(update): 5, 65536x65536"}},
      {"one side zero: signal without a line", {}, {{5, 0, 240}}, {{"5", 0, 240}}, {}},
      {"back to a picture", {}, {{5, 320, 240}}, {{"5", 320, 240}},
       {"<VideoDispatcher> <VideoItemMgr> member video size(update): 5, 320x240"}},
      {"after a reset the uid is new again",
       [&] { manager.resetVideoSize("6"); },
       {{6, 1280, 720}},
       {{"6", 1280, 720}},
       {"<VideoDispatcher> <VideoItemMgr> member video size(set): 6, 1280x720"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    {
      // The lock must be dropped before the tick: the slot takes the same mutex on the tick's
      // thread while this thread waits in join, so holding it would deadlock.
      std::lock_guard<std::mutex> lock(emittedMutex);
      emitted.clear();
    }
    capture.clear();
    tickOnOtherThread(manager, batchOf(step.frames));
    std::vector<std::string> lines;
    for (const auto& l : capture.lines()) {
      if (l.text.rfind("<VideoDispatcher> <VideoItemMgr> member video size", 0) == 0) {
        EXPECT_EQ(l.level, LOG_LEVEL_DEBUG);
        lines.push_back(l.text);
      }
    }
    EXPECT_EQ(lines, step.lines);
    std::lock_guard<std::mutex> lock(emittedMutex);
    EXPECT_EQ(emitted, step.emitted);
  }

  EXPECT_EQ(manager.getVideoSize(6LL), std::make_pair(1280, 720));
  EXPECT_EQ(manager.getVideoSize(5LL), std::make_pair(320, 240));
  // An unknown uid reads as 0x0, just like one whose last frame was empty; the getter does not
  // tell the two apart.
  EXPECT_EQ(manager.getVideoSize(7LL), std::make_pair(0, 0));
  const QVariantMap six = manager.getVideoSize(QStringLiteral("6"));
  EXPECT_EQ(six.value("width").toInt(), 1280);
  EXPECT_EQ(six.value("height").toInt(), 720);
  EXPECT_EQ(six.size(), 2);

  // Text that is not a number is uid 0.
  FakeRenderTarget zero(0);
  manager.addRenderItem(&zero);
  tickOnOtherThread(manager, batchOf({{0, 16, 9}}));
  // 16x9 and not the 0x0 of an unknown uid, which shows that the text really was looked up as uid
  // 0.
  EXPECT_EQ(manager.getVideoSize(QStringLiteral("abc")).value("width").toInt(), 16);
  EXPECT_EQ(manager.getVideoSize(QStringLiteral("abc")).value("height").toInt(), 9);

  // clear() keeps sizes; resetAllVideoSize() drops them, silently.
  manager.clear();
  EXPECT_EQ(manager.getVideoSize(6LL), std::make_pair(1280, 720));
  {
    std::lock_guard<std::mutex> lock(emittedMutex);
    // The tick for uid 0 has emitted a signal, so the list is emptied to leave only what the reset
    // might add.
    emitted.clear();
  }
  manager.resetAllVideoSize();
  EXPECT_EQ(manager.getVideoSize(6LL), std::make_pair(0, 0));
  EXPECT_EQ(manager.getVideoSize(QStringLiteral("5")).value("width").toInt(), 0);
  std::lock_guard<std::mutex> lock(emittedMutex);
  EXPECT_TRUE(emitted.empty());
}

TEST(TxVideoItemManager, RegistrationLinesAndDuplicates) {
  ovktest::LogCapture capture;
  TxVideoItemManager manager;
  FakeRenderTarget a(11), b(-12);
  const std::string prefix = "<VideoDispatcher> <VideoItemMgr> ";
  const auto added = [&](TxVideoRenderProxyItem* t, long long uid) {
    return withPointer(prefix + "add video renderItem: ", t, ", uid: " + std::to_string(uid));
  };

  manager.addRenderItem(nullptr);
  manager.addRenderItem(&a);
  manager.addRenderItem(&a);
  // The count line gives the length of the list as passed, 4, with the null and the duplicates
  // included. Only the first b is then added: the null is skipped, a is already registered, and
  // the second b is a duplicate by then.
  manager.addRenderItems({&b, nullptr, &a, &b});
  manager.removeRenderItem(&b);
  manager.removeRenderItem(nullptr);
  manager.addItem(nullptr);
  manager.clear();
  manager.resetShareScreenVideoSize();

  std::vector<std::string> texts;
  // No filter by prefix here, so the calls with null and the repeated add must not log anything at
  // all to pass.
  for (const auto& l : capture.lines()) texts.push_back(l.text);
  const std::vector<std::string> expected = {
      added(&a, 11),
      prefix + "add video renderItems count: 4",
      added(&b, -12),
      withPointer(prefix + "remove video renderItem: ", static_cast<TxVideoRenderProxyItem*>(&b),
                  ", uid: -12"),
      prefix + "clear video item:",
      prefix + "reset shareScreenVideo size to 0x0",
  };
  EXPECT_EQ(texts, expected) << capture.dump();
  // The list comparison covers text and order only; the levels of these two lines are checked
  // separately.
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, prefix + "reset shareScreenVideo size to 0x0"), 1);
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, prefix + "clear video item:"), 1);
}

TEST(TxVideoItemManager, ListChangesDecideWhoIsCalled) {
  ExposedManager manager;
  FakeRenderTarget a(1), b(1), c(2);
  manager.addRenderItems({&a, &b, &c});
  // Removing and adding again gives up the old place: a, b, c becomes b, c, a, which is the order
  // in which the next tick prepares them.
  manager.removeRenderItem(&a);
  manager.addRenderItem(&a);  // now last
  std::vector<const FakeRenderTarget*> order;
  for (FakeRenderTarget* t : {&a, &b, &c}) t->onPrepare = [&, t](TxVideoFramePacket&) { order.push_back(t); };

  // A batch in flight: b is removed and c rebound to uid 1 before the GUI thread shows it, and a
  // target added meanwhile also gets its uid's packet.
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {2, 8, 8}}));
  EXPECT_EQ(order, (std::vector<const FakeRenderTarget*>{&b, &c, &a}));
  FakeRenderTarget late(2);
  manager.removeRenderItem(&b);
  c.setUid(1);
  manager.addRenderItem(&late);
  // The shown half uses the list and the uids as they are now, not as they were during the prepare
  // half. So a and c both get the packet of uid 1, although c had prepared the one of uid 2, and
  // late gets the packet of uid 2 without having prepared anything.
  QCoreApplication::sendPostedEvents(&manager);
  EXPECT_EQ(b.shownCount(), 0) << "removed while the batch was in flight";
  ASSERT_EQ(c.shown().size(), 1u);
  EXPECT_EQ(c.shown()[0].packetUid, 1) << "matched by the uid it reports when shown";
  EXPECT_EQ(late.shown().size(), 1u);
  EXPECT_EQ(a.shownCount(), 1);

  // From the next tick on, c prepares uid 1's packets.
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {2, 8, 8}}));
  // The first entry is the packet of uid 2 from the earlier tick, the second the one of uid 1
  // after the rebinding.
  ASSERT_EQ(c.prepared().size(), 2u);
  EXPECT_EQ(c.prepared()[1].packetUid, 1);
  QCoreApplication::sendPostedEvents(&manager);

  // After clear(), nobody is called.
  manager.clear();
  const int shownBefore = a.shownCount() + b.shownCount() + c.shownCount() + late.shownCount();
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {2, 8, 8}}));
  QCoreApplication::sendPostedEvents(&manager);
  EXPECT_EQ(a.shownCount() + b.shownCount() + c.shownCount() + late.shownCount(), shownBefore);
}

TEST(TxVideoItemManager, DispatchLinesComeForAllTargetsOfOneTickEvery30Seconds) {
  ovktest::LogCapture capture;
  ExposedManager manager;
  FakeRenderTarget a(1), b(1), c(2);
  manager.addRenderItems({&a, &b, &c});
  const auto dispatchLines = [&] {
    return capture.countPrefix(LOG_LEVEL_DEBUG, "<VideoDispatcher> <VideoItemMgr> dispatch videoFrame");
  };
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {2, 8, 8}}));
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {2, 8, 8}}));
  // The clock is process-wide and may have been started by an earlier test: move 30 s on to be sure.
  const int64_t savedDelta = gDeltaOfSteadyAndWallTime.load();
  // A smaller offset makes the clock read later, so subtracting 30000 moves it 30 seconds on.
  gDeltaOfSteadyAndWallTime.store(savedDelta - 30000);
  capture.clear();
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {2, 8, 8}}));
  // One line for each target and not for each uid: a and b share uid 1 and c has uid 2, which
  // makes three. Whether lines are due is decided for the tick as a whole, or b and c would be
  // silenced by the line for a.
  EXPECT_EQ(dispatchLines(), 3) << capture.dump();
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG,
                          withPointer("<VideoDispatcher> <VideoItemMgr> dispatch videoFrame to renderItem(",
                                      static_cast<TxVideoRenderProxyItem*>(&c), "), uid:2")),
            1);
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {2, 8, 8}}));
  EXPECT_EQ(dispatchLines(), 3) << "not again within 30 s";

  // A level that hides the lines still renews the stamp.
  capture.clear();
  // Counted from the saved offset, so this is 30 seconds after the previous setting and the lines
  // are due again.
  gDeltaOfSteadyAndWallTime.store(savedDelta - 60000);
  ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_INFO);
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));
  ILog4zManager::getInstance()->setLoggerLevel(LOG4Z_MAIN_LOGGER_ID, LOG_LEVEL_DEBUG);
  // The lines are visible again, but the hidden tick just before has used up their turn, so none
  // appear.
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));
  EXPECT_EQ(dispatchLines(), 0);

  // Back to the real clock: it went backwards, which makes the lines due at once and restarts them.
  gDeltaOfSteadyAndWallTime.store(savedDelta);
  // The clock now reads 60 seconds earlier than the last stamp. Only c has uid 2, so a single line
  // is expected.
  tickOnOtherThread(manager, batchOf({{2, 8, 8}}));
  EXPECT_EQ(dispatchLines(), 1);
  QCoreApplication::sendPostedEvents(&manager);
}

// The 30-second diagnostics run on the server-aligned clock: moving only the offset to the server
// makes them due, with the wall clock standing still.
TEST(TxVideoItemManager, DispatchLinesFollowTheServerAlignedClock) {
  ovktest::LogCapture capture;
  ExposedManager manager;
  FakeRenderTarget target(1);
  manager.addRenderItem(&target);
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));
  const int64_t wallDelta = gDeltaOfSteadyAndWallTime.load();
  const uint64_t serverDelta = gDeltaOfTimestampWithServer.load();
  // Due now on either clock: the next tick writes its line and renews the stamp.
  gDeltaOfSteadyAndWallTime.store(wallDelta - 60000);
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));
  capture.clear();
  gDeltaOfTimestampWithServer.store(serverDelta - 30000);  // the server's clock 30 s ahead
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_DEBUG, "<VideoDispatcher> <VideoItemMgr> dispatch videoFrame"), 1)
      << capture.dump();
  gDeltaOfTimestampWithServer.store(serverDelta);
  gDeltaOfSteadyAndWallTime.store(wallDelta);
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));  // the clock went back: due again, and restarted
  QCoreApplication::sendPostedEvents(&manager);
}

// Moves the diagnostics clock on for one test and back at its end.
class ClockShift {
 public:
  ClockShift() : saved_(gDeltaOfSteadyAndWallTime.load()) {}
  ~ClockShift() { gDeltaOfSteadyAndWallTime.store(saved_); }
  void advance(int64_t ms) { gDeltaOfSteadyAndWallTime -= ms; }

 private:
  const int64_t saved_;
};

// Frames of a uid that no target of the manager was ever bound to give one warning naming the uid
// and what to register, after a grace period for a layout still being built; uids a target was bound
// to (a participant taken off the screen), and uids already named, stay quiet; many at once share
// one line, and at most one line comes every 30 s.
TEST(TxVideoItemManager, FramesThatNoTargetWasEverBoundToGiveOneWarningPerUid) {
  ovktest::LogCapture capture(LOG_LEVEL_WARN);
  ClockShift clock;
  ExposedManager manager;
  FakeRenderTarget shown(1), offScreen(2), rebound(0);
  manager.addRenderItems({&shown, &offScreen, &rebound});
  rebound.setUid(3);  // bound after registration: it counts once it is given a frame
  tickOnOtherThread(manager, batchOf({{1, 8, 8}, {3, 8, 8}}));
  manager.removeRenderItem(&offScreen);  // taken off before any frame of it came
  manager.removeRenderItem(&rebound);
  const std::string prefix = "<VideoDispatcher> <VideoItemMgr> frames of ";
  const auto warnings = [&] { return capture.countPrefix(LOG_LEVEL_WARN, prefix); };
  const auto line = [&](const std::string& uids, bool one) {
    return withPointer(prefix + uids + " arrive, but no render target shows " + (one ? "it" : "them") +
                           ": register " + (one ? "one" : "one for each") +
                           " with addRenderItem (addItem for a QML item) and bind it to the uid (setUid or "
                           "setUidString) - this: ",
                       static_cast<QObject*>(&manager));
  };
  const std::vector<Frame> everyone = {{1, 8, 8}, {2, 8, 8}, {3, 8, 8}, {4, 8, 8}, {5, 8, 8}, {6, 8, 8}};

  tickOnOtherThread(manager, batchOf(everyone));
  clock.advance(2900);
  tickOnOtherThread(manager, batchOf(everyone));
  EXPECT_EQ(warnings(), 0) << "within the grace period\n" << capture.dump();

  clock.advance(100);
  tickOnOtherThread(manager, batchOf(everyone));
  EXPECT_EQ(capture.count(LOG_LEVEL_WARN, line("uids 4, 5 and 6", false)), 1) << capture.dump();
  EXPECT_EQ(warnings(), 1) << capture.dump();

  // Named once; a newcomer waits for its grace and for the next line's turn.
  capture.clear();
  clock.advance(3000);
  tickOnOtherThread(manager, batchOf({{4, 8, 8}, {5, 8, 8}, {7, 8, 8}}));
  clock.advance(3000);
  tickOnOtherThread(manager, batchOf({{4, 8, 8}, {5, 8, 8}, {7, 8, 8}}));
  EXPECT_EQ(warnings(), 0) << capture.dump();
  clock.advance(24000);  // 30 s after the first line
  tickOnOtherThread(manager, batchOf({{4, 8, 8}, {7, 8, 8}}));
  EXPECT_EQ(capture.count(LOG_LEVEL_WARN, line("uid 7", true)), 1) << capture.dump();
  EXPECT_EQ(warnings(), 1) << capture.dump();

  // A host feeding a crowd no target shows gets one line for all of them.
  capture.clear();
  std::vector<Frame> crowd;
  for (long long uid = 100; uid < 140; ++uid) crowd.push_back({uid, 8, 8});
  tickOnOtherThread(manager, batchOf(crowd));
  clock.advance(30000);
  tickOnOtherThread(manager, batchOf(crowd));
  clock.advance(60000);
  tickOnOtherThread(manager, batchOf(crowd));
  EXPECT_EQ(capture.count(LOG_LEVEL_WARN, line("uids 100, 101, 102, 103 and 36 more", false)), 1) << capture.dump();
  EXPECT_EQ(warnings(), 1) << capture.dump();
  QCoreApplication::sendPostedEvents(&manager);
}

TEST(TxVideoItemManager, RenderProxyFoundByInterfaceName) {
  FakeRenderTarget target(3);
  QObject plain;
  EXPECT_EQ(TxVideoItemManager::renderProxyOf(&target), static_cast<TxVideoRenderProxyItem*>(&target));
  EXPECT_EQ(qobject_cast<TxVideoRenderProxyItem*>(static_cast<QObject*>(&target)),
            static_cast<TxVideoRenderProxyItem*>(&target));
  EXPECT_EQ(TxVideoItemManager::renderProxyOf(&plain), nullptr);
  EXPECT_EQ(TxVideoItemManager::renderProxyOf(nullptr), nullptr);
}

// The batch crosses in an event of the registered type, which the manager takes itself; a plain
// event of another type goes to QObject.
TEST(TxVideoItemManager, BatchesCrossInTheRegisteredEventType) {
  const QEvent::Type type = TxVideoItemProcessEvent::eventType();
  EXPECT_GE(type, QEvent::User);
  EXPECT_LE(type, QEvent::MaxUser);
  EXPECT_NE(QEvent::registerEventType(type), type) << "the type is not registered";

  struct Manager : ExposedManager {
    void customEvent(QEvent*) override { ++customEvents; }
    int customEvents = 0;
  } manager;
  FakeRenderTarget target(1);
  manager.addRenderItem(&target);
  struct TypeRecorder : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() >= QEvent::User) types.push_back(e->type());
      return false;
    }
    std::vector<int> types;
  } recorder;
  manager.installEventFilter(&recorder);
  tickOnOtherThread(manager, batchOf({{1, 8, 8}}));
  QCoreApplication::sendPostedEvents(&manager);
  EXPECT_EQ(recorder.types, std::vector<int>{type});
  EXPECT_EQ(target.shownCount(), 1);
  EXPECT_EQ(manager.customEvents, 0);

  QEvent other(static_cast<QEvent::Type>(QEvent::registerEventType()));
  QCoreApplication::sendEvent(&manager, &other);
  EXPECT_EQ(manager.customEvents, 1) << "another user event was not left to QObject";
  EXPECT_EQ(target.shownCount(), 1);
  manager.removeEventFilter(&recorder);
  manager.removeRenderItem(&target);
}

namespace {

// A host's own target class that does nothing about its registrations.
class BareTarget : public TxVideoRenderProxyItem {
 public:
  qint64 uid() override { return 1; }
  QString uidString() override { return "1"; }
  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>&) override { ++calls; }
  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>&) override { ++calls; }
  int calls = 0;
};

}  // namespace

// Targets deleted while registered (a host deletes tiles through their parents): every manager
// forgets them, also in the middle of a batch that the GUI thread is showing, and the others go on.
TEST(TxVideoItemManager, ATargetThatIsDestroyedLeavesEveryManager) {
  ExposedManager speakers, thumbnails;
  auto* leaving = new FakeRenderTarget(1);
  auto* bare = new BareTarget;
  FakeRenderTarget staying(1);
  speakers.addRenderItems({leaving, bare, &staying});
  thumbnails.addRenderItems({&staying, leaving});
  delete leaving;
  delete bare;
  for (ExposedManager* m : {&speakers, &thumbnails}) {
    tickOnOtherThread(*m, batchOf({{1, 8, 8}}));
    QCoreApplication::sendPostedEvents(m);
  }
  EXPECT_EQ(staying.preparedCount(), 2);
  EXPECT_EQ(staying.shownCount(), 2);

  // A slot of the host deletes a tile while the batch is being shown: the tile is skipped.
  FakeRenderTarget deleter(2), last(2);
  auto* doomed = new FakeRenderTarget(2);
  speakers.addRenderItems({&deleter, doomed, &last});
  deleter.onShow = [&](TxVideoFramePacket&) {
    delete doomed;
    doomed = nullptr;
  };
  tickOnOtherThread(speakers, batchOf({{2, 8, 8}}));
  QCoreApplication::sendPostedEvents(&speakers);
  EXPECT_EQ(doomed, nullptr);
  EXPECT_EQ(last.shownCount(), 1);
  deleter.onShow = nullptr;
  tickOnOtherThread(speakers, batchOf({{2, 8, 8}}));
  QCoreApplication::sendPostedEvents(&speakers);
  EXPECT_EQ(deleter.shownCount(), 2);
  EXPECT_EQ(last.shownCount(), 2);
}

// A target destroyed while the dispatch thread prepares a frame for it waits for that to finish.
TEST(TxVideoItemManager, DestroyingATargetWaitsForItsFrameInProgress) {
  ExposedManager manager;
  auto* target = new FakeRenderTarget(1);
  ovktest::CountLatch entered, go, destroyed;
  std::atomic<bool> prepareFinished{false};
  target->onPrepare = [&](TxVideoFramePacket&) {
    entered.countUp();
    go.waitFor(1);
    prepareFinished.store(true);
  };
  manager.addRenderItem(target);
  std::thread tick([&] { manager.processVideoFrames(batchOf({{1, 8, 8}})); });
  ASSERT_TRUE(entered.waitFor(1));
  std::atomic<bool> finishedBeforeReturn{false};
  std::thread deleter([&] {
    delete target;
    finishedBeforeReturn.store(prepareFinished.load());
    destroyed.countUp();
  });
  EXPECT_FALSE(destroyed.waitFor(1, 250)) << "the target was gone while its frame was being prepared";
  go.countUp();
  deleter.join();
  tick.join();
  EXPECT_TRUE(finishedBeforeReturn.load());
  QCoreApplication::sendPostedEvents(&manager);  // the batch finds nobody to show it
}

// The whole road: frames fed from several threads through a running dispatcher reach their targets.
TEST(TxVideoItemManager, FramesFromADispatcherReachTheirTargets) {
  auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
  TxVideoItemManager manager;
  manager.setVideoFrameDispatcher(dispatcher);
  manager.setVideoFrameDispatcher(nullptr);  // ignored
  FakeRenderTarget a(10), b(20), c(10);
  manager.addRenderItems({&a, &b, &c});
  std::mutex sizesMutex;  // guards: sizes
  std::map<QString, int> sizes;
  QObject::connect(&manager, &TxVideoItemManager::videoSizeChanged, &manager,
                   [&](const QString& uid, int, int) {
                     std::lock_guard<std::mutex> lock(sizesMutex);
                     ++sizes[uid];
                   });
  DeathThreads deaths;
  dispatcher->start();
  ovktest::CountLatch fedEnough;
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  // Uid 30 has no target. Its buffers must be released off the GUI thread as well, and it must not
  // show up among the sizes.
  for (long long uid : {10LL, 20LL, 30LL}) {
    feeders.emplace_back([&, uid] {
      for (int i = 0; !stop.load(); ++i) {
        dispatcher->feedVideoFrame(TxSoftwareVideoBuffer::create(0, 32, 24), nullptr, uid, false);
        // True once in each feeder, after its 201st frame. Waiting for three counts therefore
        // makes sure that the feeder of uid 30 has run too, which no target could tell.
        if (i == 200) fedEnough.countUp();
      }
    });
  }
  EXPECT_TRUE(a.waitForFrames(3));
  EXPECT_TRUE(b.waitForFrames(3));
  EXPECT_TRUE(c.waitForFrames(3));
  EXPECT_TRUE(fedEnough.waitFor(3));
  stop.store(true);
  // The feeders end before the dispatcher is stopped, and the events still queued are run last, so
  // the checks below look at figures that no longer change.
  for (auto& t : feeders) t.join();
  dispatcher->stop();
  QCoreApplication::sendPostedEvents(&manager);

  for (FakeRenderTarget* t : {&a, &b, &c}) {
    for (const auto& seen : t->prepared()) EXPECT_EQ(seen.packetUid, t->uid());
    for (const auto& seen : t->shown()) EXPECT_EQ(seen.thread, std::this_thread::get_id());
  }
  const auto threads = deaths.threads();
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "no engine buffer died on the GUI thread";
  // Sizes are signalled through the queue (the receiver lives on this thread), once per uid.
  ovktest::waitUntil([&] {
    // Held only for this look. The slot that fills sizes runs on this same thread and takes the
    // same mutex, which is not recursive, so the lock must be free while events are handled.
    std::lock_guard<std::mutex> lock(sizesMutex);
    return sizes.size() == 2;
  });
  std::lock_guard<std::mutex> lock(sizesMutex);
  // Each feeder sends 32x24 throughout, so after the first frame the size does not change and one
  // signal per uid is all there is.
  EXPECT_EQ(sizes, (std::map<QString, int>{{"10", 1}, {"20", 1}}));
}

// A manager destroyed while a tick is inside it waits for the tick; later ticks find it gone.
TEST(TxVideoItemManager, DestroyingTheManagerWaitsForATickInProgress) {
  auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
  auto* manager = new TxVideoItemManager;
  manager->setVideoFrameDispatcher(dispatcher);
  FakeRenderTarget target(1);
  ovktest::CountLatch entered, go;
  std::atomic<bool> prepareFinished{false};
  std::atomic<bool> first{true};
  target.onPrepare = [&](TxVideoFramePacket&) {
    // Only the first frame is held back; exchange returns true once, and a later call would pass
    // straight through.
    if (!first.exchange(false)) return;
    entered.countUp();
    go.waitFor(1);
    // Set after the gate, so it is true only once the tick has been let go and the prepare call is
    // about to return.
    prepareFinished.store(true);
  };
  manager->addRenderItem(&target);
  DeathThreads deaths;
  dispatcher->start();
  dispatcher->feedVideoFrame(TxSoftwareVideoBuffer::create(0, 8, 8), nullptr, 1, false);
  ASSERT_TRUE(entered.waitFor(1));

  // The tick stays held while the manager is destroyed on another thread: a destructor that does
  // not wait returns meanwhile; one that waits is still inside when the tick is let go.
  ovktest::CountLatch destroyed;
  std::atomic<bool> finishedBeforeReturn{false};
  std::thread deleter([&] {
    delete manager;
    // Read straight after the delete: it can be relied on to be true only if the destructor waited
    // for the prepare call to end.
    finishedBeforeReturn.store(prepareFinished.load());
    destroyed.countUp();
  });
  // This wait is meant to run out. It gives a destructor that does not wait the time to return and
  // be noticed.
  EXPECT_FALSE(destroyed.waitFor(1, 250)) << "the destructor returned while a tick was inside";
  // The tick must be released before the join: the deleter waits for the tick and the tick waits
  // for this latch.
  go.countUp();
  deleter.join();
  EXPECT_TRUE(finishedBeforeReturn.load()) << "the destructor returned before the tick ended";

  // Ticks after the manager went discard their batches.
  const int64_t liveBefore = TxVideoImageBuffer::liveCount();
  const int deathsBefore = deaths.deaths();
  dispatcher->feedVideoFrame(TxSoftwareVideoBuffer::create(0, 8, 8), nullptr, 1, false);
  // Feeding only queues the frame, so the test waits for the buffer's death as the sign that a
  // tick has dealt with the batch.
  EXPECT_TRUE(ovktest::waitUntil([&] { return deaths.deaths() > deathsBefore; }));
  dispatcher->stop();
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore);
  // The target outlives the manager, so a stray call would be counted here; the one entry is from
  // the tick that was held.
  EXPECT_EQ(target.preparedCount(), 1);
}
