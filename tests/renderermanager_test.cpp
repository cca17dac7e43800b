// Repaint pacing of the renderer manager: what gets painted, when (on a clock the test drives), and on
// which thread. The repaint probe sees every update() the manager makes, on the thread making it.

#include <gtest/gtest.h>

#include <QFile>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QSignalSpy>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "renderermanager.h"
#include "ovktestseam.h"
#include "waitfor.h"

namespace {

std::atomic<int64_t> g_fakeNow{0};
int64_t fakeNow() { return g_fakeNow.load(); }

struct Repaint {
  const void* target;
  int64_t at;  // fake clock at the call
};

// Filled by the probe on whatever thread repaints.
struct RepaintLog {
  mutable std::mutex mutex;  // guards: all fields
  std::vector<Repaint> repaints;
  int offThread = 0;
};
RepaintLog g_log;

void probe(QObject* target) {
  const bool ownThread = target->thread() == QThread::currentThread();
  std::lock_guard<std::mutex> lock(g_log.mutex);
  if (!ownThread) ++g_log.offThread;
  g_log.repaints.push_back({target, g_fakeNow.load()});
}

int paints(const void* target) {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  int n = 0;
  for (const Repaint& r : g_log.repaints) n += r.target == target;
  return n;
}

std::vector<Repaint> repaints() {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  return g_log.repaints;
}

int offThreadRepaints() {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  return g_log.offThread;
}

std::unique_ptr<QQuickItem> makeItem() {
  auto item = std::make_unique<QQuickItem>();
  item->setFlag(QQuickItem::ItemHasContents);
  return item;
}

void request(QObject* target) {
  if (auto* item = qobject_cast<QQuickItem*>(target))
    RendererManager::Instance().Update(item, RendererManager::UpdateRenderer);
  else if (auto* widget = qobject_cast<QWidget*>(target))
    RendererManager::Instance().Update(widget, RendererManager::UpdateFrame);
}

void removeTarget(QObject* target) {
  if (auto* item = qobject_cast<QQuickItem*>(target))
    RendererManager::Instance().Remove(item);
  else if (auto* widget = qobject_cast<QWidget*>(target))
    RendererManager::Instance().Remove(widget);
}

// Runs `body` on a new thread and waits for it while the GUI thread keeps processing events.
void onWorker(const std::function<void()>& body) {
  std::thread worker(body);
  worker.join();
}

class RendererManagerTest : public ::testing::Test {
 protected:
  RendererManager& mgr = RendererManager::Instance();

  void SetUp() override {
    mgr.stop();
    mgr.SetFps(24);
    mgr.SetDelayUpdate(false);
    ovk::testseam::setPacingClock(nullptr);
    QCoreApplication::processEvents();
    {
      std::lock_guard<std::mutex> lock(g_log.mutex);
      g_log.repaints.clear();
      g_log.offThread = 0;
    }
    ovk::testseam::setRepaintProbe(&probe);
  }

  void TearDown() override {
    EXPECT_EQ(offThreadRepaints(), 0) << "update() ran off its object's thread";
    for (auto& item : items_) mgr.Remove(item.get());
    for (auto& widget : widgets_) mgr.Remove(widget.get());
    mgr.stop();
    mgr.SetDelayUpdate(false);
    mgr.SetFps(24);
    ovk::testseam::setPacingClock(nullptr);
    QCoreApplication::processEvents();
    ovk::testseam::setRepaintProbe(nullptr);
  }

  // Paced, on the test's clock, starting far from any time an earlier test left behind.
  int64_t startPacedClock() {
    static int64_t base = 1000000;
    base += 1000000;
    g_fakeNow = base;
    ovk::testseam::setPacingClock(&fakeNow);
    mgr.SetDelayUpdate(true);
    return base;
  }
  void at(int64_t t) { g_fakeNow = t; }

  QQuickItem* item() {
    items_.push_back(makeItem());
    return items_.back().get();
  }
  QWidget* widget() {
    widgets_.push_back(std::make_unique<QWidget>());
    return widgets_.back().get();
  }
  void destroy(QObject* target) {
    for (auto& p : items_)
      if (p.get() == target) p.reset();
    for (auto& p : widgets_)
      if (p.get() == target) p.reset();
  }

  std::vector<std::unique_ptr<QQuickItem>> items_;
  std::vector<std::unique_ptr<QWidget>> widgets_;
};

TEST_F(RendererManagerTest, PacingOffRepaintsEveryRequestAtOnce) {
  QQuickItem* a = item();
  QWidget* w = widget();
  for (int i = 0; i < 3; ++i) {
    mgr.Update(a, RendererManager::UpdateFrame);
    mgr.Update(w, RendererManager::UpdateFrame);
  }
  EXPECT_EQ(paints(a), 3);
  EXPECT_EQ(paints(w), 3);
  mgr.Update(static_cast<QQuickItem*>(nullptr), 0);
  mgr.Update(static_cast<QWidget*>(nullptr), 0);
  EXPECT_EQ(repaints().size(), 6u);
}

TEST_F(RendererManagerTest, RequestsWithinTheSpacingParkUntilOneAfterItFlushes) {
  const int64_t t0 = startPacedClock();
  QQuickItem* a = item();
  QQuickItem* b = item();
  QQuickItem* c = item();
  QQuickItem* d = item();

  mgr.Update(a, 1);
  EXPECT_EQ(paints(a), 1);
  at(t0 + 5);
  mgr.Update(b, 1);
  EXPECT_EQ(paints(b), 1) << "another item's first request in the period repaints at once";
  at(t0 + 10);
  mgr.Update(b, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(paints(b), 1) << "10 ms after a flush the item's next request parks";

  at(t0 + 50);
  mgr.Update(c, 1);
  EXPECT_EQ(paints(b), 2);
  EXPECT_EQ(paints(c), 1);
  const auto log = repaints();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].target, b) << "parked items first, then the caller";
  EXPECT_EQ(log[3].target, c);

  at(t0 + 50 + 42);
  mgr.Update(d, 1);
  EXPECT_EQ(paints(b), 2) << "the flush emptied the list";
  EXPECT_EQ(paints(d), 1);
}

TEST_F(RendererManagerTest, BurstIsPacedAndItsLastRequestsArePainted) {
  const int64_t t0 = startPacedClock();
  std::vector<QQuickItem*> burst = {item(), item(), item()};
  std::map<const void*, int64_t> lastRequest;
  for (int64_t t = 0; t <= 300; t += 3) {
    at(t0 + t);
    QQuickItem* target = burst[static_cast<size_t>(t / 3) % burst.size()];
    mgr.Update(target, 1);
    lastRequest[target] = t0 + t;
  }
  // Each item asked 33 or 34 times; it is painted about once per period of min_duration_ (41 ms
  // at the default 24 fps): at its first request in a period, its later ones wait for the next.
  std::vector<int64_t> flushes;
  for (const Repaint& r : repaints())
    if (flushes.empty() || flushes.back() != r.at) flushes.push_back(r.at);
  ASSERT_GE(flushes.size(), 2u);
  for (QQuickItem* target : burst) {
    std::vector<int64_t> moments;  // a flush repaints an item parked twice twice, at one moment
    for (const Repaint& r : repaints())
      if (r.target == target && (moments.empty() || moments.back() != r.at)) moments.push_back(r.at);
    EXPECT_GE(moments.size(), size_t(300 / 41 - 1));
    EXPECT_LE(moments.size(), size_t(300 / 41 + 2));
  }

  at(flushes.back() + 42);  // no further request: the flush timer must finish the burst
  for (QQuickItem* target : burst) {
    EXPECT_TRUE(ovktest::waitUntil([&] {
      for (const Repaint& r : repaints())
        if (r.target == target && r.at >= lastRequest[target]) return true;
      return false;
    })) << "the last request of an item was never painted";
  }
}

// A wall's tiles at the cap rate: every tick each tile asks once, a few milliseconds after the
// first; each request must be painted before the tile's next frame arrives, tick after tick.
TEST_F(RendererManagerTest, TilesAskingOncePerTickAtTheCapRateArePaintedEveryTick) {
  ASSERT_TRUE(mgr.SetFps(30));
  const int64_t t0 = startPacedClock();
  std::vector<QQuickItem*> tiles = {item(), item(), item()};
  for (int tick = 0; tick < 30; ++tick) {
    const int64_t t = t0 + tick * 33;
    for (size_t i = 0; i < tiles.size(); ++i) {
      at(t + int64_t(i));
      mgr.Update(tiles[i], 0);
    }
    at(t + 20);
    ASSERT_TRUE(ovktest::waitUntil([&] {
      for (QQuickItem* tile : tiles)
        if (paints(tile) < tick + 1) return false;
      return true;
    })) << "tick " << tick;
  }
}

TEST_F(RendererManagerTest, ParkedRequestWithoutFollowUpIsPaintedWhenTheSpacingEnds) {
  const int64_t t0 = startPacedClock();
  QQuickItem* a = item();
  QQuickItem* b = item();
  mgr.Update(a, 1);
  at(t0 + 10);
  mgr.Update(b, 1);
  mgr.Update(b, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(paints(b), 1);

  at(t0 + 10 + 41);  // min_duration_ after it was parked
  ASSERT_TRUE(ovktest::waitUntil([&] { return paints(b) == 2; }));
  EXPECT_LE(repaints().back().at, t0 + 10 + 41);

  // The same on the real clock, parked from another thread.
  ovk::testseam::setPacingClock(nullptr);
  QQuickItem* c = item();
  onWorker([&] {
    mgr.Update(a, 1);
    mgr.Update(c, 1);
  });
  EXPECT_TRUE(ovktest::waitUntil([&] { return paints(c) >= 1; }));
}

TEST_F(RendererManagerTest, SetFpsAcceptsTwoToThirtyAndTheSpacingFollows) {
  struct Case {
    int fps;
    bool accepted;
    int spacing;  // min_duration_ in effect afterwards
  };
  const Case cases[] = {{30, true, 33}, {31, false, 41}, {1, false, 41}, {2, true, 500},
                        {0, false, 41}, {-24, false, 41}, {24, true, 41}, {7, true, 142}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    ASSERT_TRUE(mgr.SetFps(24));
    EXPECT_EQ(mgr.SetFps(c.fps), c.accepted);
    EXPECT_EQ(mgr.GetFps(), c.accepted ? c.fps : 24);

    const int64_t t0 = startPacedClock();
    QQuickItem* first = item();
    QQuickItem* flusher = item();
    mgr.Update(first, 1);
    at(t0 + c.spacing);
    mgr.Update(first, 1);
    EXPECT_EQ(paints(first), 1) << "a request exactly min_duration_ after a flush parks";
    at(t0 + c.spacing + 1);
    mgr.Update(flusher, 1);
    EXPECT_EQ(paints(first), 2);
  }
}

TEST_F(RendererManagerTest, ClockGoingBackwardsFlushesAtOnce) {
  const int64_t t0 = startPacedClock();
  QQuickItem* a = item();
  QQuickItem* b = item();
  QQuickItem* c = item();
  mgr.Update(a, 1);
  at(t0 + 10);
  mgr.Update(b, 1);
  mgr.Update(b, 1);
  at(t0 - 5);
  mgr.Update(c, 1);
  EXPECT_EQ(paints(b), 2);
  EXPECT_EQ(paints(c), 1);

  // And the flush timer treats a backward step the same way.
  at(t0 - 5 + 10);
  mgr.Update(c, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(paints(c), 1);
  at(t0 - 1000);
  EXPECT_TRUE(ovktest::waitUntil([&] { return paints(c) == 2; }));
}

TEST_F(RendererManagerTest, ParkedDuplicateBeyond24EntriesIsRefusedWithAnInfoLine) {
  ovktest::LogCapture capture;
  const int64_t t0 = startPacedClock();
  QQuickItem* x = item();
  QQuickItem* a = item();
  QQuickItem* b = item();
  mgr.Update(x, 1);
  at(t0 + 10);
  for (int i = 0; i < 26; ++i) mgr.Update(a, 1);  // the first repaints; duplicates are kept up to 24 entries
  mgr.Update(a, 1);
  mgr.Update(b, 1);
  const std::string line = "block update items. size:25. fps:24,min_duration_:41.current:" +
                           std::to_string(t0 + 10) + ",last:" + std::to_string(t0) + ",diff:10";
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1) << capture.dump();

  at(t0 + 60);
  mgr.Update(x, 1);
  EXPECT_EQ(paints(a), 26);
  EXPECT_EQ(paints(b), 1);
}

// Whichever way a request waits, a removed or destroyed object is not touched afterwards
// (AddressSanitizer would catch the destroyed one).
TEST_F(RendererManagerTest, RemovedOrDestroyedObjectIsNeverTouched) {
  enum class Path { Parked, Forwarded, Batched };
  enum class Fate { Removed, Destroyed };
  struct Case {
    const char* name;
    Path path;
    Fate fate;
  };
  const Case cases[] = {
      {"parked item removed", Path::Parked, Fate::Removed},
      {"parked item destroyed", Path::Parked, Fate::Destroyed},
      {"item forwarded from a worker, removed", Path::Forwarded, Fate::Removed},
      {"item forwarded from a worker, destroyed", Path::Forwarded, Fate::Destroyed},
      {"batched widget removed", Path::Batched, Fate::Removed},
      {"batched widget destroyed", Path::Batched, Fate::Destroyed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QObject* victim = nullptr;
    QObject* witness = nullptr;
    int64_t t0 = 0;
    switch (c.path) {
      case Path::Parked:
        t0 = startPacedClock();
        mgr.Update(item(), 1);
        victim = item();
        witness = item();
        at(t0 + 10);
        request(victim);  // its first in the period: painted at once
        request(victim);  // parked
        break;
      case Path::Forwarded:
        mgr.SetDelayUpdate(false);
        victim = item();
        witness = item();
        onWorker([&] {
          request(victim);
          request(witness);
        });
        break;
      case Path::Batched:
        mgr.SetDelayUpdate(true);
        mgr.start();
        victim = widget();
        witness = widget();
        request(victim);
        request(witness);
        break;
    }
    const void* victimAddress = victim;
    const int paintedBefore = paints(victim);
    if (c.fate == Fate::Removed)
      removeTarget(victim);
    else
      destroy(victim);
    if (c.path == Path::Parked) {
      at(t0 + 60);
      request(witness);
    }
    EXPECT_TRUE(ovktest::waitUntil([&] { return paints(witness) >= 1; }));
    at(g_fakeNow + 1000);  // let a flush timer run too
    QCoreApplication::processEvents();
    EXPECT_EQ(paints(victimAddress), paintedBefore);
    mgr.stop();
  }
}

// Threads of this process, as the kernel counts them.
int threadCount() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
  }
  return -1;
}

TEST_F(RendererManagerTest, BatchThreadCollectsWidgetsWhileItRuns) {
  QWidget* w = widget();
  mgr.stop();  // without start: nothing
  EXPECT_FALSE(mgr.isRunning());

  mgr.SetDelayUpdate(true);
  mgr.Update(w, 0);
  EXPECT_EQ(paints(w), 1) << "with pacing on but no batch thread, widgets repaint at once";

  const int threadsBefore = threadCount();
  mgr.start();
  EXPECT_EQ(threadCount(), threadsBefore + 1) << "start() runs one batch thread";
  mgr.start();
  EXPECT_EQ(threadCount(), threadsBefore + 1) << "a second start() made another thread";
  EXPECT_TRUE(mgr.isRunning());
  for (int i = 0; i < 5; ++i) mgr.Update(w, 0);
  EXPECT_EQ(paints(w), 1) << "collected, not painted by the caller";
  ASSERT_TRUE(ovktest::waitUntil([&] { return paints(w) == 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(paints(w), 2) << "five requests, one repaint";

  mgr.stop();
  EXPECT_FALSE(mgr.isRunning());
  EXPECT_EQ(threadCount(), threadsBefore) << "stop() ended the batch thread";
  mgr.Update(w, 0);
  EXPECT_EQ(paints(w), 3) << "after stop() widgets repaint at once again";

  // A widget still collected when the thread stops is painted all the same.
  QWidget* late = widget();
  mgr.start();
  mgr.Update(late, 0);
  mgr.stop();
  EXPECT_TRUE(ovktest::waitUntil([&] { return paints(late) == 1; }));
}

// Requests from many threads at once, in every mode; no update() may run off the object's thread
// (the probe counts any, TearDown asserts none) and every object gets painted.
TEST_F(RendererManagerTest, RequestsFromWorkerThreadsRepaintOnTheObjectsThread) {
  struct Mode {
    const char* name;
    bool delay;
    bool batch;
  };
  const Mode modes[] = {{"pacing off", false, false}, {"pacing on", true, false},
                        {"pacing on, batch thread", true, true}};
  ovktest::LogCapture quiet(LOG_LEVEL_INFO);  // refused duplicates of the shared item log a line each
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    mgr.SetDelayUpdate(mode.delay);
    if (mode.batch) mgr.start();
    constexpr int kThreads = 4;
    std::vector<std::vector<QObject*>> targets(kThreads);
    QQuickItem* shared = item();
    for (auto& own : targets) own = {item(), item(), widget(), widget()};

    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          request(targets[static_cast<size_t>(t)][static_cast<size_t>(i) % 4]);
          RendererManager::Instance().Update(shared, RendererManager::UpdateRenderer);
        }
        done.fetch_add(1);
      });
    }
    // The GUI thread keeps running its event loop meanwhile, as it would in the application.
    EXPECT_TRUE(ovktest::waitUntil([&] { return done.load() == kThreads; }));
    for (auto& worker : workers) worker.join();

    EXPECT_TRUE(ovktest::waitUntil([&] {
      if (paints(shared) == 0) return false;
      for (const auto& own : targets)
        for (QObject* target : own)
          if (paints(target) == 0) return false;
      return true;
    }));
    mgr.stop();
  }
  EXPECT_EQ(offThreadRepaints(), 0);
}

TEST_F(RendererManagerTest, GlobalObjectIsTheQmlContextObject) {
  QQmlEngine engine;
  QQmlContext context(engine.rootContext());
  mgr.SetContextObject(nullptr);
  mgr.SetContextObject(&context);
  auto* global = qobject_cast<GlobalObject*>(context.contextObject());
  ASSERT_NE(global, nullptr);

  QQmlExpression useOpenGL(&context, nullptr, "useOpenGL");
  EXPECT_TRUE(useOpenGL.evaluate().toBool());

  QSignalSpy changed(global, &GlobalObject::useOpenGLChanged);
  global->setUseOpenGL(true);  // unchanged, still announced
  global->setUseOpenGL(false);
  ASSERT_EQ(changed.count(), 2);
  EXPECT_TRUE(changed.at(0).at(0).toBool());
  EXPECT_FALSE(changed.at(1).at(0).toBool());
  EXPECT_FALSE(useOpenGL.evaluate().toBool());
  global->setUseOpenGL(true);
}

}  // namespace
