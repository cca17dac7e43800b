// Hardware frames of a (simulated) Direct3D 11 decoder on their whole road to the screen: the
// engine's stream, feedVideoFrame, the dispatcher, the item manager, and the QtAV targets (a widget
// and a QML item) drawing them through the EGL pbuffer on the ANGLE-like EGL stand-in. Read back
// from the screen; the stand-in's upload at eglBindTexImage is where the GPU would share the surface.
#include <EGL/egl.h>

#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <d3d11.h>
#include <wrl/client.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/txd3d11hardwarestream.h>
#include <ostrel/txsurfaceinterop.h>
#include <ostrel/txvideoimagebuffer.h>

#include "d3d11testdevice.h"
#include "glpixels.h"
#include "inithwsurface.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "txvideoframedispatcher.h"
#include "txvideoitemmanager.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"
#include "winsim.h"
#include "winsim_egl.h"

using Microsoft::WRL::ComPtr;
using ovktest::kSceneUid;

namespace {

// The pbuffer resource's Qt debug lines that open a build and a release, with where they ran.
struct ResourceEvent {
  std::string resource;  // "this: %p" of the line
  int reason = -1;       // releases only
  QThread* thread = nullptr;
  QOpenGLContextGroup* group = nullptr;  // share group of the context current then
};

struct ResourceEvents {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<ResourceEvent>& builds() {
    static std::vector<ResourceEvent> b;
    return b;
  }
  static std::vector<ResourceEvent>& releases() {
    static std::vector<ResourceEvent> r;
    return r;
  }
  static std::vector<std::string>& warnings() {
    static std::vector<std::string> w;
    return w;
  }
  static void handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = message.toStdString();
    ResourceEvent e;
    const size_t at = text.find("this: ");
    if (at != std::string::npos) e.resource = text.substr(at + 6, text.find(',', at) - at - 6);
    e.thread = QThread::currentThread();
    QOpenGLContext* c = QOpenGLContext::currentContext();
    e.group = c ? c->shareGroup() : nullptr;
    std::lock_guard<std::mutex> lock(mutex());
    if (text.rfind("[d3d11::EGLInteropResource::ensureSurface", 0) == 0) {
      builds().push_back(e);
    } else if (text.rfind("[d3d11::EGLInteropResource::releaseEGL", 0) == 0) {
      e.reason = std::stoi(text.substr(text.rfind("reason: ") + 8));
      releases().push_back(e);
    } else if (type >= QtWarningMsg) {
      warnings().push_back(text);
    }
  }
  // As many releases as builds (the GL side of every resource is gone; its owners are on the GL
  // threads, so this is read from their lines, not asked of them).
  static bool everyBuildReleased() {
    std::lock_guard<std::mutex> lock(mutex());
    return releases().size() >= builds().size();
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    builds().clear();
    releases().clear();
    warnings().clear();
  }
};

// The decoded pictures, 64 x 64 in quadrants (limited-range BT.601 codes): A is red, green / blue,
// white; B the same colours in the opposite order.
constexpr int kW = 64, kH = 64;
struct Yuv {
  uint8_t y, u, v;
  ostrel::Rgb rgb;
};
using Picture = Yuv[4];
const Picture kPictureA = {{81, 90, 240, {255, 0, 0}},
                           {145, 54, 34, {0, 255, 0}},
                           {41, 240, 110, {0, 0, 255}},
                           {235, 128, 128, {255, 255, 255}}};
const Picture kPictureB = {kPictureA[3], kPictureA[2], kPictureA[1], kPictureA[0]};

// A simulated decoder: an NV12 texture array of four frames, picture A in slice 3, B in slice 1.
struct Decoder {
  static constexpr unsigned kSlice = 3;
  static constexpr unsigned kSliceB = 1;
  Decoder() {
    frames = ovktest::makeNV12Array(dev.device.Get(), kW, kH, 4);
    write(kSlice, kPictureA);
    write(kSliceB, kPictureB);
  }
  void write(unsigned slice, const Picture& picture) {
    auto at = [&](int x, int y) -> const Yuv& { return picture[(y >= kH / 2) * 2 + (x >= kW / 2)]; };
    std::vector<uint8_t> y(kW * kH), uv(kW * kH / 2);
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x) y[r * kW + x] = at(x, r).y;
    for (int r = 0; r < kH / 2; ++r)
      for (int x = 0; x < kW; x += 2) {
        uv[r * kW + x] = at(x, 2 * r).u;
        uv[r * kW + x + 1] = at(x, 2 * r).v;
      }
    EXPECT_TRUE(winsim::writeTexturePlane(frames.Get(), slice, 0, y.data(), kW));
    EXPECT_TRUE(winsim::writeTexturePlane(frames.Get(), slice, 1, uv.data(), kW));
  }
  std::shared_ptr<TxVideoImageBuffer> decode(unsigned slice = kSlice) { return stream.deliver(frames.Get(), slice); }

  ovktest::D3D11TestDevice dev = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> frames;
  TxD3D11HardwareStream stream;
};

// Probes at the quadrants' centres of the picture stretched over `area`.
template <class Check>
void probeQuadrants(const QRect& area, Check check) {
  for (int q = 0; q < 4; ++q)
    check(q, area.x() + area.width() * (1 + 2 * (q % 2)) / 4, area.y() + area.height() * (1 + 2 * (q / 2)) / 4);
}

// True when `img` shows `picture` stretched over `area`.
bool showsPicture(const QImage& img, const QRect& area, const Picture& picture = kPictureA) {
  bool all = true;
  probeQuadrants(area, [&](int q, int x, int y) { all = all && ovktest::pixelNear(img, x, y, picture[q].rgb); });
  return all;
}

void expectPicture(const QImage& img, const QRect& area, const char* who, const Picture& picture = kPictureA) {
  SCOPED_TRACE(who);
  probeQuadrants(area, [&](int q, int x, int y) {
    EXPECT_TRUE(ovktest::pixelNear(img, x, y, picture[q].rgb)) << "quadrant " << q;
  });
}

std::unique_ptr<TxVideoRenderWidget> videoWidget(int size, QWidget* parent = nullptr) {
  auto w = std::make_unique<TxVideoRenderWidget>(parent);
  w->setUid(kSceneUid);
  w->setFillMode(TxVideoRenderWidget::Stretch);
  w->setFixedSize(size, size);
  return w;
}

// A widget and a QML item of the picture's uid, both 128 x 128, stretching the picture.
struct WidgetAndItem {
  WidgetAndItem() : widget(videoWidget(128)) {
    widget->show();
    if (scene.ok) scene.item->setFillMode(QmlOpenglItem::Stretch);
    ok = scene.ok && QTest::qWaitForWindowExposed(widget.get());
  }
  // Waits until both show picture A, and checks it (the widget on the GUI thread, the QML item
  // painted on its render thread once its repaint request came through).
  void expectBothShowThePicture() {
    const QRect all(0, 0, 128, 128);
    EXPECT_TRUE(ovktest::waitUntil([&] { return showsPicture(widget->grabFramebuffer(), all); }));
    EXPECT_TRUE(ovktest::waitUntil([&] { return showsPicture(scene.grab(), all); }));
    expectPicture(widget->grabFramebuffer(), all, "widget");
    expectPicture(scene.grab(), all, "QML item");
  }

  std::unique_ptr<TxVideoRenderWidget> widget;
  ovktest::QmlScene scene;
  bool ok = false;
};

// A speaker view (160 px) above a thumbnail (48 px) of the picture's uid, in one window.
struct SpeakerAndThumbnail {
  SpeakerAndThumbnail() : speaker(videoWidget(160, &window)), thumbnail(videoWidget(48, &window)) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(speaker.get());
    layout->addWidget(thumbnail.get());
    window.show();
    ok = QTest::qWaitForWindowExposed(&window);
  }
  QWidget window;
  std::unique_ptr<TxVideoRenderWidget> speaker, thumbnail;
  bool ok = false;
};

class D3D11EglTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qInstallMessageHandler(&ResourceEvents::handler);
    init_hw_surface_for_os::init_for_win(true);
    setSupportHardwareSurfaceOutput(true);
  }
  static void TearDownTestSuite() { qInstallMessageHandler(nullptr); }
  void SetUp() override {
    winsim::reset();
    winsim::egl::reset();
    ResourceEvents::clear();
    winsim::egl::streamDevice();  // ANGLE's own device, made before the baseline: it lives for the process
    liveObjects_ = winsim::liveObjectCount();
    dispatcher_ = std::make_shared<TxVideoFrameDispatcher>();
    manager_.setVideoFrameDispatcher(dispatcher_);
    dispatcher_->start();
  }
  void TearDown() override {
    dispatcher_->stop();
    manager_.clear();
    dispatcher_.reset();
  }

  void feed(const std::shared_ptr<TxVideoImageBuffer>& frame) {
    ASSERT_NE(nullptr, frame);
    dispatcher_->feedVideoFrame(frame, std::make_shared<PmrVideoFrameContext>(), kSceneUid, false);
  }

  // Nothing of the road is left: no engine buffer, no simulated Direct3D object, no pbuffer.
  void expectNothingLeft() {
    EXPECT_EQ(0, TxVideoImageBuffer::liveCount());
    EXPECT_EQ(liveObjects_, winsim::liveObjectCount());
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount());
  }

  // Every build of a resource's GL side was released (reason 0, closing) on the thread it was built
  // on, with a context of its share group current.
  // A window may still redraw its last frame after teardown: that draw rebuilds and releases again
  // (its unmap runs with the closing mark), so the events are read when no draw is between the two.
  void expectEachBuildReleasedWhereItWasBuilt() {
    std::vector<ResourceEvent> builtEvents, releaseEvents;
    ovktest::waitUntil([&] {
      std::lock_guard<std::mutex> lock(ResourceEvents::mutex());
      builtEvents = ResourceEvents::builds();
      releaseEvents = ResourceEvents::releases();
      return builtEvents.size() == releaseEvents.size();
    });
    std::map<std::string, ResourceEvent> built;
    std::map<std::string, int> builds, releases;
    for (const ResourceEvent& b : builtEvents) {
      built.emplace(b.resource, b);
      ++builds[b.resource];
    }
    EXPECT_FALSE(built.empty());
    for (const ResourceEvent& r : releaseEvents) {
      SCOPED_TRACE(r.resource);
      EXPECT_EQ(0, r.reason);
      ++releases[r.resource];
      auto b = built.find(r.resource);
      ASSERT_NE(b, built.end());
      EXPECT_EQ(b->second.thread, r.thread);
      EXPECT_NE(nullptr, r.group);
      EXPECT_EQ(b->second.group, r.group);
    }
    EXPECT_EQ(builds, releases);
  }

  // Teardown as the host does it: the dispatcher stops, the targets let go of the surface with the
  // closing mark, released on their GL threads (a widget's next composition, a window's next render
  // job); afterwards no GL object of the road is left.
  void tearDownTargets(const std::vector<TxVideoRenderWidget*>& widgets, ovktest::QmlScene* scene) {
    dispatcher_->stop();
    for (TxVideoRenderWidget* w : widgets) w->predestroy();
    if (scene) scene->item->predestroy();
    manager_.clear();
    for (TxVideoRenderWidget* w : widgets) w->update();
    if (scene) scene->window->update();
    EXPECT_TRUE(ovktest::waitUntil([&] {
      return TxVideoRenderWidget::pendingCleanupJobCount() == 0 && ResourceEvents::everyBuildReleased() &&
             winsim::egl::liveSurfaceCount() == 0;
    }));
  }

  std::shared_ptr<TxVideoFrameDispatcher> dispatcher_;
  TxVideoItemManager manager_;
  long liveObjects_ = 0;
};

}  // namespace

TEST_F(D3D11EglTargets, AWidgetAndAQmlItemShowTheDecodedSliceThroughThePbuffer) {
  ovktest::LogCapture log;
  {
    Decoder decoder;
    WidgetAndItem targets;
    ASSERT_TRUE(targets.ok) << targets.scene.error.toStdString();
    TxVideoRenderWidget* widget = targets.widget.get();
    ovktest::QmlScene& scene = targets.scene;
    manager_.addRenderItem(widget);
    manager_.addItem(scene.item);

    std::shared_ptr<TxVideoImageBuffer> frame = decoder.decode();
    auto* hw = dynamic_cast<TxHardwareVideoImageBuffer*>(frame.get());
    ASSERT_NE(nullptr, hw);
    EXPECT_EQ(nullptr, hw->data());  // no CPU copy travels with the frame
    feed(frame);
    frame.reset();
    targets.expectBothShowThePicture();

    // The pictures came through the interop, each target's context with a resource of its own,
    // and the stand-in shared the surface at bind time; the CPU planes were never used.
    EXPECT_FALSE(decoder.stream.usingCpuPlanes());
    EXPECT_FALSE(decoder.stream.surfaceInterop()->mapFailed());
    EXPECT_EQ(2, decoder.stream.surfaceInterop()->resourceCount());
    EXPECT_GE(winsim::egl::callCount("eglBindTexImage"), 2);
    EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_ERROR, "")) << log.dump();
    {
      std::lock_guard<std::mutex> lock(ResourceEvents::mutex());
      EXPECT_TRUE(ResourceEvents::warnings().empty()) << ResourceEvents::warnings().front();
      EXPECT_TRUE(ResourceEvents::releases().empty());  // the closing mark only comes at teardown
    }

    tearDownTargets({widget}, &scene);
    expectEachBuildReleasedWhereItWasBuilt();
  }
  expectNothingLeft();
}

TEST_F(D3D11EglTargets, SpeakerViewAndThumbnailOfOneUidBothShowItAndReleaseAtTeardownOnly) {
  ovktest::LogCapture log;
  {
    Decoder decoder;
    SpeakerAndThumbnail layout;
    ASSERT_TRUE(layout.ok);
    TxVideoRenderWidget* speaker = layout.speaker.get();
    TxVideoRenderWidget* thumbnail = layout.thumbnail.get();
    manager_.addRenderItems({speaker, thumbnail});

    // Several frames, as a stream delivers them: the same surface interop frame after frame.
    for (int i = 0; i < 3; ++i) {
      feed(decoder.decode());
      const uint64_t tick = dispatcher_->tickCount();
      ovktest::waitUntil([&] { return dispatcher_->tickCount() > tick + 1; });
      EXPECT_TRUE(ovktest::waitUntil([&] {
        return showsPicture(speaker->grabFramebuffer(), QRect(0, 0, 160, 160)) &&
               showsPicture(thumbnail->grabFramebuffer(), QRect(0, 0, 48, 48));
      }));
    }
    EXPECT_FALSE(decoder.stream.usingCpuPlanes());
    // The widgets of one window share their GL objects: one resource serves both.
    EXPECT_EQ(1, decoder.stream.surfaceInterop()->resourceCount());
    EXPECT_EQ(0u, TxVideoRenderWidget::pendingCleanupJobCount());  // one surface: nothing retired
    {
      std::lock_guard<std::mutex> lock(ResourceEvents::mutex());
      EXPECT_TRUE(ResourceEvents::releases().empty());
    }

    tearDownTargets({speaker, thumbnail}, nullptr);
    expectEachBuildReleasedWhereItWasBuilt();
    EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_ERROR, "")) << log.dump();
  }
  expectNothingLeft();
}

TEST_F(D3D11EglTargets, ThumbnailKeepsShowingNewFramesAfterTheSpeakerViewIsTornDown) {
  ovktest::LogCapture log;
  {
    Decoder decoder;
    SpeakerAndThumbnail layout;
    ASSERT_TRUE(layout.ok);
    TxVideoRenderWidget* speaker = layout.speaker.get();
    TxVideoRenderWidget* thumbnail = layout.thumbnail.get();
    manager_.addRenderItems({speaker, thumbnail});
    const QRect small(0, 0, 48, 48);
    feed(decoder.decode());
    EXPECT_TRUE(ovktest::waitUntil([&] {
      return showsPicture(speaker->grabFramebuffer(), QRect(0, 0, 160, 160)) &&
             showsPicture(thumbnail->grabFramebuffer(), small);
    }));

    // The speaker view goes (the layout changes); its release comes with the next composition and
    // lets go of the GL objects the two widgets share.
    speaker->predestroy();
    manager_.removeRenderItem(speaker);
    speaker->update();
    EXPECT_TRUE(ovktest::waitUntil([&] {
      if (TxVideoRenderWidget::pendingCleanupJobCount() != 0) return false;
      // Not under the registry lock: the drain holds that one while the release logs its line.
      std::lock_guard<std::mutex> lock(ResourceEvents::mutex());
      return !ResourceEvents::releases().empty();
    }));

    // The thumbnail goes on: it redraws what it has, and shows the next decoded picture. (The
    // stream's one surface interop maps the surface decoded last, so a redraw shows it too; the
    // wait for two ticks makes sure the frame itself went through.)
    EXPECT_TRUE(showsPicture(thumbnail->grabFramebuffer(), small));
    feed(decoder.decode(Decoder::kSliceB));
    const uint64_t tick = dispatcher_->tickCount();
    EXPECT_TRUE(ovktest::waitUntil([&] { return dispatcher_->tickCount() > tick + 1; }));
    EXPECT_TRUE(ovktest::waitUntil([&] { return showsPicture(thumbnail->grabFramebuffer(), small, kPictureB); }));
    expectPicture(thumbnail->grabFramebuffer(), small, "thumbnail", kPictureB);
    EXPECT_FALSE(decoder.stream.usingCpuPlanes());

    tearDownTargets({thumbnail}, nullptr);
    expectEachBuildReleasedWhereItWasBuilt();
    EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_ERROR, "")) << log.dump();
  }
  expectNothingLeft();
}

TEST_F(D3D11EglTargets, AfterAFailedMapTheParticipantStaysOnScreenThroughCpuPlanes) {
  // Calls of the surface build only the resource makes (Qt's own EGL use does not reach them once
  // its contexts exist), each failing once; the build's messages are the resource suite's.
  struct Case {
    const char* egl;     // EGL call failing once
    const char* d3d;     // Direct3D call failing once
    bool clientBuffer;   // the client-buffer extension stays on (share type 1 first)
  };
  const Case cases[] = {
      {"eglChooseConfig", nullptr, true},
      {nullptr, "ID3D11Device::CreateTexture2D", true},
      {nullptr, "IDXGIResource::GetSharedHandle", true},
      {"eglCreatePbufferSurface", nullptr, false},
      {"eglQuerySurfacePointerANGLE", nullptr, false},
      {nullptr, "ID3D11Device::OpenSharedResource", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.egl ? c.egl : c.d3d);
    winsim::egl::reset();
    winsim::clearFaults();
    if (!dispatcher_->isRunning()) dispatcher_->start();
    ovktest::LogCapture log;
    {
      Decoder decoder;
      WidgetAndItem targets;
      ASSERT_TRUE(targets.ok) << targets.scene.error.toStdString();
      TxVideoRenderWidget* widget = targets.widget.get();
      ovktest::QmlScene& scene = targets.scene;
      manager_.addRenderItem(widget);
      manager_.addItem(scene.item);

      // The first surface build fails: the interop reports the map failure to the engine.
      if (!c.clientBuffer) winsim::egl::setExtensionEnabled("EGL_ANGLE_d3d_share_handle_client_buffer", false);
      if (c.egl) winsim::egl::failCall(c.egl, EGL_BAD_ALLOC);
      if (c.d3d) winsim::failCall(c.d3d, E_OUTOFMEMORY);
      feed(decoder.decode());
      EXPECT_TRUE(ovktest::waitUntil([&] {
        widget->update();
        return decoder.stream.surfaceInterop()->mapFailed();
      }));
      EXPECT_EQ(1, c.egl ? winsim::egl::faultsDelivered(c.egl) : winsim::faultsDelivered(c.d3d));

      // From the next frame on the stream delivers CPU planes, and both targets show them.
      std::shared_ptr<TxVideoImageBuffer> next = decoder.decode();
      ASSERT_NE(nullptr, next);
      EXPECT_EQ(nullptr, dynamic_cast<TxHardwareVideoImageBuffer*>(next.get()));
      EXPECT_EQ(TX_PIX_FMT_NV12, next->format());
      feed(next);
      next.reset();
      targets.expectBothShowThePicture();
      EXPECT_TRUE(decoder.stream.usingCpuPlanes());
      EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "[D3D11 stream] the surface interop failed to map")) << log.dump();

      tearDownTargets({widget}, &scene);
    }
    expectNothingLeft();
  }
}

// A laptop with two adapters: the decoder on one, GL (ANGLE's device) on the other. A legacy share
// handle opens only on the adapter that made it, so neither share type can wrap the resource's
// texture in a pbuffer: the resources see that ANGLE's device is on another adapter and share
// nothing, the road says why, the stream falls back to CPU planes and both targets show the
// picture, without a call the platform refuses.
TEST_F(D3D11EglTargets, WithGLOnAnotherAdapterTheStreamFallsBackToCpuPlanesAndSaysWhy) {
  winsim::AdapterDesc integrated = winsim::glAdapter();
  integrated.luid = {0x1001, 0};
  winsim::setGLAdapter(integrated);
  ovktest::LogCapture log;
  {
    Decoder decoder;
    WidgetAndItem targets;
    ASSERT_TRUE(targets.ok) << targets.scene.error.toStdString();
    TxVideoRenderWidget* widget = targets.widget.get();
    ovktest::QmlScene& scene = targets.scene;
    manager_.addRenderItem(widget);
    manager_.addItem(scene.item);
    feed(decoder.decode());
    EXPECT_TRUE(ovktest::waitUntil([&] {
      widget->update();
      return decoder.stream.surfaceInterop()->mapFailed();
    }));
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<TxVideoImageBuffer> next = decoder.decode();
      ASSERT_NE(nullptr, next);
      EXPECT_EQ(nullptr, dynamic_cast<TxHardwareVideoImageBuffer*>(next.get())) << "CPU planes";
      feed(next);
    }
    targets.expectBothShowThePicture();
    EXPECT_TRUE(decoder.stream.usingCpuPlanes());
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "[D3D11 stream] the surface interop failed to map")) << log.dump();
    // Why, once by each resource that tried (the widget's and the item's may both map the first
    // frame): the adapters differ. Nothing was shared or tried.
    std::map<std::string, int> toldBy;
    for (const ovktest::LogLine& l : log.lines())
      if (l.level == LOG_LEVEL_WARN && l.text.rfind("hardware interop of this stream ends, frames go through CPU "
                                                    "planes: the decoder's adapter is not ANGLE's",
                                                    0) == 0)
        ++toldBy[l.text];
    EXPECT_FALSE(toldBy.empty()) << log.dump();
    for (const auto& told : toldBy) EXPECT_EQ(1, told.second) << told.first;
    EXPECT_TRUE(winsim::violations().empty()) << "no call the platform refuses";
    for (const D3D11_TEXTURE2D_DESC& d : winsim::createdTextures(decoder.dev.device.Get()))
      EXPECT_EQ(0u, d.MiscFlags & D3D11_RESOURCE_MISC_SHARED) << "nothing made to share";
    EXPECT_EQ(0, winsim::egl::callCount("eglCreatePbufferFromClientBuffer"));
    tearDownTargets({widget}, &scene);
  }
  expectNothingLeft();
}
