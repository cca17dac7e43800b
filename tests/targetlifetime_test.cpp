// Targets that go away the way Qt hosts let them go, while frames flow through a running
// dispatcher and item manager: a widget through its parent, a window of widgets, a QML tile taken
// down by its Loader, a QQuickView with its tiles, a native item through its parent. The host never
// unregisters them. Nothing may call a target that is gone (the sanitizer builds run this suite),
// the targets that stay keep getting frames, and once everything is torn down no frame buffer is
// left alive.

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPointer>
#include <QQmlContext>
#include <QQuickView>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakerendertarget.h"
#include "fakesurface.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "qmlview.h"
#include "renderermanager.h"
#include "txvideoitemmanager.h"
#include "txvideorenderwidget.h"
#include "videorenderitem.h"
#include "waitfor.h"

namespace {

constexpr qint64 kWitnessUid = 99;

// A frame of `uid`: a software test pattern on even frames; on odd ones a hardware frame whose
// surface asks for deferred release, so the targets retire surfaces into the cleanup registry and
// render jobs all the time.
std::shared_ptr<TxVideoImageBuffer> frameOf(qint64 uid, int index) {
  ostrel::TestPattern tp;
  tp.uid = uid;
  tp.frameIndex = index;
  std::shared_ptr<TxVideoImageBuffer> cpu = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, 64, 64, tp);
  if (index % 2 == 0) return cpu;
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = 64;
  desc.height = 64;
  desc.swFormat = TX_PIX_FMT_NV12;
  desc.surfaceInterop = std::make_shared<ovktest::FakeSurface>("tile", /*deferred=*/true);
  desc.data = cpu->data();
  desc.dataSize = cpu->dataSize();
  desc.planes[0] = cpu->data();
  desc.planes[1] = cpu->data() + 64 * 64;
  desc.strides[0] = 64;
  desc.strides[1] = 64;
  desc.release = [cpu] {};
  return std::make_shared<TxHardwareVideoImageBuffer>(desc);
}

// The engine side and the routing of a host: a feeding thread at camera pace, the dispatcher, the
// manager, and a witness target whose count of shown frames tells how many batches went by.
class FrameRoad {
 public:
  explicit FrameRoad(std::vector<qint64> uids) : uids_(std::move(uids)) {
    uids_.push_back(kWitnessUid);
    manager.setVideoFrameDispatcher(dispatcher_);
    manager.addRenderItem(&witness);
    witness.setRecording(false);
    dispatcher_->start();
    feeder_ = std::thread([this] { feed(); });
  }
  ~FrameRoad() { stop(); }

  // Waits until `ticks` more batches were shown on this (the GUI) thread.
  bool flow(int ticks) {
    const int until = witness.shownCount() + ticks;
    return ovktest::waitUntil([&] { return witness.shownCount() >= until; });
  }

  void stop() {
    if (!feeder_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    feeder_.join();
    dispatcher_->stop();
    manager.removeRenderItem(&witness);
  }

  TxVideoItemManager manager;
  ovktest::FakeRenderTarget witness{kWitnessUid};

 private:
  void feed() {
    const auto context = std::make_shared<PmrVideoFrameContext>();
    std::unique_lock<std::mutex> lock(mutex_);
    for (int index = 0; !stop_; ++index) {
      lock.unlock();
      for (qint64 uid : uids_) dispatcher_->feedVideoFrame(frameOf(uid, index), context, uid, false);
      lock.lock();
      // The engine's pace, not a wait for anything.
      wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; });
    }
  }

  std::vector<qint64> uids_;
  std::shared_ptr<TxVideoFrameDispatcher> dispatcher_ = std::make_shared<TxVideoFrameDispatcher>();
  std::mutex mutex_;  // guards: stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread feeder_;
};

TxVideoRenderWidget* widgetTile(QWidget* parent, QLayout* layout, qint64 uid, TxVideoItemManager& manager) {
  auto* tile = new TxVideoRenderWidget(parent);
  tile->setFixedSize(64, 64);
  tile->setUid(uid);
  layout->addWidget(tile);
  manager.addRenderItem(tile);
  return tile;
}

bool showsFrames(const std::vector<QPointer<TxVideoRenderWidget>>& tiles) {
  return ovktest::waitUntil([&] {
    for (const auto& t : tiles) {
      if (t && !t->hasVideoFrame()) return false;
    }
    return true;
  });
}

// --- The ways a target goes -------------------------------------------------------------------

void widgetThroughItsParent(FrameRoad& road) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* panel = new QWidget(&window);
  auto* panelRow = new QHBoxLayout(panel);
  row->addWidget(panel);
  QPointer<TxVideoRenderWidget> leaving = widgetTile(panel, panelRow, 1, road.manager);
  QPointer<TxVideoRenderWidget> staying = widgetTile(&window, row, 2, road.manager);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(showsFrames({leaving, staying}));

  delete panel;
  ASSERT_TRUE(leaving.isNull());
  ASSERT_TRUE(road.flow(5));
  EXPECT_TRUE(ovktest::waitUntil([&] { return TxVideoRenderWidget::pendingCleanupJobCount() == 0; }));
}

// The way the documentation gives: predestroy(), removeRenderItem(), then delete; the window
// composes on with no context current after the tile's went.
void widgetTheDocumentedWay(FrameRoad& road) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  QPointer<TxVideoRenderWidget> leaving = widgetTile(&window, row, 1, road.manager);
  QPointer<TxVideoRenderWidget> staying = widgetTile(&window, row, 2, road.manager);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(showsFrames({leaving, staying}));

  leaving->predestroy();
  road.manager.removeRenderItem(leaving);
  delete leaving;
  ASSERT_TRUE(road.flow(5));
  EXPECT_TRUE(ovktest::waitUntil([&] { return TxVideoRenderWidget::pendingCleanupJobCount() == 0; }));
}

void windowOfWidgets(FrameRoad& road) {
  auto* window = new QWidget;
  auto* row = new QHBoxLayout(window);
  std::vector<QPointer<TxVideoRenderWidget>> tiles;
  for (qint64 uid : {1, 2, 3}) tiles.emplace_back(widgetTile(window, row, uid, road.manager));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(showsFrames(tiles));

  delete window;
  ASSERT_TRUE(road.flow(5));
}

constexpr char kLoaderScene[] = R"(
import QtQuick 2.15
import QtAV 1.5
import TxOpengl 1.0
Row {
    width: 128; height: 64
    Component {
        id: tileComponent
        Item {
            width: 64; height: 64
            VideoOutput2 { id: renderer; anchors.fill: parent }
            QmlOpenglItem {
                id: tile
                anchors.fill: parent
                uidString: "1"
                Component.onCompleted: { bindHWRenderer(renderer); videoItemManager.addItem(tile) }
            }
        }
    }
    Loader { objectName: "loader"; width: 64; height: 64; sourceComponent: tileComponent }
    Item {
        width: 64; height: 64
        VideoOutput2 { id: stayingRenderer; anchors.fill: parent }
        QmlOpenglItem {
            id: staying
            objectName: "staying"
            anchors.fill: parent
            uidString: "2"
            Component.onCompleted: { bindHWRenderer(stayingRenderer); videoItemManager.addItem(staying) }
        }
    }
}
)";

constexpr char kTileRowScene[] = R"(
import QtQuick 2.15
import QtAV 1.5
import TxOpengl 1.0
Row {
    width: 192; height: 64
    Repeater {
        model: 3
        Item {
            width: 64; height: 64
            VideoOutput2 { id: renderer; anchors.fill: parent }
            QmlOpenglItem {
                id: tile
                anchors.fill: parent
                uidString: String(index + 1)
                Component.onCompleted: { bindHWRenderer(renderer); videoItemManager.addItem(tile) }
            }
        }
    }
}
)";

std::unique_ptr<QQuickView> tileView(TxVideoItemManager& manager, const char* qml) {
  ovktest::registerSceneTypes();
  auto view = std::make_unique<QQuickView>();
  view->rootContext()->setContextProperty("videoItemManager", &manager);
  ovktest::showQml(*view, QByteArray(qml));
  return view;
}

// The QML tiles of a scene, by the item tree: Loader and Repeater do not parent their items' QObjects
// to the scene's root.
QList<QmlOpenglItem*> qmlTiles(QQuickItem* root) {
  QList<QmlOpenglItem*> found;
  for (QQuickItem* child : root->childItems()) {
    if (auto* tile = qobject_cast<QmlOpenglItem*>(child)) found << tile;
    found << qmlTiles(child);
  }
  return found;
}

bool itemsShowFrames(QQuickItem* root) {
  return ovktest::waitUntil([root] {
    const QList<QmlOpenglItem*> items = qmlTiles(root);
    if (items.isEmpty()) return false;
    for (QmlOpenglItem* item : items) {
      if (!item->hasVideoFrame()) return false;
    }
    return true;
  });
}

void qmlTileByItsLoader(FrameRoad& road) {
  std::unique_ptr<QQuickView> view = tileView(road.manager, kLoaderScene);
  ASSERT_TRUE(view->rootObject());
  QObject* loader = view->rootObject()->findChild<QObject*>("loader");
  ASSERT_TRUE(loader);
  QPointer<QmlOpenglItem> leaving;
  for (QmlOpenglItem* item : qmlTiles(view->rootObject())) {
    if (item->objectName() != "staying") leaving = item;
  }
  ASSERT_TRUE(leaving);
  ASSERT_TRUE(itemsShowFrames(view->rootObject()));

  loader->setProperty("active", false);
  ASSERT_TRUE(ovktest::waitUntil([&] { return leaving.isNull(); }));
  ASSERT_TRUE(road.flow(5));
  auto* staying = view->rootObject()->findChild<QmlOpenglItem*>("staying");  // not made by the Loader
  ASSERT_TRUE(staying);
  EXPECT_TRUE(staying->hasVideoFrame());
}

void quickViewWithItsTiles(FrameRoad& road) {
  std::unique_ptr<QQuickView> view = tileView(road.manager, kTileRowScene);
  ASSERT_TRUE(view->rootObject());
  ASSERT_TRUE(itemsShowFrames(view->rootObject()));
  ASSERT_EQ(qmlTiles(view->rootObject()).size(), 3);

  view.reset();
  ASSERT_TRUE(road.flow(5));
}

constexpr char kNativeScene[] = R"(
import QtQuick 2.15
import OvkTest 1.0
Row {
    width: 128; height: 64
    Item { objectName: "panel"; width: 64; height: 64; VideoItem { objectName: "leaving"; anchors.fill: parent } }
    VideoItem { objectName: "staying"; width: 64; height: 64 }
}
)";

// Native items take their frames from the token table on the GUI thread; the renderer manager
// paces their repaints, so requests of an item that goes away are parked when it goes.
void nativeItemThroughItsParent(FrameRoad& road) {
  RendererManager::Instance().SetDelayUpdate(true);
  auto view = std::make_unique<QQuickView>();
  QObject* root = ovktest::showQml(*view, QByteArray(kNativeScene));
  ASSERT_TRUE(root);
  QPointer<VideoRenderItem> leaving = root->findChild<VideoRenderItem*>("leaving");
  QPointer<VideoRenderItem> staying = root->findChild<VideoRenderItem*>("staying");
  ASSERT_TRUE(leaving && staying);
  int index = 0;
  QTimer deliver;
  QObject::connect(&deliver, &QTimer::timeout, [&] {
    for (VideoRenderItem* item : {leaving.data(), staying.data()}) {
      if (!item) continue;
      const int token = FrameTokenTable::instance().put(frameOf(3, index), std::make_shared<PmrVideoFrameContext>(), 3);
      item->deliverFrame(0, false, token, 64, 64);
    }
    ++index;
  });
  deliver.start(5);
  ASSERT_TRUE(ovktest::waitUntil([&] { return leaving->updatePaintNodeCount() > 2 && staying->updatePaintNodeCount() > 2; }))
      << leaving->updatePaintNodeCount() << " " << staying->updatePaintNodeCount() << " " << leaving->deliveredFrameCount();

  delete root->findChild<QQuickItem*>("panel");
  ASSERT_TRUE(leaving.isNull());
  const int drawn = staying->updatePaintNodeCount();
  ASSERT_TRUE(ovktest::waitUntil([&] { return staying->updatePaintNodeCount() > drawn + 2; }));
  ASSERT_TRUE(road.flow(2));
  view.reset();
  ASSERT_TRUE(road.flow(2));
  RendererManager::Instance().SetDelayUpdate(false);
}

// Runs before the table below (plain tests come first), while the process has no renderer manager
// yet: a QML tile's renderer may well be the first to ask for it, from the dispatch thread.
TEST(RendererManagerFirstUse, OnTheDispatchThreadStillLivesOnTheGuiThread) {
  const QObject* manager = nullptr;
  std::thread dispatch([&] { manager = &RendererManager::Instance(); });
  dispatch.join();
  EXPECT_EQ(manager->thread(), QCoreApplication::instance()->thread());
}

struct Departure {
  const char* name;
  void (*run)(FrameRoad&);
};

void PrintTo(const Departure& d, std::ostream* os) { *os << d.name; }

class TargetGoesAway : public ::testing::TestWithParam<Departure> {};

TEST_P(TargetGoesAway, WhileFramesFlowLeavesNothingBehind) {
  ovktest::LogCapture capture(LOG_LEVEL_WARN);
  {
    FrameRoad road({1, 2, 3});
    GetParam().run(road);
    road.stop();
  }
  // Frames still held by dying renderers, render jobs and deferred deletions settle on this thread.
  EXPECT_TRUE(ovktest::waitUntil([] { return TxVideoImageBuffer::liveCount() == 0; }))
      << TxVideoImageBuffer::liveCount() << " frame buffers alive";
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, ""), 0) << capture.dump();
}

INSTANTIATE_TEST_SUITE_P(HostLifetimes, TargetGoesAway,
                         ::testing::Values(Departure{"WidgetTheDocumentedWay", &widgetTheDocumentedWay},
                                           Departure{"WidgetThroughItsParent", &widgetThroughItsParent},
                                           Departure{"WindowOfWidgets", &windowOfWidgets},
                                           Departure{"QmlTileByItsLoader", &qmlTileByItsLoader},
                                           Departure{"QuickViewWithItsTiles", &quickViewWithItsTiles},
                                           Departure{"NativeItemThroughItsParent", &nativeItemThroughItsParent}),
                         [](const ::testing::TestParamInfo<Departure>& p) { return std::string(p.param.name); });

}  // namespace
