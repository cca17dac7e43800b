// Frames received on other threads while the targets draw (the suite ThreadSanitizer runs).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qtav_surfaces.h"
#include "qtav_testutil.h"
#include "waitfor.h"

using namespace QtAV;
using qtavtest::describe;
using qtavtest::near;
using qtavtest::QuickSurface;
using qtavtest::Render;
using qtavtest::WidgetSurface;

namespace {

constexpr ostrel::Rgb kRed{255, 0, 0};
constexpr ostrel::Rgb kGreen{0, 255, 0};
constexpr ostrel::Rgb kBlue{0, 0, 255};

INSTANTIATE_TEST_SUITE_P(Targets, Render, ::testing::Values("widget", "quick"));

// Frames arrive from another thread while the GUI thread keeps drawing; the last one is shown.
TEST_P(Render, ReceiveFromAnotherThreadWhileDrawing) {
  r->setOutAspectRatioMode(VideoRenderer::RendererAspectRatio);
  std::shared_ptr<TxVideoImageBuffer> bufs[2] = {qtavtest::solid(0, 160, 90, kRed),
                                                 qtavtest::solid(23, 160, 90, kBlue)};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 300; ++i) r->receive(qtavtest::frameOver(bufs[i % 2]));
    r->receive(qtavtest::frameOver(qtavtest::solid(28, 160, 90, kGreen)));
    done = true;
  });
  int draws = 0;
  do {  // at least once: the producer may be through before this thread gets here
    surface->draw();
    ++draws;
  } while (!done);
  producer.join();
  const QImage img = surface->draw();
  EXPECT_TRUE(near(img.pixel(200, 200), kGreen)) << describe(img.pixel(200, 200));
  EXPECT_GE(draws, 1);
}

TEST(QtAVWidgetRenderer, RepaintsItselfWhenFramesComeFromAnotherThread) {
  WidgetSurface s;
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(ovktest::waitUntil([&] { return s.w.paints.load() > 0; }));
  const int before = s.w.paints;
  auto buf = qtavtest::solid(0, 64, 64, kRed);
  std::thread t([&] { s.w.receive(qtavtest::frameOver(buf)); });
  t.join();
  EXPECT_TRUE(ovktest::waitUntil([&] { return s.w.paints.load() > before; }));
}

class RepaintCounter : public VideoRendererUpdate {
 public:
  void Update(VideoRenderer* r) override {
    EXPECT_NE(dynamic_cast<QQuickItem*>(r), nullptr);
    ++calls;
  }
  std::atomic<int> calls{0};
};

TEST(QtAVQuickRenderer, CallbackReplacesItsOwnRepaint) {
  QuickSurface s;
  ASSERT_TRUE(s.ok);
  RepaintCounter cb;
  s.item->setUpdateCallback(&cb);
  auto buf = qtavtest::solid(0, 64, 64, kRed);
  std::thread t([&] { s.item->receive(qtavtest::frameOver(buf)); });
  t.join();
  s.item->setProperty("fillMode", 0);
  EXPECT_EQ(cb.calls.load(), 2);
  // The owner's repaint (here: our own update()) shows the frame.
  const QImage img = s.draw();
  EXPECT_TRUE(near(img.pixel(200, 200), kRed)) << describe(img.pixel(200, 200));
  s.item->setUpdateCallback(nullptr);
}

}  // namespace
