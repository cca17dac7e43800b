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

#include "hardwareframe.h"
#include "tracedsurface.h"
#include "txvideoframedispatcher.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"

namespace {

std::shared_ptr<TxVideoFramePacket> tracedHardwarePacket(ovktest::SurfaceTrace& trace) {
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->uid = 1;
  packet->buffer = ovktest::hardwareFrame(std::make_shared<ovktest::TracedSurface>(trace));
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
// behind as the widget's last surface, where a widget destroyed next would drop it without its
// closing mark: the surface adopted last is released with the mark by the time predestroy()
// returns and the registry drains.
TEST(TxVideoRenderWidgetLifecycle, PredestroyReleasesTheLastAdoptedSurfaceWhileAFrameIsPastTheGate) {
  ovktest::SurfaceTrace trace;  // outlives every surface
  TxVideoRenderWidget widget;
  widget.resize(16, 16);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  int rounds = 0;
  int missing = 0;
  for (int round = 0; round < 600; ++round) {
    widget.resetResource();  // delivering again
    ovktest::CountLatch delivered;
    std::atomic<bool> stop{false};
    std::thread dispatch([&] {
      while (!stop.load()) {
        widget.preProcessVideoFrame(tracedHardwarePacket(trace));
        delivered.countUp();
      }
    });
    ASSERT_TRUE(delivered.waitFor(1));
    widget.predestroy();
    stop.store(true);
    dispatch.join();
    const int last = trace.lastAdopted();
    if (!last) continue;
    ASSERT_TRUE(drainRegistry(widget));
    ++rounds;
    missing += !trace.closedOnGl(last);
  }
  ASSERT_GT(rounds, 0);
  EXPECT_EQ(missing, 0) << "of " << rounds << " rounds, these left their last surface behind";
}
