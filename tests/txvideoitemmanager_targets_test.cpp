// One uid shown by several targets at once (a speaker view beside a thumbnail of the same
// participant): every target of the tick draws the frame, whichever kind it is and whether the
// frame is software or hardware. Routed by the real manager, read back from the screen.

#include <gtest/gtest.h>

#include <QTest>

#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <memory>
#include <thread>

#include "hardwareframe.h"
#include "glpixels.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "txvideoitemmanager.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"

namespace {

using ovktest::kSceneUid;

class ExposedManager : public TxVideoItemManager {
 public:
  using TxVideoItemManager::processVideoFrames;
};

std::shared_ptr<TxVideoImageBuffer> softwareFrame() {
  return ostrel::makeTestPatternBuffer(TX_PIX_FMT_YUV420P, 128, 128, ovktest::plainPattern(kSceneUid));
}

std::shared_ptr<TxVideoImageBuffer> hardwareFrame() {
  return ovktest::unmappableNv12Frame(128, 128, ovktest::plainPattern(kSceneUid));
}

// One tick on a thread of its own, as the dispatch thread runs it, then the GUI half.
void routeOneFrame(ExposedManager& manager, std::shared_ptr<TxVideoImageBuffer> buffer) {
  TxVideoFrameBatch batch;
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->uid = kSceneUid;
  packet->buffer = std::move(buffer);
  packet->context = std::make_shared<PmrVideoFrameContext>();
  batch[kSceneUid] = std::move(packet);
  std::thread dispatch([&] { manager.processVideoFrames(std::move(batch)); });
  dispatch.join();
  QCoreApplication::sendPostedEvents(&manager);
}

void expectPattern(const QImage& img, const char* who) {
  SCOPED_TRACE(who);
  const int m = ostrel::testPatternMarkerSize(128, 128);
  EXPECT_TRUE(ovktest::pixelNear(img, 64, 64, ostrel::testPatternColor(kSceneUid)));
  EXPECT_TRUE(ovktest::pixelNear(img, m / 2, m / 2, ostrel::kMarkerTopLeft));
  EXPECT_TRUE(ovktest::pixelNear(img, 127 - m / 2, m / 2, ostrel::kMarkerTopRight));
}

std::unique_ptr<TxVideoRenderWidget> shownWidget() {
  auto w = std::make_unique<TxVideoRenderWidget>();
  w->setUid(kSceneUid);
  w->setFillMode(TxVideoRenderWidget::Stretch);
  w->resize(128, 128);
  w->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  return w;
}

struct FrameKind {
  const char* name;
  std::shared_ptr<TxVideoImageBuffer> (*make)();
};
const FrameKind kKinds[] = {{"software", &softwareFrame}, {"hardware", &hardwareFrame}};

}  // namespace

TEST(OneUidManyTargets, TwoWidgetsBothDrawTheFrame) {
  for (const FrameKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ovktest::LogCapture capture;
    ExposedManager manager;
    auto speaker = shownWidget();
    auto thumbnail = shownWidget();
    manager.addRenderItems({speaker.get(), thumbnail.get()});
    routeOneFrame(manager, kind.make());
    expectPattern(speaker->grabFramebuffer(), "speaker view");
    expectPattern(thumbnail->grabFramebuffer(), "thumbnail");
    EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, ""), 0) << capture.dump();
    manager.clear();
    speaker->predestroy();
    thumbnail->predestroy();
  }
}

TEST(OneUidManyTargets, AWidgetAndAQmlItemBothDrawTheFrame) {
  for (const FrameKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ovktest::LogCapture capture;
    ovktest::QmlScene scene;
    ASSERT_TRUE(scene.ok) << scene.error.toStdString();
    scene.item->setFillMode(QmlOpenglItem::Stretch);
    ExposedManager manager;
    auto widget = shownWidget();
    // The widget first, so the QML item is the second target of the uid.
    manager.addRenderItem(widget.get());
    manager.addItem(scene.item);
    routeOneFrame(manager, kind.make());
    expectPattern(widget->grabFramebuffer(), "widget");
    // The item's renderer asks for its repaint from the dispatch thread; it is painted on the GUI
    // thread once the request arrives there.
    ovktest::waitUntil([&] { return ovktest::pixelNear(scene.grab(), 64, 64, ostrel::testPatternColor(kSceneUid)); });
    expectPattern(scene.grab(), "QML item");
    EXPECT_EQ(capture.countPrefix(LOG_LEVEL_ERROR, ""), 0) << capture.dump();
    manager.clear();
    widget->predestroy();
    scene.item->predestroy();
  }
}
