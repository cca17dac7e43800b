// Random frame descriptors through the real path: the dispatcher's thread and timer, the item
// manager, and widgets and QML items in windows that draw what they get. Sizes 0, 1, odd and huge;
// valid and invalid format codes; hardware codes with and without surfaces and CPU copies; short
// buffers; random orientation, mirror and transform fields; uids 0 and the largest. Every buffer
// holds exactly the bytes it claims, so the sanitizer builds see any read past one.
//
// From a fixed seed. OVK_RANDOM_FRAMES=<n> feeds n descriptors instead of the default (a longer run
// for local use); OVK_RANDOM_SEED=<s> picks another seed.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "fakesurface.h"
#include "glpixels.h"
#include "qmlscene.h"
#include "txvideoframedispatcher.h"
#include "txvideoitemmanager.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"

namespace {

constexpr long long kUids[] = {0, LLONG_MAX, 7, 8};  // targets show these
constexpr long long kStrayUids[] = {LLONG_MIN, 99};  // no target shows these

long long envNumber(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoll(text) : fallback;
}

class DescriptorSource {
 public:
  explicit DescriptorSource(uint32_t seed) : rng_(seed) {}

  std::shared_ptr<TxVideoImageBuffer> buffer() {
    switch (pick(8)) {
      case 0: return nullptr;
      case 1:
      case 2: return hardware();
      default: return software();
    }
  }

  std::shared_ptr<PmrVideoFrameContext> context() {
    static const uint16_t kCodes[] = {0, 8, 16, 24, 32, 64, 96, 1, 65535};
    auto c = std::make_shared<PmrVideoFrameContext>(kCodes[pick(9)], kCodes[pick(9)], uint32_t(rng_()));
    c->landscapeFlipEnabled = uint8_t(pick(2));
    if (pick(3) == 0) {
      VideoTransformData t;
      t.kind = uint8_t(pick(3) == 0 ? pick(256) : 0);
      t.mirrorHorizontal = uint8_t(pick(2));
      t.mirrorVertical = uint8_t(pick(2));
      t.hasPerspective = uint8_t(pick(2));
      static const float kOdd[] = {0.0f, -1.0f, 1e30f, -1e-30f, 0.5f};
      for (float& m : t.perspective) m = pick(4) == 0 ? kOdd[pick(5)] : float(int(pick(2001)) - 1000) / 500.0f;
      c->setTransform(&t);
    }
    return pick(10) == 0 ? nullptr : c;
  }

  bool coin() { return pick(2) == 1; }

 private:
  unsigned pick(unsigned n) { return unsigned(rng_() % n); }

  int side() {
    static const int kSides[] = {0, 1, 2, 3, 15, 33, 64, 101, 240, 65536, INT_MAX, -1};
    return kSides[pick(12)];
  }
  int format() {
    static const int kFormats[] = {TX_PIX_FMT_YUV420P, TX_PIX_FMT_NV12, TX_PIX_FMT_BGRA, TX_PIX_FMT_YUV420P,
                                   TX_PIX_FMT_NV12,    TX_PIX_FMT_NONE, 1000,           TX_PIX_FMT_D3D11};
    return kFormats[pick(8)];
  }
  // What the format needs for w x h, when it is a plain software format of a sane size.
  static int64_t needed(int format, int w, int h) {
    const TxPixelFormatEx f(format);
    if (f.planeCount() <= 0 || w <= 0 || h <= 0 || int64_t(w) * h > 1024 * 1024) return -1;
    return f.frameSize(w, h);
  }
  // Exactly `bytes` bytes on the heap, freed with the buffer (none for 0).
  static uint8_t* bytesOf(int64_t bytes) { return bytes > 0 ? new uint8_t[size_t(bytes)]() : nullptr; }
  int64_t dataSizeFor(int64_t need) {
    if (need <= 0) return pick(3) == 0 ? 0 : int64_t(pick(4096));
    switch (pick(4)) {
      case 0: return need - 1 - int64_t(pick(unsigned(std::min<int64_t>(need, 1000))));  // short
      case 1: return 0;
      default: return need;  // exactly enough
    }
  }

  std::shared_ptr<TxVideoImageBuffer> software() {
    const int f = format();
    const int w = side(), h = side();
    const int64_t bytes = std::max<int64_t>(0, dataSizeFor(needed(f, w, h)));
    uint8_t* data = bytesOf(bytes);
    auto b = TxWrappedVideoBuffer::wrap(f, w, h, data, int(bytes), [](uint8_t* p) { delete[] p; });
    if (!b) delete[] data;
    return b;
  }

  std::shared_ptr<TxVideoImageBuffer> hardware() {
    static const int kHw[] = {TX_PIX_FMT_D3D11, TX_PIX_FMT_D3D11VA_VLD, TX_PIX_FMT_DXVA2_VLD, TX_PIX_FMT_NONE, 77};
    TxHardwareVideoImageBuffer::Desc d;
    d.width = side();
    d.height = side();
    d.hwFormat = kHw[pick(5)];
    d.swFormat = format();
    d.valid = pick(5) != 0;
    d.rectTexture = pick(4) == 0;
    d.displayAspectRatio = pick(3) == 0 ? float(pick(400)) / 100.0f : 0.0f;
    if (pick(3) != 0) d.surfaceInterop = std::make_shared<ovktest::FakeSurface>("random", pick(2) == 0);
    if (pick(2) == 0) {
      // A CPU copy, planes back to back with tight rows, possibly too short for them.
      const int64_t bytes = std::max<int64_t>(1, dataSizeFor(needed(d.swFormat, d.width, d.height)));
      uint8_t* data = bytesOf(bytes);
      d.data = data;
      d.dataSize = int(bytes);
      const TxPixelFormatEx f(d.swFormat);
      int64_t offset = 0;
      for (int p = 0; p < f.planeCount() && p < 4; ++p) {
        d.planes[p] = offset < bytes ? data + offset : nullptr;
        d.strides[p] = pick(4) == 0 ? int(pick(512)) : 0;
        if (d.width > 0 && d.height > 0 && d.width < 65536 && d.height < 65536)
          offset += int64_t(f.bytesPerLine(d.width, p)) * f.planeHeight(d.height, p);
      }
      d.release = [data] { delete[] data; };
    }
    return std::make_shared<TxHardwareVideoImageBuffer>(d);
  }

  std::mt19937 rng_;
};

const char kScene[] = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import QtAV 1.5
import TxOpengl 1.0
Window {
    width: 256; height: 128; visible: true; color: "#ff00ff"
    VideoOutput2 { id: r0; x: 0; width: 128; height: 128 }
    VideoOutput2 { id: r1; x: 128; width: 128; height: 128 }
    QmlOpenglItem { objectName: "item0"; x: 0; width: 128; height: 128; Component.onCompleted: bindHWRenderer(r0) }
    QmlOpenglItem { objectName: "item1"; x: 128; width: 128; height: 128; Component.onCompleted: bindHWRenderer(r1) }
}
)";

std::shared_ptr<TxVideoImageBuffer> goodFrame(long long uid) {
  ostrel::TestPattern tp;
  tp.uid = uid;
  tp.drawUid = false;
  tp.drawMovingSquare = false;
  tp.drawBars = false;
  return ostrel::makeTestPatternBuffer(TX_PIX_FMT_YUV420P, 128, 128, tp);
}

}  // namespace

TEST(RealPathRandom, RandomDescriptorsThroughDispatcherManagerAndTargets) {
  const long long frames = envNumber("OVK_RANDOM_FRAMES", 1800);
  const uint32_t seed = uint32_t(envNumber("OVK_RANDOM_SEED", 17));
  SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << frames << " descriptors");
  const int64_t liveBefore = TxVideoImageBuffer::liveCount();
  {
    ovktest::registerSceneTypes();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(kScene, QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QmlOpenglItem* items[2] = {window->findChild<QmlOpenglItem*>("item0"), window->findChild<QmlOpenglItem*>("item1")};
    ASSERT_TRUE(items[0] && items[1]);
    std::unique_ptr<TxVideoRenderWidget> widgets[2];
    for (auto& w : widgets) {
      w = std::make_unique<TxVideoRenderWidget>();
      w->setFillMode(TxVideoRenderWidget::Stretch);
      w->resize(128, 128);
      w->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }
    widgets[0]->setUid(kUids[0]);
    widgets[1]->setUid(kUids[1]);
    items[0]->setFillMode(QmlOpenglItem::Stretch);
    items[1]->setFillMode(QmlOpenglItem::Stretch);
    items[0]->setUidString(QString::number(kUids[2]));
    items[1]->setUidString(QString::number(kUids[3]));

    auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
    TxVideoItemManager manager;
    manager.setVideoFrameDispatcher(dispatcher);
    manager.addRenderItems({widgets[0].get(), widgets[1].get()});
    manager.addItems({items[0], items[1]});
    dispatcher->start();

    DescriptorSource source(seed);
    long long fed = 0;
    const auto feed = [&](long long uid) {
      dispatcher->feedVideoFrame(source.buffer(), source.context(), uid, source.coin());
      ++fed;
    };
    // One descriptor for every target and the stray uids per tick, so that nearly every one is
    // prepared rather than coalesced; the GUI half, the widgets' paints and the windows' frames
    // run in between.
    while (fed < frames) {
      const uint64_t tick = dispatcher->tickCount();
      for (long long uid : kUids) feed(uid);
      for (long long uid : kStrayUids) feed(uid);
      ASSERT_TRUE(ovktest::waitUntil([&] { return dispatcher->tickCount() > tick; }));
      QCoreApplication::processEvents();
      window->update();
    }

    // After all that, a good frame for every target is drawn where it should be.
    for (long long uid : kUids) dispatcher->feedVideoFrame(goodFrame(uid), std::make_shared<PmrVideoFrameContext>(), uid, false);
    const ostrel::Rgb colours[4] = {ostrel::testPatternColor(kUids[0]), ostrel::testPatternColor(kUids[1]),
                                    ostrel::testPatternColor(kUids[2]), ostrel::testPatternColor(kUids[3])};
    EXPECT_TRUE(ovktest::waitUntil([&] {
      return ovktest::pixelNear(widgets[0]->grabFramebuffer(), 64, 64, colours[0]) &&
             ovktest::pixelNear(widgets[1]->grabFramebuffer(), 64, 64, colours[1]);
    }));
    EXPECT_TRUE(ovktest::waitUntil([&] {
      window->update();
      const QImage img = window->grabWindow();
      return ovktest::pixelNear(img, 64, 64, colours[2]) && ovktest::pixelNear(img, 192, 64, colours[3]);
    }));

    dispatcher->stop();
    QCoreApplication::sendPostedEvents(&manager);
    for (auto& w : widgets) w->predestroy();
    for (QmlOpenglItem* item : items) item->predestroy();
    manager.clear();
    window->update();
    // The widgets' GL-side releases run when a widget composes.
    ASSERT_TRUE(ovktest::waitUntil([&] {
      widgets[0]->update();
      return TxVideoRenderWidget::pendingCleanupJobCount() == 0;
    }));
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), liveBefore) << "an engine buffer outlived the run";
}
