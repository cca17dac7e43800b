#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QThread>
#include <QTimer>
#include <QtTest/QTest>

#include <memory>
#include <mutex>
#include <set>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txclock.h>

#include "glpixels.h"
#include "logcapture.h"
#include "openglvideorenderer.h"
#include "qmlview.h"
#include "renderermanager.h"
#include "ovktestseam.h"
#include "txvideostatistics.h"
#include "videorenderitem.h"
#include "videorendernode.h"
#include "waitfor.h"

using ovktest::pixelNear;
using ovktest::plainPattern;

namespace {

const ostrel::Rgb kWhite{255, 255, 255};
const ostrel::Rgb kOverlay{0, 255, 0};
const ostrel::Rgb kCover{255, 0, 255};
const QRect kVideoRect(20, 10, 120, 90);

// Every repaint the renderer manager makes, by target.
class RepaintLog {
 public:
  RepaintLog() {
    instance() = this;
    ovk::testseam::setRepaintProbe(&RepaintLog::probe);
  }
  ~RepaintLog() {
    ovk::testseam::setRepaintProbe(nullptr);
    instance() = nullptr;
  }
  int count(const QObject* target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(targets_.count(target));
  }

 private:
  static RepaintLog*& instance() {
    static RepaintLog* log = nullptr;
    return log;
  }
  static void probe(QObject* target) {
    if (RepaintLog* log = instance()) {
      std::lock_guard<std::mutex> lock(log->mutex_);
      log->targets_.insert(target);
    }
  }
  mutable std::mutex mutex_;  // guards: targets_
  std::multiset<const QObject*> targets_;
};

int putPattern(int format, int64_t uid, int w = 64, int h = 48) {
  return FrameTokenTable::instance().put(ostrel::makeTestPatternBuffer(format, w, h, plainPattern(uid)),
                                         std::make_shared<PmrVideoFrameContext>());
}

// A white scene with the video item, a rectangle partly over it and one beside it (both drawn after
// the video item, so they show whether it left GL state behind).
class VideoScene {
 public:
  VideoScene() {
    exposed_ = ovktest::showQml(view_, R"(
      import QtQuick 2.15
      import OvkTest 1.0
      Rectangle {
        width: 200; height: 150; color: "white"
        VideoItem { objectName: "video"; x: 20; y: 10; width: 120; height: 90 }
        Rectangle { objectName: "cover"; x: 100; y: 50; width: 20; height: 20; color: "#ff00ff" }
        Rectangle { x: 155; y: 110; width: 40; height: 30; color: "#00ff00" }
        VideoItem { objectName: "second"; x: 150; y: 10; width: 40; height: 40 }
      })") != nullptr;
  }
  bool exposed() const { return exposed_; }
  QQuickView& view() { return view_; }
  VideoRenderItem* item(const char* name = "video") {
    return view_.rootObject()->findChild<VideoRenderItem*>(name);
  }
  QImage grab() { return view_.grabWindow(); }
  // Waits until the pattern of `uid` shows in `rect`.
  bool waitForPattern(int64_t uid, const QRect& rect = kVideoRect, int w = 64, int h = 48) {
    return ovktest::waitUntil([&] {
      const QImage img = grab();
      for (const auto& p : ovktest::patternProbes(w, h, uid, rect)) {
        if (!pixelNear(img, p.x, p.y, p.colour)) return false;
      }
      return true;
    });
  }

 private:
  QQuickView view_;
  bool exposed_ = false;
};

}  // namespace

TEST(VideoRenderItem, DeliveredFrameFillsTheItemInEveryFormat) {
  VideoScene scene;
  ASSERT_TRUE(scene.exposed());
  VideoRenderItem* item = scene.item();
  ASSERT_NE(item, nullptr);
  const int formats[] = {0, 23, 28};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "format " << formats[i]);
    EXPECT_EQ(item->deliverFrame(0, false, putPattern(formats[i], i + 1), 640, 480), 0);
    ASSERT_TRUE(scene.waitForPattern(i + 1));
    const QImage img = scene.grab();
    ovktest::expectPattern(img, 64, 48, i + 1, kVideoRect);
    // Whole item, stretched: its corner pixels are the corner markers.
    EXPECT_TRUE(pixelNear(img, kVideoRect.left(), kVideoRect.top(), ostrel::kMarkerTopLeft));
    EXPECT_TRUE(pixelNear(img, kVideoRect.right(), kVideoRect.top(), ostrel::kMarkerTopRight));
    EXPECT_TRUE(pixelNear(img, kVideoRect.left(), kVideoRect.bottom(), ostrel::kMarkerBottomLeft));
    EXPECT_TRUE(pixelNear(img, kVideoRect.left() - 1, kVideoRect.top(), kWhite, 0));
    EXPECT_TRUE(pixelNear(img, kVideoRect.left(), kVideoRect.bottom() + 1, kWhite, 0));
    // Items drawn after the video are intact, over it and beside it.
    EXPECT_TRUE(pixelNear(img, 110, 60, kCover, 0));
    EXPECT_TRUE(pixelNear(img, 170, 125, kOverlay, 0));
  }
  EXPECT_EQ(item->deliveredFrameCount(), 3);
}

TEST(VideoRenderItem, TokensAreTakenOnceAndPropertiesAreFixed) {
  VideoScene scene;
  ASSERT_TRUE(scene.exposed());
  VideoRenderItem* item = scene.item();
  const int token = putPattern(0, 4);
  EXPECT_EQ(item->deliverFrameHW(90, true, token), 0);
  EXPECT_EQ(item->deliverFrameHW(90, true, token), -1);
  EXPECT_EQ(item->deliverFrame(0, false, token, 0, 0), -1);
  EXPECT_EQ(item->deliverFrame(0, false, -1, 0, 0), -1);
  EXPECT_EQ(item->deliveredFrameCount(), 1);
  // Rotation and mirroring never turn the picture of the OpenGL renderer.
  ASSERT_TRUE(scene.waitForPattern(4));

  EXPECT_TRUE(item->setProperty("keepAspectRatio", false));
  EXPECT_EQ(item->property("keepAspectRatio").toBool(), true);
  EXPECT_EQ(item->property("dpi").toDouble(), 0.0);
  EXPECT_EQ(item->property("supportHW").toBool(), true);
  // Invokable from QML by name, like the host calls it.
  int result = 0;
  ASSERT_TRUE(QMetaObject::invokeMethod(item, "deliverFrame", Q_RETURN_ARG(int, result), Q_ARG(int, 0),
                                        Q_ARG(bool, false), Q_ARG(int, putPattern(23, 6)),
                                        Q_ARG(int, 0), Q_ARG(int, 0)));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(scene.waitForPattern(6));
}

TEST(VideoRenderItem, HiddenOrTinyItemRequestsNoRepaintButShowsTheFrameAtTheNextOne) {
  VideoScene scene;
  ASSERT_TRUE(scene.exposed());
  VideoRenderItem* item = scene.item();
  VideoRenderItem* second = scene.item("second");
  struct Case {
    const char* name;
    std::function<void()> hide;
    std::function<void()> reveal;  // a change that requests a repaint for another reason
  };
  const Case cases[] = {
      {"invisible", [&] { item->setVisible(false); }, [&] { item->setVisible(true); }},
      {"7x9", [&] { item->setSize(QSizeF(7, 9)); }, [&] { item->setSize(kVideoRect.size()); }},
  };
  int64_t uid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hide();
    RepaintLog repaints;
    EXPECT_EQ(item->deliverFrame(0, false, putPattern(0, uid), 0, 0), 0);
    // Another item's request, made after ours, has been painted: ours would have been too.
    EXPECT_EQ(second->deliverFrame(0, false, putPattern(28, 9), 0, 0), 0);
    ASSERT_TRUE(ovktest::waitUntil([&] { return repaints.count(second) > 0; }));
    EXPECT_EQ(repaints.count(item), 0);
    c.reveal();
    EXPECT_TRUE(scene.waitForPattern(uid));
    ++uid;
  }
}

namespace {

// Records where and with which context it dies.
struct RendererDeath {
  std::mutex mutex;  // guards: the fields below
  QThread* renderThread = nullptr;
  QOpenGLContext* renderContext = nullptr;
  QThread* deathThread = nullptr;
  QOpenGLContext* deathContext = nullptr;
  bool textureAliveAtDeath = false;
  ovktest::CountLatch died;
};
RendererDeath* g_death = nullptr;

class ObservedRenderer : public OpenGLVideoRenderer {
 public:
  void Render() override {
    OpenGLVideoRenderer::Render();
    std::lock_guard<std::mutex> lock(g_death->mutex);
    g_death->renderThread = QThread::currentThread();
    g_death->renderContext = QOpenGLContext::currentContext();
  }
  ~ObservedRenderer() override {
    {
      std::lock_guard<std::mutex> lock(g_death->mutex);
      g_death->deathThread = QThread::currentThread();
      g_death->deathContext = QOpenGLContext::currentContext();
    }
    g_death->died.countUp();
  }
};

}  // namespace

TEST(VideoRenderNode, DeletesItsRendererOnTheRenderThreadWithTheContextCurrent) {
  RendererDeath death;
  g_death = &death;
  ovk::testseam::setRendererFactory(
      [](QSGRendererInterface::GraphicsApi api) -> VideoRenderer* {
        return api == QSGRendererInterface::OpenGL ? new ObservedRenderer() : nullptr;
      });
  {
    VideoScene scene;
    ASSERT_TRUE(scene.exposed());
    VideoRenderItem* item = scene.item();
    item->deliverFrame(0, false, putPattern(0, 2), 0, 0);
    ASSERT_TRUE(scene.waitForPattern(2));
    ovktest::LogCapture capture(LOG_LEVEL_INFO);
    delete item;  // the scene graph drops the node at its next synchronisation
    scene.view().update();
    // The GUI thread must keep running its events: the render thread synchronises with it.
    EXPECT_TRUE(ovktest::waitUntil([&] { return death.died.count() >= 1; }));
    std::lock_guard<std::mutex> lock(death.mutex);
    EXPECT_NE(death.deathThread, nullptr);
    EXPECT_EQ(death.deathThread, death.renderThread);
    EXPECT_NE(death.deathContext, nullptr);
    EXPECT_EQ(death.deathContext, death.renderContext);
    EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "[Render Stat] this: "), 2) << capture.dump();
  }
  ovk::testseam::setRendererFactory(nullptr);
  g_death = nullptr;
}

TEST(VideoRenderItem, DestroyedItemLeavesNoReferenceInTheRendererManager) {
  VideoScene scene;
  ASSERT_TRUE(scene.exposed());
  RendererManager& manager = RendererManager::Instance();
  const bool delay = manager.IsDelayUpdate();
  const int fps = manager.GetFps();
  manager.SetDelayUpdate(true);
  manager.SetFps(2);  // a long spacing: the second request of each item waits
  RepaintLog repaints;
  VideoRenderItem* item = scene.item();
  VideoRenderItem* second = scene.item("second");
  const QObject* gone = item;
  item->deliverFrame(0, false, putPattern(0, 1), 0, 0);
  item->deliverFrame(0, false, putPattern(0, 2), 0, 0);  // parked
  const int before = repaints.count(gone);
  delete item;
  second->deliverFrame(0, false, putPattern(0, 3), 0, 0);
  const int secondBefore = repaints.count(second);
  second->deliverFrame(0, false, putPattern(0, 4), 0, 0);  // parked too, flushed with the rest
  EXPECT_TRUE(ovktest::waitUntil([&] { return repaints.count(second) > secondBefore; }));
  EXPECT_EQ(repaints.count(gone), before);
  manager.SetFps(fps);
  manager.SetDelayUpdate(delay);
}

// A gallery of tiles of fractional size (a 7 x 7 gallery in 1280 x 720 has tiles of 182.86 x
// 102.86): each tile covers its area to its fractional edge, so no background shows between tiles,
// and draws nothing past it.
// With the repaints paced below the frame rate and the window redrawing all the time for another
// item, each frame counts once, when a synchronisation hands it to the node.
TEST(VideoRenderItem, AFrameIsCountedDrawnOnceWhenFirstShown) {
  RendererManager& pacing = RendererManager::Instance();
  ASSERT_TRUE(pacing.SetFps(10));
  pacing.SetDelayUpdate(true);
  VideoScene scene;
  ASSERT_TRUE(scene.exposed());
  VideoRenderItem* item = scene.item();
  TxVideoStatistics::reset();
  const int syncsBefore = item->updatePaintNodeCount();
  QTimer animate, deliver;
  QObject::connect(&animate, &QTimer::timeout, [&] { scene.view().update(); });
  QObject::connect(&deliver, &QTimer::timeout, [&] {
    item->deliverFrame(0, false,
                       FrameTokenTable::instance().put(ostrel::makeTestPatternBuffer(0, 64, 48, plainPattern(1)),
                                                       std::make_shared<PmrVideoFrameContext>(), 78),
                       0, 0);
  });
  animate.start(2);
  deliver.start(5);
  ASSERT_TRUE(ovktest::waitUntil([&] { return item->updatePaintNodeCount() >= syncsBefore + 5; }, 10000));
  deliver.stop();
  // Each synchronisation since hands a new frame, but for one that may come before the first
  // delivery (the item's own repaint of its geometry or visibility).
  const auto figure = [] { return static_cast<int>(TxVideoStatistics::forUid(78).drawn); };
  const auto syncs = [&] { return item->updatePaintNodeCount() - syncsBefore; };
  EXPECT_TRUE(ovktest::waitUntil([&] { return figure() >= syncs() - 1; }, 2000))
      << figure() << " counted drawn, " << syncs() << " synchronised";
  EXPECT_LE(figure(), syncs()) << "counted more frames than were handed to the node";
  animate.stop();
  pacing.SetDelayUpdate(false);
  pacing.SetFps(24);
}

TEST(VideoRenderItem, TilesOfFractionalSizeLeaveNoSeams) {
  QQuickView view;
  QObject* root = ovktest::showQml(view, R"(
    import QtQuick 2.15
    import OvkTest 1.0
    Rectangle {
      width: 240; height: 150; color: "white"
      VideoItem { objectName: "left"; x: 0; y: 0; width: 100.6; height: 60.6 }
      VideoItem { objectName: "right"; x: 100.6; y: 0; width: 100.6; height: 60.6 }
    })");
  ASSERT_NE(root, nullptr);
  auto* left = root->findChild<VideoRenderItem*>("left");
  auto* right = root->findChild<VideoRenderItem*>("right");
  ASSERT_TRUE(left && right);
  ASSERT_EQ(0, left->deliverFrame(0, false, putPattern(0, 1), 0, 0));
  ASSERT_EQ(0, right->deliverFrame(0, false, putPattern(0, 2), 0, 0));
  const ostrel::Rgb a = ostrel::testPatternColor(1), b = ostrel::testPatternColor(2);
  ASSERT_TRUE(ovktest::waitUntil([&] {
    const QImage img = view.grabWindow();
    return pixelNear(img, 50, 30, a) && pixelNear(img, 150, 30, b);
  }));
  const QImage img = view.grabWindow();
  // Pixel centres at x + 0.5: column 100 lies in the left tile (to 100.6), 101 in the right one;
  // row 60 in both, row 61 below them; column 201 right of the right tile (to 201.2).
  EXPECT_TRUE(pixelNear(img, 100, 30, a));
  EXPECT_TRUE(pixelNear(img, 101, 30, b));
  EXPECT_TRUE(pixelNear(img, 50, 60, a));
  EXPECT_TRUE(pixelNear(img, 150, 60, b));
  EXPECT_TRUE(pixelNear(img, 200, 30, b));
  EXPECT_TRUE(pixelNear(img, 50, 61, kWhite, 0));
  EXPECT_TRUE(pixelNear(img, 201, 30, kWhite, 0));
}

// The native item counts the frames it draws in the per-uid figures, as the other targets do: once
// per frame its window took for drawing, under the uid the frame was put with.
TEST(VideoRenderItem, DrawnFramesCountInThePerUidFigures) {
  TxVideoStatistics::reset();
  VideoScene scene;
  ASSERT_TRUE(scene.exposed());
  VideoRenderItem* item = scene.item();
  const auto putFor = [](long long streamUid) {
    return FrameTokenTable::instance().put(ostrel::makeTestPatternBuffer(0, 64, 48, plainPattern(1)),
                                           std::make_shared<PmrVideoFrameContext>(), streamUid);
  };
  int frames = 0;
  QObject::connect(&scene.view(), &QQuickWindow::afterAnimating, &scene.view(), [&frames] { ++frames; });
  const auto nextFrames = [&](int n) {
    const int target = frames + n;
    return ovktest::waitUntil([&] {
      scene.view().update();
      return frames >= target;
    });
  };
  const int64_t before = ostrel::wallMs();
  ASSERT_EQ(0, item->deliverFrame(0, false, putFor(77), 0, 0));
  ASSERT_EQ(0, item->deliverFrame(0, false, putFor(77), 0, 0));  // replaces the first before any draw
  ASSERT_TRUE(ovktest::waitUntil([] { return TxVideoStatistics::forUid(77).drawn > 0; }));
  EXPECT_EQ(TxVideoStatistics::forUid(77).drawn, 1u);
  EXPECT_GE(TxVideoStatistics::forUid(77).lastDrawnMs, before);
  ASSERT_TRUE(nextFrames(2));
  EXPECT_EQ(TxVideoStatistics::forUid(77).drawn, 1u) << "a redraw is no new frame";
  ASSERT_EQ(0, item->deliverFrame(0, false, putFor(77), 0, 0));
  ASSERT_TRUE(ovktest::waitUntil([] { return TxVideoStatistics::forUid(77).drawn > 1; }));
  // A frame put without a uid is shown and counted nowhere.
  ASSERT_EQ(0, item->deliverFrame(0, false, putPattern(0, 3), 0, 0));
  ASSERT_TRUE(nextFrames(2));
  EXPECT_EQ(TxVideoStatistics::all().size(), 1u);
  EXPECT_EQ(TxVideoStatistics::forUid(77).drawn, 2u);
}
