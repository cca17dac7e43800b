#include <gtest/gtest.h>

#include <ostrel/testpattern.h>

#include "logcapture.h"
#include "txvideoframedispatcher.h"
#include "waitfor.h"

namespace {
class CountingProcesser : public TxAbstractVideoFrameProcesser {
 public:
  void processVideoFrames(TxVideoFrameBatch frames) override {
    packets.countUp(static_cast<int>(frames.size()));
    ticks.countUp();
  }
  ovktest::CountLatch packets;
  ovktest::CountLatch ticks;
};
}  // namespace

TEST(TxVideoFrameDispatcher, DeliversFedFramesWhileRunning) {
  ovktest::LogCapture capture;
  auto processer = std::make_shared<CountingProcesser>();
  TxVideoFrameDispatcher d;
  d.setProcesser(processer);
  d.start();
  d.feedVideoFrame(ostrel::makeTestPatternBuffer(0, 64, 64, {}), nullptr, 7, false);
  EXPECT_TRUE(processer->packets.waitFor(1));
  d.stop();
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), 0);
}
