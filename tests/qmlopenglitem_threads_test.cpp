// The QML item's life cycle against real frame threads: a bound renderer deleted from QML while a
// dispatch thread keeps preparing frames for the item, and an item (or a render delegate) destroyed
// while its renderer keeps receiving frames on another thread and calling back. Nothing here may
// touch a destroyed object; run under AddressSanitizer and ThreadSanitizer by CI.

#include <gtest/gtest.h>

#include <QPointer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <QtAVSeam/rendererseam.h>
#include <QtAV/OpenGLVideo.h>
#include <QtAV/VideoFrame.h>
#include <QtAV/VideoShader.h>

#include <algorithm>

#include "hardwareframe.h"
#include "qmlscene.h"
#include "tracedsurface.h"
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

// Drops Qt's debug lines (each binding writes one) for the lifetime of the object.
class QuietDebugMessages {
 public:
  QuietDebugMessages() : previous_(qInstallMessageHandler(&handle)) { g_previous = previous_; }
  ~QuietDebugMessages() { qInstallMessageHandler(previous_); }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && g_previous) g_previous(type, context, text);
  }
  static QtMessageHandler g_previous;
  QtMessageHandler previous_;
};
QtMessageHandler QuietDebugMessages::g_previous = nullptr;

std::shared_ptr<TxVideoFramePacket> tracedHardwarePacket(ovktest::SurfaceTrace& trace) {
  return scenePacket(ovktest::hardwareFrame(std::make_shared<ovktest::TracedSurface>(trace)));
}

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

// Unbinding while the dispatch thread delivers hardware frames: the surface the item adopted last
// is released on the render thread with the closing mark, whichever frame came in just before.
TEST(QmlOpenglItemLifecycle, PredestroyReleasesTheLastAdoptedSurfaceWhileFramesArrive) {
  ovktest::SurfaceTrace trace;  // outlives every surface
  QuietDebugMessages quiet;
  QmlScene s;
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  TxVideoRenderProxyItem& target = *s.item;
  std::vector<int> mustClose;
  {
    FrameThread dispatch([&] { target.preProcessVideoFrame(tracedHardwarePacket(trace)); });
    for (int round = 0; round < 2000; ++round) {
      s.item->bindHWRenderer(s.renderer);
      ASSERT_TRUE(dispatch.rounds.waitFor(dispatch.rounds.count() + 1));
      s.item->predestroy();
      if (const int last = trace.lastAdopted()) mustClose.push_back(last);
    }
  }
  ASSERT_FALSE(mustClose.empty());
  const auto missing = [&] {
    int n = 0;
    for (int id : mustClose) n += !trace.closedOnGl(id);
    return n;
  };
  s.window->update();
  ovktest::waitUntil([&] { return missing() == 0; });
  EXPECT_EQ(missing(), 0) << "of " << mustClose.size() << " unbinds, these lost their last surface";
}

}  // namespace

namespace {

// A user shader that is not the item's own; the shader step uninstalls and disposes of it.
class ForeignShader : public QtAV::VideoShader {
 public:
  explicit ForeignShader(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~ForeignShader() override { ++*deleted_; }

 private:
  std::atomic<int>* deleted_;
};

}  // namespace

// The renderer reads its user shader at each draw on the render thread and setUserShader() only
// stores the pointer, so the item must never delete a shader a draw may still use: shaders it
// takes off (a foreign one replaced, its own at predestroy) die on the render thread between
// frames. The GUI thread replaces them here as fast as it can while the window keeps drawing.
TEST(QmlOpenglItemLifecycle, ShadersReplacedWhileTheRenderThreadDrawsDieBetweenFrames) {
  // setUserShader() only stores: whoever puts another shader in place owns the one it took off.
  // This test does that to the item's own shaders, so it keeps them until the window is gone.
  std::vector<std::unique_ptr<QtAV::VideoShader>> displaced;
  QmlScene s;
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  QmlOpenglItem item(s.window->contentItem());
  const float shift[9] = {1, 0, 0, 0, 1, 0, 0.25f, 0, 1};
  auto warped = std::make_shared<PmrVideoFrameContext>();
  VideoTransformData td;
  td.hasPerspective = 1;
  std::copy(shift, shift + 9, td.perspective);
  warped->setTransform(&td);
  const auto buffer = scenePattern(64, 64);
  std::atomic<int> deleted{0};
  std::atomic<int> swapped{0};
  QObject::connect(s.window.get(), &QQuickWindow::frameSwapped, s.window.get(), [&] { ++swapped; },
                   Qt::DirectConnection);
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    item.bindHWRenderer(s.renderer);
    ovktest::feedItem(item, scenePacket(buffer, warped));  // installs the item's shader
    s.window->update();
    // A foreign shader in its place: the next warped frame takes it off again.
    displaced.emplace_back(s.renderer->opengl()->userShader());
    s.renderer->opengl()->setUserShader(new ForeignShader(&deleted));
    s.window->update();
    ovktest::feedItem(item, scenePacket(buffer, warped));
    s.window->update();
    ovktest::feedItem(item, scenePacket(buffer, warped));  // the item's shader again
    item.predestroy();  // and off it goes
    s.window->update();
  }
  ASSERT_TRUE(ovktest::waitUntil([&] { return deleted.load() == kRounds; }))
      << deleted.load() << " of " << kRounds << " foreign shaders disposed of";
  ASSERT_TRUE(ovktest::waitUntil([&] { return swapped.load() > 0; }));
  EXPECT_EQ(s.renderer->opengl()->userShader(), nullptr);
}
