// The QML item's life cycle against real frame threads: a bound renderer deleted from QML while a
// dispatch thread keeps preparing frames for the item, and an item (or a render delegate) destroyed
// while its renderer keeps receiving frames on another thread and calling back. Nothing here may
// touch a destroyed object; run under AddressSanitizer and ThreadSanitizer by CI.

#include <gtest/gtest.h>

#include <QPointer>

#include <atomic>
#include <memory>
#include <thread>

#include <QtAVTest/Inspect.h>
#include <QtAV/VideoFrame.h>

#include "qmlscene.h"
#include "waitfor.h"

namespace {

using ovktest::CountLatch;
using ovktest::QmlScene;
using ovktest::scenePacket;
using ovktest::scenePattern;

// Runs `step` on its own thread until stopped, counting the rounds.
class FrameThread {
 public:
  explicit FrameThread(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!stop_.load()) {
            step();
            rounds.countUp();
          }
        }) {}
  ~FrameThread() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  CountLatch rounds;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr int kRounds = 30;

TEST(QmlOpenglItemLifecycle, RendererDeletedFromQmlWhileTheDispatchThreadPreparesFrames) {
  struct Case {
    const char* name;
    const char* qmlFunction;
  };
  const Case cases[] = {
      {"renderer.destroy()", "destroyRenderer"},
      {"its parent item destroyed", "destroyTile"},
  };
  const auto buffer = scenePattern(64, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QmlScene s;
    ASSERT_TRUE(s.ok) << s.error.toStdString();
    // The target outside the tile: only the renderer goes away.
    QmlOpenglItem item(s.window->contentItem());
    item.bindHWRenderer(s.renderer);
    QPointer<QObject> renderer(s.renderer);
    TxVideoRenderProxyItem& target = item;
    {
      FrameThread dispatch([&] { target.preProcessVideoFrame(scenePacket(buffer)); });
      ASSERT_TRUE(dispatch.rounds.waitFor(kRounds));
      ASSERT_TRUE(QMetaObject::invokeMethod(s.window.get(), c.qmlFunction));
      ASSERT_TRUE(ovktest::waitUntil([&] { return renderer.isNull(); }));
      const int after = dispatch.rounds.count();
      ASSERT_TRUE(dispatch.rounds.waitFor(after + kRounds)) << "frames keep coming, and are dropped";
      dispatch.stop();
    }
    EXPECT_EQ(item.renderer(), nullptr);
    // Rebinding afterwards works as usual.
    item.bindHWRenderer(s.other);
    target.preProcessVideoFrame(scenePacket(buffer));
    EXPECT_EQ(s.other->videoFrameSize(), QSize(64, 64));
  }
}

TEST(QmlOpenglItemLifecycle, CallbackOwnerDestroyedWhileItsRendererCallsBackFromAnotherThread) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<QObject>(QtAV::QuickVideoRenderer*)> bind;
  };
  const Case cases[] = {
      {"QmlOpenglItem",
       [](QtAV::QuickVideoRenderer* r) {
         auto item = std::make_unique<QmlOpenglItem>();
         item->bindHWRenderer(r);
         return std::unique_ptr<QObject>(std::move(item));
       }},
      {"TxQuickVideoRenderDelegate",
       [](QtAV::QuickVideoRenderer* r) {
         auto d = std::make_unique<TxQuickVideoRenderDelegate>();
         d->setTarget(r);
         return std::unique_ptr<QObject>(std::move(d));
       }},
  };
  const auto buffer = scenePattern(64, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QmlScene s;
    ASSERT_TRUE(s.ok) << s.error.toStdString();
    std::unique_ptr<QObject> owner = c.bind(s.other);
    ASSERT_NE(QtAV::qtavtest_updateCallback(*s.other), nullptr);
    // A frame the renderer takes in asks for a repaint through the callback, on this thread.
    QtAV::VideoFrame frame(64, 64, QtAV::VideoFormat(0), QByteArray(), 1);
    frame.setBits(buffer->data(), 0);
    frame.setBits(buffer->data() + 64 * 64, 1);
    frame.setBits(buffer->data() + 64 * 64 + 32 * 32, 2);
    frame.setBytesPerLine(64, 0);
    frame.setBytesPerLine(32, 1);
    frame.setBytesPerLine(32, 2);
    FrameThread feeder([&] { s.other->receive(frame); });
    ASSERT_TRUE(feeder.rounds.waitFor(kRounds));
    owner.reset();
    EXPECT_EQ(QtAV::qtavtest_updateCallback(*s.other), nullptr);
    const int after = feeder.rounds.count();
    ASSERT_TRUE(feeder.rounds.waitFor(after + kRounds));
    feeder.stop();
  }
}

}  // namespace
