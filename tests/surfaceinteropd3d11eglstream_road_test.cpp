// The road of a Direct3D 11 decoder frame through the EGL stream resource to the screen, with the
// GLES render mode on: the engine's hardware stream delivers the decoder's slice with the surface
// interop the library's builder made, and a TxVideoRenderWidget and a QmlOpenglItem on OpenGL ES
// contexts of the ANGLE-like EGL stand-in show it; read back from what they drew.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <d3d11.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/txd3d11hardwarestream.h>
#include <ostrel/txsurfaceinterop.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>
#include <winsim_egl.h>

#include "d3d11testdevice.h"
#include "glpixels.h"
#include "gpudelayframes.h"
#include "inithwsurface.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "streaminteroptest.h"
#include "txvideoframedispatcher.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"

using Microsoft::WRL::ComPtr;
using namespace ovktest::stream;

namespace {

constexpr int kSize = 64;  // square frames fill the square targets whatever the fill mode
constexpr int64_t kUid = ovktest::kSceneUid;

// The WARN and ERROR lines of a capture (the set-up's INFO lines are long).
std::string problems(const ovktest::LogCapture& log) {
  std::string out;
  for (const ovktest::LogLine& l : log.lines())
    if (l.level >= LOG_LEVEL_WARN) out += std::string(ovktest::levelName(l.level)) + " " + l.text + "\n";
  return out;
}

struct Road {
  const char* name;
  bool sameAdapter;
};
const Road kRoads[] = {{"shared path", true}, {"copy path", false}};

class StreamRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!standInIsCurrent()) GTEST_SKIP() << "the ANGLE-like EGL stand-in is not the process's EGL";
    winsim::reset();
    winsim::egl::reset();
    winsim::setRowPitch(64, 96);  // the copy must follow each mapping's pitch
    winsim::AdapterDesc decoderAdapter;
    decoderAdapter.extendedNV12SharedTextureSupported = true;
    winsim::setDefaultAdapter(decoderAdapter);
    baseline_ = (winsim::egl::streamDevice(), winsim::liveObjectCount());
    decoder_ = ovktest::makeD3D11Device();
    if (GetParam().sameAdapter)
      onAdapterOf(decoder_.device.Get(), winsim::egl::streamDevice());
    else
      onAnotherAdapterThan(decoder_.device.Get(), winsim::egl::streamDevice());
    init_hw_surface_for_os::init_for_win(true);
    init_hw_surface_for_os::set_gles_render_mode(true);
    setSupportHardwareSurfaceOutput(true);
    frames_ = makeDecoderFrames(decoder_.device.Get(), kSize, kSize, true, kUid, 2);
    ASSERT_TRUE(frames_);
    stream_ = std::make_unique<TxD3D11HardwareStream>();
    started_ = true;
  }
  void TearDown() override {
    init_hw_surface_for_os::set_gles_render_mode(false);
    if (!started_) return;
    stream_.reset();
    frames_.Reset();
    decoder_ = ovktest::D3D11TestDevice();
    // The targets release their surfaces on their GL threads; wait for the last reference to go.
    EXPECT_TRUE(ovktest::waitUntil([this] { return winsim::liveObjectCount() == baseline_; }))
        << winsim::liveObjectCount() - baseline_ << " simulated COM objects left alive";
    EXPECT_EQ(0, winsim::openHandleCount()) << "NT handles left open";
    EXPECT_EQ(0, winsim::egl::liveStreams()) << "streams left alive";
    winsim::reset();
    winsim::egl::reset();
  }

  std::shared_ptr<TxVideoFramePacket> packet(const TxColorDescription& colour = {}) {
    auto p = std::make_shared<TxVideoFramePacket>();
    p->uid = kUid;
    p->buffer = stream_->deliver(frames_.Get(), 2, 0, 0, colour);
    p->context = std::make_shared<PmrVideoFrameContext>();
    EXPECT_TRUE(std::dynamic_pointer_cast<TxHardwareVideoImageBuffer>(p->buffer)) << "a hardware frame";
    return p;
  }

  // What the frame must have taken: the decoder's slice 2 itself, or slice 0 of a copy.
  void expectRoad(const ovktest::LogCapture& log) {
    const bool shared = GetParam().sameAdapter;
    const std::string line = std::string("same adapter: ") + (shared ? "1" : "0") + ", shared: 1";
    EXPECT_NE(std::string::npos, log.dump().find(line)) << problems(log);
    const auto posts = winsim::egl::streamPosts();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(shared ? 2 : 0, posts.back().subresource);
    EXPECT_EQ(shared, posts.back().memory == winsim::textureMemoryId(frames_.Get()));
    EXPECT_EQ(shared ? 0 : int(posts.size()), winsim::copyCount(decoder_.context.Get()));
    EXPECT_FALSE(stream_->usingCpuPlanes());
  }

  long baseline_ = 0;
  bool started_ = false;
  ovktest::D3D11TestDevice decoder_;
  ComPtr<ID3D11Texture2D> frames_;
  std::unique_ptr<TxD3D11HardwareStream> stream_;
};

TEST_P(StreamRoad, ATxVideoRenderWidgetShowsTheDecodedFrame) {
  ovktest::LogCapture log;
  {
    TxVideoRenderWidget w;
    w.setUid(kUid);
    w.resize(128, 128);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(w.context() && w.context()->isOpenGLES());
    auto p = packet();
    w.preProcessVideoFrame(p);
    p.reset();
    QImage img;
    EXPECT_TRUE(ovktest::waitUntil([&] {
      img = w.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
      return ovktest::pixelNear(img, 64, 64, ostrel::testPatternColor(kUid));
    })) << problems(log);
    ovktest::expectPattern(img, kSize, kSize, kUid, QRect(0, 0, 128, 128));
    expectRoad(log);
    w.predestroy();
  }
}

TEST_P(StreamRoad, AQmlOpenglItemShowsTheDecodedFrame) {
  ovktest::LogCapture log;
  {
    ovktest::QmlScene scene;
    ASSERT_TRUE(scene.ok) << scene.error.toStdString();
    ovktest::feedItem(*scene.item, packet());
    QImage img;
    EXPECT_TRUE(ovktest::waitUntil([&] {
      img = scene.grab();
      return ovktest::pixelNear(img, 64, 64, ostrel::testPatternColor(kUid));
    })) << problems(log);
    ovktest::expectPattern(img, kSize, kSize, kUid, QRect(0, 0, 128, 128));
    expectRoad(log);
    scene.item->predestroy();
  }
}

// With the devices' GPUs finishing their work 8 ms after it was asked for, the stream posts the
// decoder's slice (shared path) or copies it (copy path) only after the decoder's work on it: every
// frame, read back at its first draw, shows its own picture, beside a software participant.
TEST_P(StreamRoad, UnderAGpuDelayEveryFrameShowsItsOwnPicture) {
  winsim::setGpuDelay(8);
  ovktest::LogCapture log;
  for (const bool qml : {false, true}) {
    SCOPED_TRACE(qml ? "QML item" : "widget");
    std::unique_ptr<TxVideoRenderWidget> widget;
    std::unique_ptr<ovktest::QmlScene> scene;
    ovktest::DelayedFrames d;
    if (!qml) {
      widget = std::make_unique<TxVideoRenderWidget>();
      widget->setUid(kUid);
      widget->resize(128, 128);
      widget->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
      d.feed = [&](std::shared_ptr<TxVideoFramePacket> p) { widget->preProcessVideoFrame(p); };
      d.grab = [&] { return widget->grabFramebuffer().convertToFormat(QImage::Format_RGB32); };
    } else {
      scene = std::make_unique<ovktest::QmlScene>();
      ASSERT_TRUE(scene->ok) << scene->error.toStdString();
      d.feed = [&](std::shared_ptr<TxVideoFramePacket> p) { ovktest::feedItem(*scene->item, p); };
      d.grab = [&] { return scene->grab(); };
    }
    d.firstPictureUid = kUid + (qml ? 11 : 1);
    d.writePicture = [&](int64_t uid) { writePattern(frames_.Get(), kSize, kSize, uid, 2); };
    d.packet = [&] { return packet(); };
    d.problems = [&] { return problems(log); };
    const uint64_t cpuBytes = winsim::cpuPictureBytes();
    ovktest::expectEveryFrameShowsItsOwnPicture(d, kUid + 100);
    // The shared path posts the decoder's slice itself; the copy path reads each slice back and
    // writes it into ANGLE's texture through the CPU (both NV12 planes, twice a frame at least).
    if (GetParam().sameAdapter)
      EXPECT_EQ(0u, winsim::cpuPictureBytes() - cpuBytes);
    else
      EXPECT_LE(uint64_t(d.frames) * 2 * kSize * kSize * 3 / 2, winsim::cpuPictureBytes() - cpuBytes);
    expectRoad(log);
    if (widget) widget->predestroy();
    if (scene) scene->item->predestroy();
  }
}

// The engine's colour description of a frame reaches the road's conversion: the same samples read
// as BT.709 limited and as BT.601 full range come out as the project's table says, each far from the
// undescribed reading.
TEST_P(StreamRoad, TheFramesColourDescriptionDecidesItsColours) {
  uint8_t Y, U, V;
  ostrel::rgbToYuv601(ostrel::testPatternColor(kUid), &Y, &U, &V);
  struct Case {
    const char* name;
    TxColorMatrix matrix;
    TxColorRange range;
  };
  const Case cases[] = {{"BT.709 limited", TxColorMatrix::BT709, TxColorRange::Limited},
                        {"BT.601 full", TxColorMatrix::BT601, TxColorRange::Full}};
  ovktest::LogCapture log;
  TxVideoRenderWidget w;
  w.setUid(kUid);
  w.resize(128, 128);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxColorDescription colour;
    colour.matrix = c.matrix;
    colour.range = c.range;
    uint8_t rgb[3];
    ovkcolor::convert(ovkcolor::coefficients(c.matrix, c.range), Y, U, V, rgb);
    const ostrel::Rgb want{rgb[0], rgb[1], rgb[2]};
    const ostrel::Rgb undescribed = ostrel::testPatternColor(kUid);
    ASSERT_GT(std::max({std::abs(want.r - undescribed.r), std::abs(want.g - undescribed.g),
                        std::abs(want.b - undescribed.b)}),
              8);
    auto p = packet(colour);
    w.preProcessVideoFrame(p);
    p.reset();
    QImage img;
    EXPECT_TRUE(ovktest::waitUntil([&] {
      img = w.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
      return ovktest::pixelNear(img, 64, 64, want, 2);
    })) << problems(log) << " centre " << std::hex << img.pixel(64, 64);
  }
  expectRoad(log);
  w.predestroy();
}

// Two widgets of one window (one share group, one thread: one resource of the stream). The first
// shows the stream, is re-bound to another uid and keeps redrawing its last frame while the second
// takes the stream: the resource moves between the two contexts at every paint, and each move
// releases objects made in the other widget's context. Both keep painting; nothing is left.
TEST_P(StreamRoad, AStreamTakenByASecondWidgetOfTheWindowKeepsBothPainting) {
  ovktest::LogCapture log;
  {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* first = new TxVideoRenderWidget(&window);
    auto* second = new TxVideoRenderWidget(&window);
    layout->addWidget(first);
    layout->addWidget(second);
    window.resize(260, 130);
    first->setUid(kUid);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto p = packet();
    first->preProcessVideoFrame(p);
    p.reset();
    QImage img;
    ASSERT_TRUE(ovktest::waitUntil([&] {
      img = first->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
      return ovktest::pixelNear(img, img.width() / 2, img.height() / 2, ostrel::testPatternColor(kUid));
    })) << problems(log);
    ASSERT_EQ(first->context()->shareGroup(), second->context()->shareGroup());

    first->setUid(kUid + 1);
    second->setUid(kUid);
    for (int round = 0; round < 4; ++round) {
      auto q = packet();
      second->preProcessVideoFrame(q);
      q.reset();
      EXPECT_TRUE(ovktest::waitUntil([&] {
        img = second->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        return ovktest::pixelNear(img, img.width() / 2, img.height() / 2, ostrel::testPatternColor(kUid));
      })) << problems(log);
      first->update();
      img = first->grabFramebuffer().convertToFormat(QImage::Format_RGB32);  // its last frame again
      EXPECT_TRUE(ovktest::pixelNear(img, img.width() / 2, img.height() / 2, ostrel::testPatternColor(kUid)))
          << problems(log);
    }
    first->predestroy();
    second->predestroy();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamRoad, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& param) {
                           return std::string(param.param.sameAdapter ? "SharedPath" : "CopyPath");
                         });

}  // namespace
