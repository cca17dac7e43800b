// One uid shown by a widget and a QML item at once while the decoder goes on using its device: the
// widget maps each hardware frame on the GUI thread, the QML item on its render thread, and both
// roads copy through the decoder's immediate context, which the decoder's own thread keeps calling.
// The runtime serialises those calls only when the device's multithread protection is on; the
// simulation counts (and reports) every call that enters the context while another thread is inside
// one. Built twice: on desktop OpenGL through WGL_NV_DX_interop, and with OVK_ROADS_ON_ANGLE on the
// ANGLE-like EGL (the pbuffer and the stream's copy path).
#include <gtest/gtest.h>

#include <QOpenGLWidget>
#include <QQuickWindow>
#include <QTest>

#include <d3d11.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/txd3d11hardwarestream.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>

#include "d3d11testdevice.h"
#include "glcontextkind.h"
#include "glpixels.h"
#include "inithwsurface.h"
#include "qmlscene.h"
#include "txvideoframedispatcher.h"
#include "txvideoitemmanager.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"
#if defined(OVK_ROADS_ON_ANGLE)
#include <winsim_egl.h>
#endif

using Microsoft::WRL::ComPtr;

namespace {

constexpr UINT kSize = 64;
constexpr int kFrames = 24;

struct Colour {
  uint8_t y, u, v;
  ostrel::Rgb rgb;
};
// Limited-range BT.601 codes of pure red and pure blue: the frames alternate between them.
const Colour kColours[2] = {{81, 90, 240, {255, 0, 0}}, {41, 240, 110, {0, 0, 255}}};

struct Road {
  const char* name;
  bool stream;  // the EGL stream resource (the GLES render mode), else the road's default resource
};
#if defined(OVK_ROADS_ON_ANGLE)
const Road kRoads[] = {{"Pbuffer", false}, {"StreamCopy", true}};
constexpr d3d11::InteropType kType = d3d11::InteropEGL;
#else
const Road kRoads[] = {{"Wgl", false}};
constexpr d3d11::InteropType kType = d3d11::InteropGL;
#endif

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class DecoderContextThreads : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
#if !defined(OVK_ROADS_ON_ANGLE)
    if (ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
#endif
    winsim::reset();
#if defined(OVK_ROADS_ON_ANGLE)
    winsim::egl::reset();
#endif
    init_hw_surface_for_os::init_for_win(true);
    init_hw_surface_for_os::set_gles_render_mode(GetParam().stream);
    setSupportHardwareSurfaceOutput(true);
    frames_ = ovktest::makeNV12Array(decoder_.device.Get(), kSize, kSize, 2);
    ASSERT_TRUE(frames_);
    for (UINT slice = 0; slice < 2; ++slice) {
      const Colour& c = kColours[slice];
      std::vector<uint8_t> luma(kSize * kSize, c.y), chroma(kSize * kSize / 2);
      for (size_t i = 0; i < chroma.size(); i += 2) chroma[i] = c.u, chroma[i + 1] = c.v;
      ASSERT_TRUE(winsim::writeTexturePlane(frames_.Get(), slice, 0, luma.data(), kSize));
      ASSERT_TRUE(winsim::writeTexturePlane(frames_.Get(), slice, 1, chroma.data(), kSize));
    }
    dispatcher_ = std::make_shared<TxVideoFrameDispatcher>();
    manager_.setVideoFrameDispatcher(dispatcher_);
    dispatcher_->start();
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    init_hw_surface_for_os::set_gles_render_mode(false);
    dispatcher_->stop();
    manager_.clear();
    dispatcher_.reset();
#if defined(OVK_ROADS_ON_ANGLE)
    winsim::egl::reset();
#endif
    winsim::reset();
  }

  ovktest::D3D11TestDevice decoder_ = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> frames_;
  std::shared_ptr<TxVideoFrameDispatcher> dispatcher_;
  TxVideoItemManager manager_;
  bool started_ = false;
};

TEST_P(DecoderContextThreads, AWidgetAndAQmlItemMapThroughTheDecodersContextWhileItDecodes) {
  TxD3D11HardwareStream stream(kType);
  TxVideoRenderWidget widget;
  widget.setUid(ovktest::kSceneUid);
  widget.setFixedSize(96, 96);
  widget.show();
  ovktest::QmlScene scene;
  ASSERT_TRUE(scene.ok) << scene.error.toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  manager_.addRenderItem(&widget);
  manager_.addItem(scene.item);

  // Frames each target drew, counted on the thread that drew them.
  std::atomic<int> widgetSwaps{0}, itemSwaps{0};
  QObject::connect(&widget, &QOpenGLWidget::frameSwapped, [&] { ++widgetSwaps; });
  QObject::connect(
      scene.window.get(), &QQuickWindow::frameSwapped, scene.window.get(), [&] { ++itemSwaps; }, Qt::DirectConnection);

  // The decoder's thread: delivers a frame, then goes on working on its context until both targets
  // drew twice since (so each drew the frame it was given), and so on.
  std::atomic<bool> done{false}, hardware{true}, stalled{false};
  std::thread decoderThread([&] {
    for (int i = 0; i < kFrames && !stalled; ++i) {
      std::shared_ptr<TxVideoImageBuffer> frame = stream.deliver(frames_.Get(), unsigned(i % 2));
      if (!dynamic_cast<TxHardwareVideoImageBuffer*>(frame.get())) hardware = false;
      const int w0 = widgetSwaps, i0 = itemSwaps;
      dispatcher_->feedVideoFrame(frame, std::make_shared<PmrVideoFrameContext>(), ovktest::kSceneUid, false);
      frame.reset();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (widgetSwaps < w0 + 2 || itemSwaps < i0 + 2) {
        decoder_.context->Flush();  // the decoder's own use of its immediate context
        if (std::chrono::steady_clock::now() > deadline) {
          stalled = true;
          break;
        }
      }
    }
    done = true;
  });
  // The GUI thread paints the widget meanwhile; the QML item renders on its own thread.
  const bool finished = ovktest::waitUntil(
      [&] {
        widget.update();
        scene.window->update();
        return done.load();
      },
      60000);
  decoderThread.join();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(stalled) << "a target stopped drawing";
  EXPECT_TRUE(hardware) << "every frame took the road";
  EXPECT_FALSE(stream.usingCpuPlanes());
  EXPECT_EQ(0, winsim::unprotectedConcurrentContextUses())
      << "calls entered the decoder's immediate context while another thread was inside one";

  // Both show the last frame.
  const ostrel::Rgb last = kColours[(kFrames - 1) % 2].rgb;
  EXPECT_TRUE(ovktest::waitUntil([&] { return ovktest::pixelNear(widget.grabFramebuffer(), 48, 48, last); }));
  EXPECT_TRUE(ovktest::waitUntil([&] { return ovktest::pixelNear(scene.grab(), 64, 64, last); }));

  dispatcher_->stop();
  widget.predestroy();
  scene.item->predestroy();
  manager_.clear();
  widget.update();
  scene.window->update();
  EXPECT_TRUE(ovktest::waitUntil([] { return TxVideoRenderWidget::pendingCleanupJobCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Roads, DecoderContextThreads, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& p) { return std::string(p.param.name); });

}  // namespace
