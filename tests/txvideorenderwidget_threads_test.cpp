// The widget against a real dispatch thread: pre-destroying it while frames keep arriving.

#include <gtest/gtest.h>

#include <QResizeEvent>
#include <QTest>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txvideoimagebuffer.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tracedsurface.h"
#include "txvideoframedispatcher.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"

namespace {

std::shared_ptr<TxVideoFramePacket> tracedHardwarePacket(ovktest::SurfaceTrace& trace) {
  TxHardwareVideoImageBuffer::Desc desc;
  desc.width = 64;
  desc.height = 64;
  desc.surfaceInterop = std::make_shared<ovktest::TracedSurface>(trace);
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->uid = 1;
  packet->buffer = std::make_shared<TxHardwareVideoImageBuffer>(desc);
  packet->context = std::make_shared<PmrVideoFrameContext>();
  return packet;
}

// The registry is process-wide: a composing widget drains it.
bool drainRegistry(QWidget& composer) {
  composer.update();
  return ovktest::waitUntil([] { return TxVideoRenderWidget::pendingCleanupJobCount() == 0; });
}

}  // namespace

// A frame already past the pre-destroyed gate when predestroy() runs must not leave its surface
// behind as the widget's last surface: the widget is destroyed right after, and that surface would
// be dropped without its closing mark.
TEST(TxVideoRenderWidgetLifecycle, PredestroyReleasesTheLastAdoptedSurfaceWhileAFrameIsPastTheGate) {
  ovktest::SurfaceTrace trace;  // outlives every surface
  TxVideoRenderWidget composer;
  composer.resize(16, 16);
  composer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&composer));
  std::vector<int> mustClose;
  for (int round = 0; round < 1000; ++round) {
    auto widget = std::make_unique<TxVideoRenderWidget>();
    QResizeEvent resize(QSize(64, 64), QSize());
    QCoreApplication::sendEvent(widget.get(), &resize);  // showing, for the gate, without a window
    ovktest::CountLatch delivered;
    std::atomic<bool> stop{false};
    TxVideoRenderWidget* target = widget.get();
    std::thread dispatch([&] {
      while (!stop.load()) {
        target->preProcessVideoFrame(tracedHardwarePacket(trace));
        delivered.countUp();
      }
    });
    ASSERT_TRUE(delivered.waitFor(1));
    widget->predestroy();
    stop.store(true);
    dispatch.join();
    if (const int last = trace.lastAdopted()) mustClose.push_back(last);
    widget.reset();
    if (TxVideoRenderWidget::pendingCleanupJobCount() > 128) {
      ASSERT_TRUE(drainRegistry(composer));
    }
  }
  ASSERT_TRUE(drainRegistry(composer));
  ASSERT_FALSE(mustClose.empty());
  int missing = 0;
  for (int id : mustClose) missing += !trace.closedOnGl(id);
  EXPECT_EQ(missing, 0) << "of " << mustClose.size() << " rounds, these lost their last surface";
}
