// The road of decoder frames to the screen: the engine's Direct3D 11 and Direct3D 9 hardware streams
// deliver decoder surfaces with the surface interop the library's builders made, and a
// TxVideoRenderWidget and a QmlOpenglItem show them; read back from what they drew, with the road's
// own traces checked so that a CPU fall-back cannot pass for it. Built twice: on desktop OpenGL
// through WGL_NV_DX_interop (both decoders), and with OVK_ROADS_ON_ANGLE on OpenGL ES contexts of
// the ANGLE-like EGL stand-in through the Direct3D 11 and Direct3D 9 pbuffers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QTest>
#include <QThread>

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/d3d9interopresource.h>
#include <ostrel/testpattern.h>
#include <ostrel/txd3d11hardwarestream.h>
#include <ostrel/txd3d9hardwarestream.h>
#include <ostrel/txsurfaceinterop.h>
#include <ostrel/txvideoimagebuffer.h>
#include <winsim.h>
#include <winsim_d3d9.h>

#include "d3d11testdevice.h"
#include "d3d9testdevice.h"
#include "glcontextkind.h"
#include "glpixels.h"
#include "gpudelayframes.h"
#include "inithwsurface.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "txvideoframedispatcher.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"
#if defined(OVK_ROADS_ON_ANGLE)
#include <winsim_egl.h>
#endif

using Microsoft::WRL::ComPtr;

namespace {

constexpr int kSize = 64;  // square frames fill the square targets whatever the fill mode
// The pattern, the packets and the widget all use this uid, so testPatternColor(kUid) is the
// colour to expect in the middle of a target.
constexpr int64_t kUid = ovktest::kSceneUid;

// The uid label and the moving square are turned off so that neither is drawn over the pixels that
// the tests compare.
ostrel::TestPattern plainPattern() {
  ostrel::TestPattern p;
  p.uid = kUid;
  p.drawUid = false;
  p.drawMovingSquare = false;
  return p;
}

// Joins the lines of warning level and above, one to a row, as the text for a failed check; the
// result is empty when nothing was logged at those levels.
std::string problems(const ovktest::LogCapture& log) {
  std::string out;
  for (const ovktest::LogLine& l : log.lines())
    if (l.level >= LOG_LEVEL_WARN) out += std::string(ovktest::levelName(l.level)) + " " + l.text + "\n";
  return out;
}

enum class Decoder { D3D11, D3D9 };
enum class Target { Widget, QmlItem };
struct Road {
  Decoder decoder;
  Target target;
};
#if defined(OVK_ROADS_ON_ANGLE)
constexpr bool kEgl = true;
const Road kRoads[] = {{Decoder::D3D11, Target::Widget},
                       {Decoder::D3D11, Target::QmlItem},
                       {Decoder::D3D9, Target::Widget},
                       {Decoder::D3D9, Target::QmlItem}};
#else
constexpr bool kEgl = false;
const Road kRoads[] = {{Decoder::D3D11, Target::Widget},
                       {Decoder::D3D11, Target::QmlItem},
                       {Decoder::D3D9, Target::Widget},
                       {Decoder::D3D9, Target::QmlItem}};
#endif

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Road.
void PrintTo(const Road& road, std::ostream* os) {
  *os << (road.decoder == Decoder::D3D11 ? "Direct3D 11" : "Direct3D 9") << " to a "
      << (road.target == Target::Widget ? "widget" : "QML item");
}

class HardwareRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!kEgl && ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
    winsim::reset();
#if defined(OVK_ROADS_ON_ANGLE)
    winsim::egl::reset();
    winsim::egl::streamDevice();  // ANGLE's own device, made before the baseline: it lives for the process
#endif
    baseline_ = winsim::liveObjectCount();
    init_hw_surface_for_os::init_for_win(true);
    setSupportHardwareSurfaceOutput(true);
    auto picture = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, kSize, kSize, plainPattern());
    ASSERT_TRUE(picture);
    if (GetParam().decoder == Decoder::D3D11) {
      d3d11_ = ovktest::makeD3D11Device();
      const D3D11_TEXTURE2D_DESC desc = {kSize, kSize, 1, 4, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                                         D3D11_BIND_DECODER, 0, 0};
      ASSERT_EQ(S_OK, d3d11_.device->CreateTexture2D(&desc, nullptr, frames_.GetAddressOf()));
      ASSERT_TRUE(winsim::writeTexturePlane(frames_.Get(), 2, 0, picture->planeData(0), UINT(picture->planeStride(0))));
      ASSERT_TRUE(winsim::writeTexturePlane(frames_.Get(), 2, 1, picture->planeData(1), UINT(picture->planeStride(1))));
      stream11_ = std::make_unique<TxD3D11HardwareStream>(kEgl ? d3d11::InteropEGL : d3d11::InteropGL);
    } else {
      d3d9_ = ovktest::makeD3D9Device();
      ASSERT_EQ(D3D_OK, d3d9_->CreateOffscreenPlainSurface(kSize, kSize, kD3DFmtNV12, D3DPOOL_DEFAULT,
                                                           surface_.GetAddressOf(), nullptr));
      ASSERT_TRUE(winsim::writeSurfacePlane(surface_.Get(), 0, picture->planeData(0), UINT(picture->planeStride(0))));
      ASSERT_TRUE(winsim::writeSurfacePlane(surface_.Get(), 1, picture->planeData(1), UINT(picture->planeStride(1))));
      stream9_ = std::make_unique<TxD3D9HardwareStream>(d3d9_.Get(), kEgl ? d3d9::InteropEGL : d3d9::InteropGL);
    }
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    stream11_.reset();
    stream9_.reset();
    frames_.Reset();
    surface_.Reset();
    d3d9_.Reset();
    d3d11_ = ovktest::D3D11TestDevice();
    // The targets release their surfaces on their GL threads; wait for the last reference to go.
    EXPECT_TRUE(ovktest::waitUntil([this] { return winsim::liveObjectCount() == baseline_; }))
        << winsim::liveObjectCount() - baseline_ << " simulated COM objects left alive";
    EXPECT_EQ(0, winsim::wglOpenDevices()) << "interop device left open";
    EXPECT_EQ(0, winsim::wglRegisteredObjects()) << "object left registered";
#if defined(OVK_ROADS_ON_ANGLE)
    EXPECT_EQ(0, winsim::egl::liveSurfaceCount()) << "pbuffers left alive";
    winsim::egl::reset();
#endif
    winsim::reset();
  }

  // Delivers the filled surface as a new packet on each call. It expects a hardware buffer, so a
  // test that wants the CPU fall-back has to build its packet by hand.
  std::shared_ptr<TxVideoFramePacket> packet() {
    auto p = std::make_shared<TxVideoFramePacket>();
    p->uid = kUid;
    p->buffer = stream11_ ? stream11_->deliver(frames_.Get(), 2) : stream9_->deliver(surface_.Get());
    p->context = std::make_shared<PmrVideoFrameContext>();
    EXPECT_TRUE(std::dynamic_pointer_cast<TxHardwareVideoImageBuffer>(p->buffer)) << "a hardware frame";
    return p;
  }

  // The road's traces: the resource's own copies and textures on the decoder's device (and, for the
  // pbuffer, the pbuffer itself), and a stream that never fell back to CPU planes.
  void expectRoad(const ovktest::LogCapture& log, int targets = 1) {
#if defined(OVK_ROADS_ON_ANGLE)
    EXPECT_EQ(targets, winsim::egl::liveSurfaceCount()) << "each target samples a pbuffer";
    if (d3d9_) {
      EXPECT_TRUE(winsim::createdTextures(d3d9_.Get()).at(0).shared);
    }
#endif
    EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_WARN, "[D3D11 stream]")) << problems(log);
    EXPECT_EQ(0, log.countPrefix(LOG_LEVEL_WARN, "[D3D9 stream]")) << problems(log);
    if (stream11_ && kEgl) {
      EXPECT_FALSE(stream11_->usingCpuPlanes());
      bool bgra = false;
      for (const D3D11_TEXTURE2D_DESC& d : winsim::createdTextures(d3d11_.device.Get()))
        bgra = bgra || (d.Format == DXGI_FORMAT_B8G8R8A8_UNORM && (d.MiscFlags & D3D11_RESOURCE_MISC_SHARED));
      EXPECT_TRUE(bgra) << "the slice was converted into the pbuffer's shared BGRA texture";
    } else if (stream11_) {
      EXPECT_FALSE(stream11_->usingCpuPlanes());
      bool luma = false, chroma = false;
      for (const D3D11_TEXTURE2D_DESC& d : winsim::createdTextures(d3d11_.device.Get())) {
        luma = luma || (d.Format == DXGI_FORMAT_R8_UNORM && d.Width == UINT(kSize));
        chroma = chroma || (d.Format == DXGI_FORMAT_R8G8_UNORM && d.Width == UINT(kSize));
      }
      EXPECT_TRUE(luma && chroma) << "the planes were drawn into the resource's R8 and R8G8 textures";
      // Decoder-only slices are sampled from a same-format copy.
      EXPECT_LT(0, winsim::copyCount(d3d11_.context.Get()));
      EXPECT_FALSE(winsim::draws(d3d11_.context.Get()).empty());
    } else {
      EXPECT_FALSE(stream9_->usingCpuPlanes());
      EXPECT_FALSE(winsim::stretches(d3d9_.Get()).empty()) << "the surface was stretched into the shared target";
      ASSERT_FALSE(winsim::createdTextures(d3d9_.Get()).empty());
      EXPECT_EQ(DWORD(D3DUSAGE_RENDERTARGET), winsim::createdTextures(d3d9_.Get()).front().usage);
    }
  }

  // Shows a hardware frame with a fault injected by the test: the stream must turn to CPU planes and
  // the target show the participant again, with one line saying why.
  void fallsBackAndShowsTheParticipant();

  long baseline_ = 0;
  bool started_ = false;
  ovktest::D3D11TestDevice d3d11_;
  ComPtr<ID3D11Texture2D> frames_;
  std::unique_ptr<TxD3D11HardwareStream> stream11_;
  ComPtr<IDirect3DDevice9> d3d9_;
  ComPtr<IDirect3DSurface9> surface_;
  std::unique_ptr<TxD3D9HardwareStream> stream9_;
};

TEST_P(HardwareRoad, TheTargetShowsTheDecodedFrame) {
  ovktest::LogCapture log;
  QImage img;
  // The targets are 128 by 128, so (64, 64) is the centre. The lambda reads img by reference and
  // so judges whichever grab came last.
  auto shows = [&] { return ovktest::pixelNear(img, 64, 64, ostrel::testPatternColor(kUid)); };
  if (GetParam().target == Target::Widget) {
    TxVideoRenderWidget w;
    w.setUid(kUid);
    w.resize(128, 128);
    w.show();
    // A QOpenGLWidget gets its context when it is first shown, so the context checks below have to
    // wait for the exposure.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(w.context());
    // Guards against a build that runs on the wrong kind of context and would then test another
    // road than its name says.
    ASSERT_EQ(kEgl, w.context()->isOpenGLES());
    auto p = packet();
    w.preProcessVideoFrame(p);
    // Drops the test's own hold on the frame before the drawing starts, so that it does not keep
    // the decoder surface referenced.
    p.reset();
    EXPECT_TRUE(ovktest::waitUntil([&] {
      // grabFramebuffer() renders the widget before reading it back, so the polling itself drives
      // the drawing. RGB32 leaves alpha out of the comparison.
      img = w.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
      return bool(shows());
    })) << problems(log);
    // The polled centre pixel shows only that a frame has arrived; this compares the picture, with
    // the 64 by 64 pattern scaled by two to fill the target.
    ovktest::expectPattern(img, kSize, kSize, kUid, QRect(0, 0, 128, 128));
    expectRoad(log);
    w.predestroy();
  } else {
    ovktest::QmlScene scene;
    ASSERT_TRUE(scene.ok) << scene.error.toStdString();
    ovktest::feedItem(*scene.item, packet());
    EXPECT_TRUE(ovktest::waitUntil([&] {
      img = scene.grab();
      return bool(shows());
    })) << problems(log);
    ovktest::expectPattern(img, kSize, kSize, kUid, QRect(0, 0, 128, 128));
    expectRoad(log);
    scene.item->predestroy();
  }
}

// With the devices' GPUs finishing their work 8 ms after it was asked for, a road that hands the
// decoder's picture to GL without waiting for that work shows the previous picture: every frame,
// read back at its first draw, shows its own picture, and so does a software participant beside it.
TEST_P(HardwareRoad, UnderAGpuDelayEveryFrameShowsItsOwnPictureBesideASoftwareParticipant) {
  winsim::setGpuDelay(8);
  ovktest::LogCapture log;
  std::unique_ptr<TxVideoRenderWidget> widget;
  std::unique_ptr<ovktest::QmlScene> scene;
  std::function<void(std::shared_ptr<TxVideoFramePacket>)> feed;
  std::function<QImage()> grab;
  if (GetParam().target == Target::Widget) {
    widget = std::make_unique<TxVideoRenderWidget>();
    widget->setUid(kUid);
    widget->resize(128, 128);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    feed = [&](std::shared_ptr<TxVideoFramePacket> p) { widget->preProcessVideoFrame(p); };
    grab = [&] { return widget->grabFramebuffer().convertToFormat(QImage::Format_RGB32); };
  } else {
    scene = std::make_unique<ovktest::QmlScene>();
    ASSERT_TRUE(scene->ok) << scene->error.toStdString();
    feed = [&](std::shared_ptr<TxVideoFramePacket> p) { ovktest::feedItem(*scene->item, p); };
    grab = [&] { return scene->grab(); };
  }
  ovktest::DelayedFrames d;
  d.firstPictureUid = kUid + 1;
  d.writePicture = [&](int64_t uid) {
    ostrel::TestPattern pattern = plainPattern();
    pattern.uid = uid;
    auto picture = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, kSize, kSize, pattern);
    ASSERT_TRUE(picture);
    if (stream11_) {
      ASSERT_TRUE(winsim::writeTexturePlane(frames_.Get(), 2, 0, picture->planeData(0), UINT(picture->planeStride(0))));
      ASSERT_TRUE(winsim::writeTexturePlane(frames_.Get(), 2, 1, picture->planeData(1), UINT(picture->planeStride(1))));
    } else {
      ASSERT_TRUE(winsim::writeSurfacePlane(surface_.Get(), 0, picture->planeData(0), UINT(picture->planeStride(0))));
      ASSERT_TRUE(winsim::writeSurfacePlane(surface_.Get(), 1, picture->planeData(1), UINT(picture->planeStride(1))));
    }
  };
  d.packet = [&] { return packet(); };
  d.feed = feed;
  d.grab = grab;
  d.problems = [&] { return problems(log); };
  const uint64_t cpuBytes = winsim::cpuPictureBytes();
  ovktest::expectEveryFrameShowsItsOwnPicture(d, kUid + 100);
  // Zero-copy roads: the CPU neither read nor wrote a byte of the hardware participant's pictures.
  EXPECT_EQ(0u, winsim::cpuPictureBytes() - cpuBytes);
  expectRoad(log);
  if (widget) widget->predestroy();
  if (scene) scene->item->predestroy();
}

// A map that fails building the resource's objects: the stream turns to CPU planes from the next
// frame and the target keeps showing the participant.
TEST_P(HardwareRoad, AFailedMapFallsBackToCpuPlanesAndTheParticipantStaysOnScreen) {
  winsim::failCall(stream11_ ? "ID3D11Device::CreateTexture2D" : "IDirect3DDevice9::CreateTexture",
                   E_OUTOFMEMORY);
  fallsBackAndShowsTheParticipant();
}

// WGL faults that repeat: a driver that refuses the decoder's device (at once), and a lock that
// stays busy (after a run of retries). Either way the tile comes back through CPU planes.
TEST_P(HardwareRoad, RepeatingWglFailuresFallBackToCpuPlanesAndTheParticipantComesBack) {
  if (kEgl) GTEST_SKIP() << "a WGL road";
  for (const char* call : {"wglDXOpenDeviceNV", "wglDXLockObjectsNV"}) {
    SCOPED_TRACE(call);
    winsim::failAlways(call, std::string(call) == "wglDXOpenDeviceNV" ? HRESULT(ERROR_NOT_SUPPORTED) : HRESULT(ERROR_BUSY));
    fallsBackAndShowsTheParticipant();
    winsim::clearFaults();
    if (stream11_) stream11_ = std::make_unique<TxD3D11HardwareStream>(d3d11::InteropGL);
    if (stream9_) stream9_ = std::make_unique<TxD3D9HardwareStream>(d3d9_.Get(), d3d9::InteropGL);
  }
}

void HardwareRoad::fallsBackAndShowsTheParticipant() {
  ovktest::LogCapture log;
  auto mapFailed = [this] {
    return stream11_ ? stream11_->surfaceInterop()->mapFailed() : stream9_->surfaceInterop()->mapFailed();
  };
  QImage img;
  auto shows = [&] { return ovktest::pixelNear(img, 64, 64, ostrel::testPatternColor(kUid)); };
  std::unique_ptr<TxVideoRenderWidget> widget;
  std::unique_ptr<ovktest::QmlScene> scene;
  std::function<void(std::shared_ptr<TxVideoFramePacket>)> feed;
  std::function<QImage()> grab;
  if (GetParam().target == Target::Widget) {
    widget = std::make_unique<TxVideoRenderWidget>();
    widget->setUid(kUid);
    widget->resize(128, 128);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    feed = [&](std::shared_ptr<TxVideoFramePacket> p) { widget->preProcessVideoFrame(p); };
    grab = [&] { return widget->grabFramebuffer().convertToFormat(QImage::Format_RGB32); };
  } else {
    scene = std::make_unique<ovktest::QmlScene>();
    ASSERT_TRUE(scene->ok) << scene->error.toStdString();
    feed = [&](std::shared_ptr<TxVideoFramePacket> p) { ovktest::feedItem(*scene->item, p); };
    grab = [&] { return scene->grab(); };
  }
  feed(packet());
  EXPECT_TRUE(ovktest::waitUntil([&] {
    grab();
    return mapFailed();
  })) << problems(log);
  auto next = std::make_shared<TxVideoFramePacket>();
  next->uid = kUid;
  next->buffer = stream11_ ? stream11_->deliver(frames_.Get(), 2) : stream9_->deliver(surface_.Get());
  next->context = std::make_shared<PmrVideoFrameContext>();
  ASSERT_TRUE(next->buffer);
  EXPECT_FALSE(std::dynamic_pointer_cast<TxHardwareVideoImageBuffer>(next->buffer)) << "CPU planes";
  EXPECT_EQ(TX_PIX_FMT_NV12, next->buffer->format());
  feed(next);
  next.reset();
  EXPECT_TRUE(ovktest::waitUntil([&] {
    img = grab();
    return bool(shows());
  })) << problems(log);
  ovktest::expectPattern(img, kSize, kSize, kUid, QRect(0, 0, 128, 128));
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, stream11_ ? "[D3D11 stream] the surface interop failed to map"
                                                         : "[D3D9 stream] the surface interop failed to map"))
      << log.dump();
  if (!kEgl) {
    EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends")) << log.dump();
  }
  if (widget) widget->predestroy();
  if (scene) scene->item->predestroy();
}

// A visible size beyond the decoder's surface would make the road read past the picture: both
// streams refuse the frame, through the interop as through CPU planes.
TEST_P(HardwareRoad, AVisibleSizeBeyondTheSurfaceIsRefused) {
  if (stream11_) {
    EXPECT_EQ(nullptr, stream11_->deliver(frames_.Get(), 2, kSize + 2, kSize));
    EXPECT_EQ(nullptr, stream11_->deliver(frames_.Get(), 2, kSize, kSize + 2));
    EXPECT_NE(nullptr, stream11_->deliver(frames_.Get(), 2, kSize - 2, kSize));
  } else {
    EXPECT_EQ(nullptr, stream9_->deliver(surface_.Get(), kSize + 2, kSize));
    EXPECT_EQ(nullptr, stream9_->deliver(surface_.Get(), kSize, kSize + 2));
    EXPECT_NE(nullptr, stream9_->deliver(surface_.Get(), kSize - 2, kSize));
  }
}

// A decoder on a plain Direct3D 9 device (Direct3DCreate9, no 9Ex): the platform lets only a 9Ex
// device share a surface, so the stream shows its pictures through CPU planes from the first frame
// and says why once; the target shows the participant all the same.
TEST_P(HardwareRoad, APlainDirect3D9DeviceShowsThroughCpuPlanesAndSaysWhyOnce) {
  if (GetParam().decoder != Decoder::D3D9) GTEST_SKIP() << "a Direct3D 9 decoder's device";
  ovktest::LogCapture log;
  stream9_.reset();
  surface_.Reset();
  d3d9_ = ovktest::makeD3D9Device(/*plain=*/true);
  ASSERT_TRUE(d3d9_);
  auto picture = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, kSize, kSize, plainPattern());
  ASSERT_EQ(D3D_OK, d3d9_->CreateOffscreenPlainSurface(kSize, kSize, kD3DFmtNV12, D3DPOOL_DEFAULT,
                                                       surface_.GetAddressOf(), nullptr));
  ASSERT_TRUE(winsim::writeSurfacePlane(surface_.Get(), 0, picture->planeData(0), UINT(picture->planeStride(0))));
  ASSERT_TRUE(winsim::writeSurfacePlane(surface_.Get(), 1, picture->planeData(1), UINT(picture->planeStride(1))));
  stream9_ = std::make_unique<TxD3D9HardwareStream>(d3d9_.Get(), kEgl ? d3d9::InteropEGL : d3d9::InteropGL);
  auto cpuPacket = [this] {
    auto p = std::make_shared<TxVideoFramePacket>();
    p->uid = kUid;
    p->buffer = stream9_->deliver(surface_.Get());
    p->context = std::make_shared<PmrVideoFrameContext>();
    EXPECT_TRUE(p->buffer);
    EXPECT_FALSE(std::dynamic_pointer_cast<TxHardwareVideoImageBuffer>(p->buffer)) << "CPU planes";
    return p;
  };
  QImage img;
  auto shows = [&] { return ovktest::pixelNear(img, 64, 64, ostrel::testPatternColor(kUid)); };
  if (GetParam().target == Target::Widget) {
    TxVideoRenderWidget w;
    w.setUid(kUid);
    w.resize(128, 128);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.preProcessVideoFrame(cpuPacket());
    w.preProcessVideoFrame(cpuPacket());
    EXPECT_TRUE(ovktest::waitUntil([&] {
      img = w.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
      return bool(shows());
    })) << problems(log);
    w.predestroy();
  } else {
    ovktest::QmlScene scene;
    ASSERT_TRUE(scene.ok) << scene.error.toStdString();
    ovktest::feedItem(*scene.item, cpuPacket());
    ovktest::feedItem(*scene.item, cpuPacket());
    EXPECT_TRUE(ovktest::waitUntil([&] {
      img = scene.grab();
      return bool(shows());
    })) << problems(log);
    scene.item->predestroy();
  }
  ovktest::expectPattern(img, kSize, kSize, kUid, QRect(0, 0, 128, 128));
  EXPECT_TRUE(stream9_->usingCpuPlanes());
  EXPECT_TRUE(winsim::createdTextures(d3d9_.Get()).empty()) << "no resource tried to share";
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "[D3D9 stream] the decoder's device is not an IDirect3DDevice9Ex"))
      << log.dump();
}

#if defined(OVK_ROADS_ON_ANGLE)
// A laptop with two adapters: the decoder's device on one, GL (ANGLE's device) on the other. The
// resource's share handle would open only on its own adapter, so the resource shares nothing: it
// sees that ANGLE's device is on another adapter, the road says why once, the stream falls back to
// CPU planes and the target shows the participant, without a call the platform refuses.
TEST_P(HardwareRoad, WithGLOnAnotherAdapterThePbufferRoadFallsBackToCpuPlanesAndSaysWhy) {
  if (GetParam().decoder != Decoder::D3D9) GTEST_SKIP() << "the Direct3D 9 pbuffer (the Direct3D 11 one has its own suite)";
  winsim::AdapterDesc integrated = winsim::glAdapter();
  integrated.luid = {0x1001, 0};
  winsim::setGLAdapter(integrated);
  ovktest::LogCapture log;
  QImage img;
  auto shows = [&] { return ovktest::pixelNear(img, 64, 64, ostrel::testPatternColor(kUid)); };
  auto frame = [this] {
    auto p = std::make_shared<TxVideoFramePacket>();
    p->uid = kUid;
    p->buffer = stream9_->deliver(surface_.Get());
    p->context = std::make_shared<PmrVideoFrameContext>();
    return p;
  };
  std::unique_ptr<TxVideoRenderWidget> widget;
  std::unique_ptr<ovktest::QmlScene> scene;
  std::function<void(std::shared_ptr<TxVideoFramePacket>)> feed;
  std::function<QImage()> grab;
  if (GetParam().target == Target::Widget) {
    widget = std::make_unique<TxVideoRenderWidget>();
    widget->setUid(kUid);
    widget->resize(128, 128);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    feed = [&](std::shared_ptr<TxVideoFramePacket> p) { widget->preProcessVideoFrame(p); };
    grab = [&] { return widget->grabFramebuffer().convertToFormat(QImage::Format_RGB32); };
  } else {
    scene = std::make_unique<ovktest::QmlScene>();
    ASSERT_TRUE(scene->ok) << scene->error.toStdString();
    feed = [&](std::shared_ptr<TxVideoFramePacket> p) { ovktest::feedItem(*scene->item, p); };
    grab = [&] { return scene->grab(); };
  }
  feed(frame());
  EXPECT_TRUE(ovktest::waitUntil([&] {
    grab();
    return stream9_->surfaceInterop()->mapFailed();
  })) << problems(log);
  for (int i = 0; i < 2; ++i) {
    auto next = frame();
    EXPECT_FALSE(std::dynamic_pointer_cast<TxHardwareVideoImageBuffer>(next->buffer)) << "CPU planes";
    feed(next);
  }
  EXPECT_TRUE(ovktest::waitUntil([&] {
    img = grab();
    return bool(shows());
  })) << problems(log);
  ovktest::expectPattern(img, kSize, kSize, kUid, QRect(0, 0, 128, 128));
  EXPECT_TRUE(stream9_->usingCpuPlanes());
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "[D3D9 stream] the surface interop failed to map")) << log.dump();
  EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends, frames go through CPU "
                                               "planes: the decoder's adapter is not ANGLE's"))
      << log.dump();
  EXPECT_TRUE(winsim::violations().empty()) << "no call the platform refuses";
  EXPECT_TRUE(winsim::createdTextures(d3d9_.Get()).empty()) << "nothing made to share";
  EXPECT_EQ(0, winsim::egl::callCount("eglCreatePbufferFromClientBuffer"));
  if (widget) widget->predestroy();
  if (scene) scene->item->predestroy();
}
#endif

// Where each Direct3D 9 resource was used: its maps, each time one built its GL side, and each time
// that went again (a release).
struct ResourceTrace {
  // Build and Release are not reported by the resource: TracedResource derives them from
  // holdsGLResources() changing across a call. HeldAtDestruction means that it was still true in
  // the destructor.
  enum Kind { Map, Build, Release, HeldAtDestruction };
  struct Event {
    // An identity for comparing and for map keys; the resource may be gone when the events are
    // read, so it must not be dereferenced.
    const void* resource;
    Kind kind;
    QThread* thread;
    QOpenGLContextGroup* group;  // share group of the context current then
  };
  // Runs on the thread that uses the resource. The current context is a per-thread value, so it
  // can be read before the lock is taken; group is null when no context is current.
  void add(const void* resource, Kind kind) {
    QOpenGLContext* c = QOpenGLContext::currentContext();
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({resource, kind, QThread::currentThread(), c ? c->shareGroup() : nullptr});
  }
  // Hands out a snapshot, so a reader can loop over the events without holding the lock against
  // the GL threads.
  std::vector<Event> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  int count(Kind kind) {
    int n = 0;
    for (const Event& e : copy()) n += e.kind == kind;
    return n;
  }
  std::mutex mutex;  // guards: events (the GL threads add, the test reads)
  std::vector<Event> events;
};

// A library resource with its uses traced.
class TracedResource : public d3d9::InteropResource {
 public:
  // Takes ownership of inner; the trace is borrowed and has to outlive the resource, whose
  // destructor may still write to it.
  TracedResource(IDirect3DDevice9* dev, d3d9::InteropResource* inner, ResourceTrace* trace)
      : d3d9::InteropResource(dev), inner_(inner), trace_(trace) {}
  ~TracedResource() override {
    if (inner_->holdsGLResources()) trace_->add(this, ResourceTrace::HeldAtDestruction);
  }
  // The Map event is added before the call, so a failing map is traced as well. Build is added
  // only when the state goes from not held to held: two maps in a row on a resource that keeps its
  // objects give two Map events and one Build.
  bool map(IDirect3DSurface9* surface, GLuint* texture, int width, int height, int plane) override {
    trace_->add(this, ResourceTrace::Map);
    const bool held = inner_->holdsGLResources();
    const bool ok = inner_->map(surface, texture, width, height, plane);
    if (!held && inner_->holdsGLResources()) trace_->add(this, ResourceTrace::Build);
    // The flag is set on the inner resource, but callers hold the wrapper, so it has to be copied
    // or a failed map would go unnoticed.
    if (inner_->surface_map_failed()) set_surface_map_failed();
    return ok;
  }
  // The reverse of map(): held before and not held after counts as one Release.
  bool unmap(GLuint texture) override {
    const bool held = inner_->holdsGLResources();
    const bool ok = inner_->unmap(texture);
    if (held && !inner_->holdsGLResources()) trace_->add(this, ResourceTrace::Release);
    return ok;
  }
  void set_is_starting_close() override {
    d3d9::InteropResource::set_is_starting_close();
    inner_->set_is_starting_close();
  }
  // The mark can release at once, without an unmap, as the pbuffer resource does, so the change
  // has to be watched here too. Otherwise builds and releases would not add up.
  void set_is_starting_close_ui(bool closing) override {
    d3d9::InteropResource::set_is_starting_close_ui(closing);
    const bool held = inner_->holdsGLResources();
    inner_->set_is_starting_close_ui(closing);
    if (held && !inner_->holdsGLResources()) trace_->add(this, ResourceTrace::Release);
  }
  bool holdsGLResources() const override { return inner_->holdsGLResources(); }

 private:
  std::unique_ptr<d3d9::InteropResource> inner_;
  ResourceTrace* const trace_;
};

// The installed library builder, its resources traced.
class TracingD3D9Builder : public TxSurfaceInterop::D3D9SurfaceInterOpBuilder {
 public:
  // The real builder is borrowed, not owned: the test installs it again at the end.
  TracingD3D9Builder(TxSurfaceInterop::D3D9SurfaceInterOpBuilder* real, ResourceTrace* trace)
      : real_(real), trace_(trace) {}
  d3d9::InteropResource* createGLInteropResource(IDirect3DDevice9* dev) override {
    return traced(dev, real_->createGLInteropResource(dev));
  }
  d3d9::InteropResource* createEGLInteropResource(IDirect3DDevice9* dev) override {
    return traced(dev, real_->createEGLInteropResource(dev));
  }

 private:
  // A null from the real builder is passed on as null, so a failure to create looks the same with
  // and without tracing.
  d3d9::InteropResource* traced(IDirect3DDevice9* dev, d3d9::InteropResource* inner) {
    return inner ? new TracedResource(dev, inner, trace_) : nullptr;
  }
  TxSurfaceInterop::D3D9SurfaceInterOpBuilder* const real_;
  ResourceTrace* const trace_;
};

// A suite of its own, so that it can be instantiated with a single Direct3D 9 parameter instead of
// running for each entry of kRoads.
class D3D9OnTwoTargets : public HardwareRoad {};

// One Direct3D 9 uid on a widget (GUI thread) and a QML item (its window's render thread) at once:
// each GL context gets a resource of its own, used only there, and every build of a resource's GL
// side is released once, on its own thread, from the teardown on.
TEST_P(D3D9OnTwoTargets, AWidgetAndAQmlItemShowTheUidEachThroughAResourceOfItsOwn) {
  ovktest::LogCapture log;
  TxSurfaceInterop::D3D9SurfaceInterOpBuilder* real = TxSurfaceInterop::d3d9Creator();
  ASSERT_TRUE(real);
  static ResourceTrace trace;  // the registry keeps the builder (and so its pointer) for the process
  {
    // The trace is static, so a repeated run in the same process would otherwise start with the
    // events of the run before.
    std::lock_guard<std::mutex> lock(trace.mutex);
    trace.events.clear();
  }
  // Has to be installed before the first frame is drawn: a resource made by the plain builder
  // would leave no events.
  TxSurfaceInterop::set_creator(TxSurfaceInterop::D3D9, new TracingD3D9Builder(real, &trace));
  {
    TxVideoRenderWidget w;
    w.setUid(kUid);
    w.resize(128, 128);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ovktest::QmlScene scene;
    ASSERT_TRUE(scene.ok) << scene.error.toStdString();
    auto p = packet();
    w.preProcessVideoFrame(p);
    p.reset();
    // A second delivery of the same surface, so that each target has a packet of its own.
    ovktest::feedItem(*scene.item, packet());
    QImage widgetImg, itemImg;
    const ostrel::Rgb colour = ostrel::testPatternColor(kUid);
    EXPECT_TRUE(ovktest::waitUntil([&] {
      widgetImg = w.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
      itemImg = scene.grab();
      return ovktest::pixelNear(widgetImg, 64, 64, colour) && ovktest::pixelNear(itemImg, 64, 64, colour);
    })) << problems(log);
    ovktest::expectPattern(widgetImg, kSize, kSize, kUid, QRect(0, 0, 128, 128));
    ovktest::expectPattern(itemImg, kSize, kSize, kUid, QRect(0, 0, 128, 128));
    expectRoad(log, 2);
    // One resource for each GL context; a single shared one would give 1 here.
    EXPECT_EQ(2, stream9_->surfaceInterop()->resourceCount());
    EXPECT_EQ(0, trace.count(ResourceTrace::Release)) << "the closing mark only comes at teardown";

    w.predestroy();
    scene.item->predestroy();
    // Asks both targets for another draw after predestroy(), so that their GL threads have work to
    // do while the wait below polls.
    w.update();
    scene.window->update();
    // The pbuffer resources hold their GL side between draws; the WGL ones give it back at each unmap.
    // (A renderer redrawing its last frame after the release builds again; that build is released too.)
    EXPECT_TRUE(ovktest::waitUntil([&] {
      // Equal counts alone would also hold at 0 and 0, so the pbuffer build asks for at least two
      // releases. If a late redraw makes a third build, the wait goes on until the third release.
      return TxVideoRenderWidget::pendingCleanupJobCount() == 0 && trace.count(ResourceTrace::Release) >= (kEgl ? 2 : 0) &&
             trace.count(ResourceTrace::Release) == trace.count(ResourceTrace::Build);
    }));
  }
  stream9_.reset();  // the last owner of the surface interop lets go here: its resources die

  std::map<const void*, ResourceTrace::Event> firstUse;
  std::map<const void*, int> builds, releases;
  // Checks each event against the first one of the same resource, so a change of thread or share
  // group shows up whichever event brings it.
  for (const ResourceTrace::Event& e : trace.copy()) {
    SCOPED_TRACE(e.resource);
    EXPECT_NE(ResourceTrace::HeldAtDestruction, e.kind) << "GL objects left to the destructor";
    // Destruction may happen on another thread with no context current, so such an event is left
    // out of the thread and group checks below.
    if (e.kind == ResourceTrace::HeldAtDestruction) continue;
    EXPECT_NE(nullptr, e.group) << "a GL context is current at every use";
    // emplace() keeps the existing entry when the key is already there, so this yields the
    // resource's first event each time.
    const ResourceTrace::Event& first = firstUse.emplace(e.resource, e).first->second;
    EXPECT_EQ(first.thread, e.thread) << "a resource is used on one thread";
    EXPECT_EQ(first.group, e.group) << "a resource is used in one share group";
    // The comparison adds 0 or 1, and operator[] creates the entry even for 0. Both maps therefore
    // end up with the same keys and can be compared whole further down.
    builds[e.resource] += e.kind == ResourceTrace::Build;
    releases[e.resource] += e.kind == ResourceTrace::Release;
  }
  // Must stop the test on a mismatch, because the next lines dereference the first and second
  // entries.
  ASSERT_EQ(2u, firstUse.size());
  const ResourceTrace::Event& a = firstUse.begin()->second;
  const ResourceTrace::Event& b = std::next(firstUse.begin())->second;
  // Thread and share group may not both match; a difference in one of them is enough.
  EXPECT_FALSE(a.thread == b.thread && a.group == b.group);
  EXPECT_TRUE(a.thread == qApp->thread() || b.thread == qApp->thread()) << "the widget's resource is the GUI's";
  EXPECT_EQ(builds, releases);
  // A pbuffer resource must have built at least once. A WGL one reports no GL objects of its own
  // even after a map, so zero builds are accepted.
  for (const auto& built : builds) EXPECT_LE(kEgl ? 1 : 0, built.second) << "builds of " << built.first;
  // Puts the library's builder back, so that tests run later in this process get resources without
  // tracing.
  TxSurfaceInterop::set_creator(TxSurfaceInterop::D3D9, real);
}

// The decoder steers SetUp; the target in this parameter is not read, since the test makes both
// targets itself.
INSTANTIATE_TEST_SUITE_P(Road, D3D9OnTwoTargets, ::testing::Values(Road{Decoder::D3D9, Target::Widget}),
                         [](const ::testing::TestParamInfo<Road>&) { return std::string(kEgl ? "D3D9Pbuffer" : "D3D9Wgl"); });

// Test names must be unique and free of spaces, so the PrintTo text cannot serve; these come out
// as, for example, D3D11WglWidget or D3D9PbufferQmlItem.
INSTANTIATE_TEST_SUITE_P(Roads, HardwareRoad, ::testing::ValuesIn(kRoads), [](const ::testing::TestParamInfo<Road>& p) {
  return std::string(p.param.decoder == Decoder::D3D11 ? "D3D11" : "D3D9") + (kEgl ? "Pbuffer" : "Wgl") +
         (p.param.target == Target::Widget ? "Widget" : "QmlItem");
});

}  // namespace
