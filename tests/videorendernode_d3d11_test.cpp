// The node's Direct3D 11 branch: a window whose scene graph reports graphics API 6 and hands out a
// (simulated) device and context gets a DirectX11VideoRenderer, fed with the item's geometry and
// frames, and a new one on the window's current device after the old device is lost.
#include <gtest/gtest.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QtTest/QTest>

#include <cstring>
#include <functional>
#include <mutex>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>

#include "directx11videorenderer.h"
#include "logcapture.h"
#include "videorenderitem.h"
#include "videorendernode.h"
#include "ovktestseam.h"
#include "waitfor.h"
#include "d3d11testdevice.h"
#include "qmlview.h"

using Microsoft::WRL::ComPtr;

namespace {

using Device = ovktest::D3D11TestDevice;
using ovktest::makeD3D11Device;

// The device the pretend Direct3D 11 window hands out; read on the render thread.
class WindowDevice {
 public:
  void set(const Device& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = d;
  }
  VideoRenderNode::WindowGraphics graphics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {QSGRendererInterface::Direct3D11Rhi, current_.device.Get(), current_.context.Get()};
  }

 private:
  std::mutex mutex_;  // guards: current_
  Device current_;
};

int put(int w, int h) {
  return FrameTokenTable::instance().put(TxSoftwareVideoBuffer::create(0, w, h),
                                         std::make_shared<PmrVideoFrameContext>());
}

struct Quad {
  float left, top, right, bottom;  // window pixels, y down
};

// Where the last draw's quad lands in a 200 x 150 window, from its vertex buffer and matrix.
Quad lastQuad(ID3D11DeviceContext* context) {
  const winsim::DrawCall d = winsim::draws(context).back();
  float m[16];
  std::memcpy(m, d.vsConstantBytes.data(), sizeof(m));
  Quad q{1e9f, 1e9f, -1e9f, -1e9f};
  for (size_t i = 0; i < 4; ++i) {
    float v[2];
    std::memcpy(v, d.vertexBytes.data() + i * 28, sizeof(v));
    float clip[4];
    for (int row = 0; row < 4; ++row) clip[row] = m[row] * v[0] + m[4 + row] * v[1] + m[8 + row] + m[12 + row];
    const float x = (clip[0] / clip[3] + 1.0f) * 100.0f;
    const float y = (1.0f - clip[1] / clip[3]) * 75.0f;
    q.left = std::min(q.left, x), q.right = std::max(q.right, x);
    q.top = std::min(q.top, y), q.bottom = std::max(q.bottom, y);
  }
  return q;
}

// The window is really an OpenGL one, whose render loop skips frames in which no node changed; a
// Direct3D 11 node marks nothing dirty, so the test asks the window for its frames.
bool waitDrawing(QQuickView& view, const std::function<bool()>& done) {
  return ovktest::waitUntil([&] {
    view.update();
    return done();
  });
}

TEST(VideoRenderNodeD3D11, DrawsWithTheWindowsDeviceAndReplacesTheRendererAfterALostDevice) {
  winsim::reset();
  Device first = makeD3D11Device();
  Device second = makeD3D11Device();
  WindowDevice window;
  window.set(first);
  ovk::testseam::setWindowGraphics([&](QQuickWindow*) { return window.graphics(); });
  {
    QQuickView view;
    QObject* root = ovktest::showQml(view, R"(
      import QtQuick 2.15
      import OvkTest 1.0
      Rectangle {
        width: 200; height: 150; color: "white"
        VideoItem { objectName: "video"; x: 20; y: 10; width: 120; height: 90 }
      })");
    ASSERT_NE(root, nullptr);
    auto* item = root->findChild<VideoRenderItem*>("video");
    ASSERT_NE(item, nullptr);

    ASSERT_EQ(0, item->deliverFrame(0, false, put(64, 48), 0, 0));
    ASSERT_TRUE(waitDrawing(view, [&] { return !winsim::draws(first.context.Get()).empty(); }));
    // 64 x 48 has the item's own aspect: the quad covers the item, where the item is in the window.
    const Quad q = lastQuad(first.context.Get());
    EXPECT_NEAR(20.0f, q.left, 0.01f);
    EXPECT_NEAR(10.0f, q.top, 0.01f);
    EXPECT_NEAR(140.0f, q.right, 0.01f);
    EXPECT_NEAR(100.0f, q.bottom, 0.01f);

    ovktest::LogCapture log(LOG_LEVEL_INFO);
    window.set(second);  // what the window hands out once its old device is gone
    winsim::removeDevice(first.device.Get());
    ASSERT_EQ(0, item->deliverFrame(0, false, put(32, 24), 0, 0));  // new size: textures are made anew
    ASSERT_TRUE(waitDrawing(view, [&] { return log.countPrefix(LOG_LEVEL_ERROR, "GetDeviceRemovedReason - this: ") > 0; }))
        << log.dump();
    ASSERT_EQ(0, item->deliverFrame(0, false, put(32, 24), 0, 0));
    ASSERT_TRUE(waitDrawing(view, [&] { return !winsim::draws(second.context.Get()).empty(); })) << log.dump();
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_INFO, "[Render Stat] this: ")) << log.dump();   // the old one released
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_INFO, "[Render Stat] fps - this: ")) << log.dump();
    const Quad again = lastQuad(second.context.Get());
    EXPECT_NEAR(20.0f, again.left, 0.01f);
    EXPECT_NEAR(100.0f, again.bottom, 0.01f);
  }
  ovk::testseam::setWindowGraphics(nullptr);
  winsim::reset();
}

// Where the item lands under parents that scale and turn (which, unlike translations, do not
// commute), and at a fractional size, whose last partial pixel the quad must still cover.
TEST(VideoRenderNodeD3D11, PlacesTheItemAsTheSceneGraphDoes) {
  struct Case {
    const char* name;
    const char* scene;  // inside a 200 x 150 root; the item is "video"
    Quad want;
  };
  const Case cases[] = {
      {"parent scaled by a half",
       "Item { scale: 0.5; transformOrigin: Item.TopLeft\n"
       "  VideoItem { objectName: 'video'; x: 100; y: 50; width: 120; height: 90 } }",
       {50, 25, 110, 70}},
      {"parent turned a quarter clockwise",
       "Item { x: 150; rotation: 90; transformOrigin: Item.TopLeft\n"
       "  VideoItem { objectName: 'video'; x: 10; y: 20; width: 120; height: 90 } }",
       {40, 10, 130, 130}},
      {"scaled inside a moved parent",
       "Item { x: 30; y: 20\n"
       "  Item { scale: 0.5; transformOrigin: Item.TopLeft\n"
       "    VideoItem { objectName: 'video'; x: 40; y: 60; width: 120; height: 90 } } }",
       {50, 50, 110, 95}},
      {"fractional size", "VideoItem { objectName: 'video'; x: 10.25; y: 5; width: 120.5; height: 90.4 }",
       {10.25f, 5, 130.75f, 95.4f}},
  };
  winsim::reset();
  Device device = makeD3D11Device();
  WindowDevice window;
  window.set(device);
  ovk::testseam::setWindowGraphics([&](QQuickWindow*) { return window.graphics(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QQuickView view;
    QObject* root = ovktest::showQml(view, QByteArray("import QtQuick 2.15\nimport OvkTest 1.0\n"
                                                      "Rectangle { width: 200; height: 150; color: 'white'\n") +
                                               c.scene + "\n}");
    ASSERT_NE(root, nullptr);
    auto* item = root->findChild<VideoRenderItem*>("video");
    ASSERT_NE(item, nullptr);
    const size_t before = winsim::draws(device.context.Get()).size();
    ASSERT_EQ(0, item->deliverFrame(0, false, put(64, 48), 0, 0));
    ASSERT_TRUE(waitDrawing(view, [&] { return winsim::draws(device.context.Get()).size() > before; }));
    const Quad q = lastQuad(device.context.Get());
    EXPECT_NEAR(c.want.left, q.left, 0.02f);
    EXPECT_NEAR(c.want.top, q.top, 0.02f);
    EXPECT_NEAR(c.want.right, q.right, 0.02f);
    EXPECT_NEAR(c.want.bottom, q.bottom, 0.02f);
  }
  ovk::testseam::setWindowGraphics(nullptr);
  winsim::reset();
}

}  // namespace
