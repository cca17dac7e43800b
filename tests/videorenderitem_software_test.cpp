// The native item on a window whose scene graph renders in software: a process of its own,
// because the scene-graph backend is chosen once per process.
#include <gtest/gtest.h>

#include <QQuickView>
#include <QQuickWindow>
#include <QtTest/QTest>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>

#include "glpixels.h"
#include "logcapture.h"
#include "videorenderitem.h"
#include "waitfor.h"

TEST(VideoRenderItemSoftware, ShowsNothingAndLogsNothing) {
  // Has to run before the view is constructed for Qt to honour it.
  QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
  QQuickView view;
  view.setColor(Qt::white);
  view.resize(120, 90);
  auto* item = new VideoRenderItem(view.contentItem());
  item->setSize(QSizeF(100, 80));
  {
    ovktest::LogCapture capture;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(view.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    const int token = FrameTokenTable::instance().put(ostrel::makeTestPatternBuffer(0, 64, 48, {}),
                                                      std::make_shared<PmrVideoFrameContext>());
    // Delivery reports success even though this window will show no video.
    EXPECT_EQ(item->deliverFrame(0, false, token, 0, 0), 0);
    // Waits until the item has taken part in scene-graph updates; otherwise white pixels might
    // only mean that it had not run yet.
    ASSERT_TRUE(ovktest::waitUntil([&] { return item->updatePaintNodeCount() > 1; }));
    const QImage img = view.grabWindow();
    // The item covers 0,0 to 100,80, so these points lie near two opposite corners and at its
    // centre. Tolerance 0 demands the exact window colour.
    for (QPoint p : {QPoint(2, 2), QPoint(50, 40), QPoint(98, 78)}) {
      EXPECT_TRUE(ovktest::pixelNear(img, p.x(), p.y(), {255, 255, 255}, 0));
    }
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
  }
  delete item;
}
