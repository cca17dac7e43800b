// The hardware roads under faults: every platform call a road makes (learnt from the simulation's
// own records of a clean run, so that a call added to a road is swept without touching this file)
// fails once, and the decoder's device is removed, while frames show and at teardown. Each trial
// must end without a crash, with nothing left alive (COM objects, NT handles, EGL surfaces and
// streams, WGL devices and registrations, GL names handed over, kept releases, engine buffers), and
// while frames show with the tile showing the current picture again within a few frames, through
// the road or through CPU planes with one line saying why.
//
// Built twice: on desktop OpenGL (the two WGL roads), and with OVK_SWEEP_ON_ANGLE on OpenGL ES
// contexts of the ANGLE-like EGL stand-in (the pbuffer roads and the stream's shared and copy paths).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QTest>

#include <d3d11.h>
#include <d3d9.h>
#include <wrl/client.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
#include "globjectowner.h"
#include "glpixels.h"
#include "inithwsurface.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "txvideoframedispatcher.h"
#include "txvideoitemmanager.h"
#include "txvideorenderwidget.h"
#include "waitfor.h"
#include "wglinterop.h"
#if defined(OVK_SWEEP_ON_ANGLE)
#include <winsim_egl.h>

#include "streaminteroptest.h"
#endif

using Microsoft::WRL::ComPtr;

namespace {

constexpr int kSize = 64;  // square frames fill the square targets whatever the fill mode
constexpr int64_t kUid = ovktest::kSceneUid;
// The pictures a trial shows: A before the fault, B after it (so that a stale A cannot pass for the
// current picture), C as the software frame that ends a trial.
constexpr int64_t kPictureA = 11, kPictureB = 12, kPictureC = 13;
// Frames fed after the fault before the tile must show B again.
constexpr int kFramesToComeBack = 5;

enum class Road { D3D11Wgl, D3D9Wgl, D3D11Pbuffer, D3D11StreamShared, D3D11StreamCopy, D3D9Pbuffer };
enum class Target { Widget, QmlItem };
struct Case {
  Road road;
  Target target;
};

const char* roadName(Road r) {
  switch (r) {
    case Road::D3D11Wgl: return "D3D11Wgl";
    case Road::D3D9Wgl: return "D3D9Wgl";
    case Road::D3D11Pbuffer: return "D3D11Pbuffer";
    case Road::D3D11StreamShared: return "D3D11StreamShared";
    case Road::D3D11StreamCopy: return "D3D11StreamCopy";
    case Road::D3D9Pbuffer: return "D3D9Pbuffer";
  }
  return "?";
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << roadName(c.road) << (c.target == Target::Widget ? " to a widget" : " to a QML item");
}

#if defined(OVK_SWEEP_ON_ANGLE)
constexpr bool kEgl = true;
const Case kCases[] = {{Road::D3D11Pbuffer, Target::Widget},      {Road::D3D11Pbuffer, Target::QmlItem},
                       {Road::D3D11StreamShared, Target::Widget}, {Road::D3D11StreamShared, Target::QmlItem},
                       {Road::D3D11StreamCopy, Target::Widget},   {Road::D3D11StreamCopy, Target::QmlItem},
                       {Road::D3D9Pbuffer, Target::Widget},       {Road::D3D9Pbuffer, Target::QmlItem}};
#else
constexpr bool kEgl = false;
const Case kCases[] = {{Road::D3D11Wgl, Target::Widget},
                       {Road::D3D11Wgl, Target::QmlItem},
                       {Road::D3D9Wgl, Target::Widget},
                       {Road::D3D9Wgl, Target::QmlItem}};
#endif

bool isD3D9(Road r) { return r == Road::D3D9Wgl || r == Road::D3D9Pbuffer; }
bool isStream(Road r) { return r == Road::D3D11StreamShared || r == Road::D3D11StreamCopy; }

ostrel::TestPattern pattern(int64_t colourUid) {
  ostrel::TestPattern p;
  p.uid = colourUid;
  p.drawUid = false;
  p.drawMovingSquare = false;
  return p;
}

std::string problems(const ovktest::LogCapture& log) {
  std::string out;
  for (const ovktest::LogLine& l : log.lines())
    if (l.level >= LOG_LEVEL_WARN) out += std::string(ovktest::levelName(l.level)) + " " + l.text + "\n";
  return out;
}

// One fault of a trial: a call of the simulation failing once, or the decoder's device removed.
struct Fault {
  enum Kind { D3D, Egl, DeviceRemoved } kind;
  std::string call;
};
std::string faultName(const Fault& f) { return f.kind == Fault::DeviceRemoved ? "device removed" : f.call; }

// The decoder of one trial: a device and two pictures on it.
struct Decoder {
  Decoder(Road road) : road(road) {
    if (isD3D9(road)) {
      d3d9 = ovktest::makeD3D9Device();
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(D3D_OK, d3d9->CreateOffscreenPlainSurface(kSize, kSize, kD3DFmtNV12, D3DPOOL_DEFAULT,
                                                             surfaces[i].GetAddressOf(), nullptr));
        auto picture = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, kSize, kSize, pattern(i ? kPictureB : kPictureA));
        if (!surfaces[i] || !picture) return;
        EXPECT_TRUE(winsim::writeSurfacePlane(surfaces[i].Get(), 0, picture->planeData(0), UINT(picture->planeStride(0))));
        EXPECT_TRUE(winsim::writeSurfacePlane(surfaces[i].Get(), 1, picture->planeData(1), UINT(picture->planeStride(1))));
      }
      stream9 = std::make_unique<TxD3D9HardwareStream>(d3d9.Get(), kEgl ? d3d9::InteropEGL : d3d9::InteropGL);
      return;
    }
    d3d11 = ovktest::makeD3D11Device();
    const UINT misc = isStream(road) ? UINT(D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE) : 0u;
    UINT bind = D3D11_BIND_DECODER;
#if defined(OVK_SWEEP_ON_ANGLE)
    if (isStream(road)) {
      winsim::setNV12SharingSupported(d3d11.device.Get(), true);
      bind |= D3D11_BIND_SHADER_RESOURCE;
      if (road == Road::D3D11StreamShared) {
        ovktest::stream::onAdapterOf(d3d11.device.Get(), winsim::egl::streamDevice());
      } else {
        ovktest::stream::onAnotherAdapterThan(d3d11.device.Get(), winsim::egl::streamDevice());
      }
    }
#endif
    const D3D11_TEXTURE2D_DESC desc = {kSize, kSize, 1, 4, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, bind, 0, misc};
    EXPECT_EQ(S_OK, d3d11.device->CreateTexture2D(&desc, nullptr, frames.GetAddressOf()));
    if (!frames) return;
    for (int i = 0; i < 2; ++i) {
      auto picture = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, kSize, kSize, pattern(i ? kPictureB : kPictureA));
      EXPECT_TRUE(winsim::writeTexturePlane(frames.Get(), UINT(1 + i), 0, picture->planeData(0), UINT(picture->planeStride(0))));
      EXPECT_TRUE(winsim::writeTexturePlane(frames.Get(), UINT(1 + i), 1, picture->planeData(1), UINT(picture->planeStride(1))));
    }
    stream11 = std::make_unique<TxD3D11HardwareStream>(kEgl ? d3d11::InteropEGL : d3d11::InteropGL);
  }
  ~Decoder() {
    stream11.reset();
    stream9.reset();
  }
  // A packet of picture A (0) or B (1); its buffer is null when the stream delivers nothing.
  std::shared_ptr<TxVideoFramePacket> packet(int picture) {
    auto p = std::make_shared<TxVideoFramePacket>();
    p->uid = kUid;
    p->buffer = stream11 ? stream11->deliver(frames.Get(), UINT(1 + picture)) : stream9->deliver(surfaces[picture].Get());
    p->context = std::make_shared<PmrVideoFrameContext>();
    return p;
  }
  bool usingCpuPlanes() const { return stream11 ? stream11->usingCpuPlanes() : stream9->usingCpuPlanes(); }
  bool removeDevice() { return d3d11.device && winsim::removeDevice(d3d11.device.Get()); }
  const char* streamPrefix() const { return stream11 ? "[D3D11 stream]" : "[D3D9 stream]"; }

  Road road;
  ovktest::D3D11TestDevice d3d11;
  ComPtr<ID3D11Texture2D> frames;
  ComPtr<IDirect3DDevice9> d3d9;
  ComPtr<IDirect3DSurface9> surfaces[2];
  std::unique_ptr<TxD3D11HardwareStream> stream11;
  std::unique_ptr<TxD3D9HardwareStream> stream9;
};

// A widget or a QML item showing the uid.
struct Tile {
  explicit Tile(Target target) {
    if (target == Target::Widget) {
      widget = std::make_unique<TxVideoRenderWidget>();
      widget->setUid(kUid);
      widget->resize(128, 128);
      widget->show();
      ok = QTest::qWaitForWindowExposed(widget.get()) && widget->context();
    } else {
      scene = std::make_unique<ovktest::QmlScene>();
      ok = scene->ok;
    }
  }
  ~Tile() {
    if (widget) widget->predestroy();
    if (scene && scene->item) scene->item->predestroy();
    widget.reset();
    scene.reset();
  }
  void feed(const std::shared_ptr<TxVideoFramePacket>& p) {
    if (widget) {
      widget->preProcessVideoFrame(p);
    } else {
      ovktest::feedItem(*scene->item, p);
    }
  }
  QImage grab() {
    return widget ? widget->grabFramebuffer().convertToFormat(QImage::Format_RGB32) : scene->grab();
  }
  bool shows(int64_t picture, int timeoutMs = 3000) {
    return ovktest::waitUntil([&] { return bool(ovktest::pixelNear(grab(), 64, 64, ostrel::testPatternColor(picture))); },
                              timeoutMs);
  }
  // A software frame of picture C: the tile lets go of every hardware frame it held.
  bool showSoftwareFrame() {
    feed(ovktest::scenePacket(ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, kSize, kSize, pattern(kPictureC))));
    const bool ok = shows(kPictureC);
    if (!ok && getenv("SWEEP_DUMP")) grab().save("/tmp/sweep-sw.png");
    return ok;
  }

  std::unique_ptr<TxVideoRenderWidget> widget;
  std::unique_ptr<ovktest::QmlScene> scene;
  bool ok = false;
};

// What a trial may leave behind, over every counter the simulation and the library keep.
struct Leftovers {
  long com = 0, handles = 0, wglDevices = 0, wglObjects = 0, wglKept = 0, eglSurfaces = 0, eglStreams = 0,
       glPending = 0, keptReleases = 0, buffers = 0;
  static Leftovers now(long comBaseline, long bufferBaseline) {
    Leftovers l;
    l.com = winsim::liveObjectCount() - comBaseline;
    l.handles = winsim::openHandleCount();
    l.wglDevices = winsim::wglOpenDevices();
    l.wglObjects = winsim::wglRegisteredObjects();
    l.wglKept = ovk::interop::wglHandlesAwaitingRelease();
#if defined(OVK_SWEEP_ON_ANGLE)
    l.eglSurfaces = winsim::egl::liveSurfaceCount();
    l.eglStreams = winsim::egl::liveStreams();
#endif
    l.glPending = ovk::interop::GLObjectOwner::pendingCount();
    l.keptReleases = ovk::interop::KeptReleases::outstanding();
    l.buffers = long(TxVideoImageBuffer::liveCount() - bufferBaseline);
    return l;
  }
  bool none() const {
    return !com && !handles && !wglDevices && !wglObjects && !wglKept && !eglSurfaces && !eglStreams && !glPending &&
           !keptReleases && !buffers;
  }
  std::string text() const {
    std::ostringstream s;
    s << "COM objects " << com << ", NT handles " << handles << ", WGL devices " << wglDevices << ", WGL objects "
      << wglObjects << ", WGL handles kept " << wglKept << ", EGL surfaces " << eglSurfaces << ", EGL streams "
      << eglStreams << ", GL names handed over " << glPending << ", kept releases " << keptReleases
      << ", engine buffers " << buffers;
    return s.str();
  }
};

class FaultSweep : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!kEgl && ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
#if defined(OVK_SWEEP_ON_ANGLE)
    if (!ovktest::stream::standInIsCurrent()) GTEST_SKIP() << "the ANGLE-like EGL stand-in is not the process's EGL";
    winsim::egl::reset();
    winsim::egl::streamDevice();  // the stand-in's own device lives for the process
#endif
    winsim::reset();
    winsim::AdapterDesc adapter;
    adapter.extendedNV12SharedTextureSupported = true;
    winsim::setDefaultAdapter(adapter);
    init_hw_surface_for_os::init_for_win(true);
    init_hw_surface_for_os::set_gles_render_mode(isStream(GetParam().road));
    setSupportHardwareSurfaceOutput(true);
    comBaseline_ = winsim::liveObjectCount();
    bufferBaseline_ = TxVideoImageBuffer::liveCount();
    started_ = true;
  }
  void TearDown() override {
    init_hw_surface_for_os::set_gles_render_mode(false);
    if (!started_) return;
#if defined(OVK_SWEEP_ON_ANGLE)
    winsim::egl::reset();
#endif
    winsim::reset();
  }

  void clearFaults() {
    winsim::clearFaults();
#if defined(OVK_SWEEP_ON_ANGLE)
    winsim::egl::clearFaults();
#endif
  }

  void inject(const Fault& f, Decoder& decoder) {
    switch (f.kind) {
      case Fault::D3D:
        // WGL calls take the Win32 error their GetLastError reports, the others an HRESULT.
        winsim::failCall(f.call, f.call.rfind("wgl", 0) == 0 ? HRESULT(ERROR_OPEN_FAILED) : E_OUTOFMEMORY);
        break;
      case Fault::Egl:
#if defined(OVK_SWEEP_ON_ANGLE)
        winsim::egl::failCall(f.call, EGL_BAD_ALLOC);
#endif
        break;
      case Fault::DeviceRemoved:
        EXPECT_TRUE(decoder.removeDevice());
        break;
    }
  }

  int delivered(const Fault& f) {
    if (f.kind == Fault::D3D) return winsim::faultsDelivered(f.call);
#if defined(OVK_SWEEP_ON_ANGLE)
    if (f.kind == Fault::Egl) return winsim::egl::faultsDelivered(f.call);
#endif
    return 1;
  }

  // The calls of the simulation a clean run of the road makes, from its first frame to the end of
  // its tile, plus the device removal on Direct3D 11. Qt's own calls of the same EGL are left out:
  // those it makes at each frame of a tile showing software frames, and at a tile's end those it
  // makes as often without the road (a call the road adds to them, eglDestroySurface, stays in).
  struct Calls {
    std::set<std::pair<Fault::Kind, std::string>> names;
    std::map<std::string, int> eglCounts;
  };
  Calls callsSoFar() {
    Calls c;
    for (const std::string& n : winsim::callsReached()) c.names.insert({Fault::D3D, n});
#if defined(OVK_SWEEP_ON_ANGLE)
    for (const std::string& n : winsim::egl::callsReached()) {
      c.names.insert({Fault::Egl, n});
      c.eglCounts[n] = winsim::egl::callCount(n);
    }
#endif
    return c;
  }
  std::vector<Fault> faultsOfTheRoad() {
    Calls road, qtFrames, qt;
    {
      auto tile = std::make_unique<Tile>(GetParam().target);
      EXPECT_TRUE(tile->ok);
      auto decoder = std::make_unique<Decoder>(GetParam().road);
      clearFaults();  // the tile's and the test's own device and pictures are not the road's
      tile->feed(decoder->packet(0));
      EXPECT_TRUE(tile->shows(kPictureA));
      tile->feed(decoder->packet(1));
      EXPECT_TRUE(tile->shows(kPictureB));
      EXPECT_FALSE(decoder->usingCpuPlanes()) << "the clean run takes the road";
      if (isStream(GetParam().road)) {
        EXPECT_EQ(GetParam().road == Road::D3D11StreamCopy, winsim::copyCount(decoder->d3d11.context.Get()) > 0)
            << "the stream's copy path copies, its shared path does not";
      }
      tile.reset();
      decoder.reset();
      road = callsSoFar();
    }
    {
      auto tile = std::make_unique<Tile>(GetParam().target);
      EXPECT_TRUE(tile->ok);
      clearFaults();
      for (int i = 0; i < 2; ++i) tile->showSoftwareFrame();
      qtFrames = callsSoFar();
      tile.reset();
      qt = callsSoFar();
    }
    std::vector<Fault> faults;
    for (const auto& n : road.names) {
      if (n.first == Fault::Egl && (qtFrames.names.count(n) || road.eglCounts[n.second] <= qt.eglCounts[n.second]))
        continue;
      faults.push_back({n.first, n.second});
    }
    if (!isD3D9(GetParam().road)) faults.push_back({Fault::DeviceRemoved, {}});
    return faults;
  }

  // Waits until the trial left nothing behind (the targets release on their GL threads, at paint).
  void expectNothingLeft(Tile* tile) {
    Leftovers left;
    const bool none = ovktest::waitUntil([&] {
      if (tile) tile->grab();
      QCoreApplication::processEvents();
      left = Leftovers::now(comBaseline_, bufferBaseline_);
      return left.none();
    });
    EXPECT_TRUE(none) << left.text();
  }

  // Frames show, the fault strikes, the tile must show the current picture again.
  void whileFramesShow(const Fault& f) {
    ovktest::LogCapture log;
    {
      Tile tile(GetParam().target);
      ASSERT_TRUE(tile.ok);
      Decoder decoder(GetParam().road);
      ASSERT_TRUE(decoder.stream11 || decoder.stream9);
      clearFaults();
      tile.feed(decoder.packet(0));
      ASSERT_TRUE(tile.shows(kPictureA)) << problems(log);
      inject(f, decoder);
      bool back = false;
      for (int i = 0; i < kFramesToComeBack && !back; ++i) {
        auto p = decoder.packet(1);
        if (p->buffer) tile.feed(p);
        p.reset();
        back = tile.shows(kPictureB, 400);
      }
      if (delivered(f) > 0) {
        if (f.kind == Fault::DeviceRemoved) {
          // A road that reads nothing through the removed device may go on; one that stops says why.
          if (!back) {
            EXPECT_LE(1, log.countPrefix(LOG_LEVEL_WARN, "hardware interop of this stream ends"))
                << "no line says why the tile stopped\n" << problems(log);
          }
        } else {
          if (!back && getenv("SWEEP_DUMP")) tile.grab().save(QString("/tmp/sweep-%1.png").arg(QString::fromStdString(f.call)));
          EXPECT_TRUE(back) << "the tile did not come back within " << kFramesToComeBack << " frames\n" << problems(log);
          if (decoder.usingCpuPlanes()) {
            EXPECT_EQ(1, log.countPrefix(LOG_LEVEL_WARN, std::string(decoder.streamPrefix()) + " the surface interop failed to map"))
                << "one line says why the stream fell back\n" << problems(log);
          }
        }
      }
      clearFaults();
    }
    expectNothingLeft(nullptr);
  }

  // Frames show, the fault strikes as the tile and the decoder are torn down.
  void atTeardown(const Fault& f) {
    ovktest::LogCapture log;
    {
      auto tile = std::make_unique<Tile>(GetParam().target);
      ASSERT_TRUE(tile->ok);
      Decoder decoder(GetParam().road);
      ASSERT_TRUE(decoder.stream11 || decoder.stream9);
      clearFaults();
      tile->feed(decoder.packet(0));
      ASSERT_TRUE(tile->shows(kPictureA)) << problems(log);
      inject(f, decoder);
      tile.reset();
    }
    clearFaults();
    expectNothingLeft(nullptr);
  }

  long comBaseline_ = 0;
  int64_t bufferBaseline_ = 0;
  bool started_ = false;
};

TEST_P(FaultSweep, EveryCallOfTheRoadFailedOnceWhileFramesShowAndAtTeardown) {
  const std::vector<Fault> faults = faultsOfTheRoad();
  ASSERT_FALSE(faults.empty());
  expectNothingLeft(nullptr);
  std::string swept;
  for (const Fault& f : faults) swept += faultName(f) + " ";
  RecordProperty("swept", swept);
  std::printf("[ sweep    ] %zu faults: %s\n", faults.size(), swept.c_str());
  for (const Fault& f : faults) {
    SCOPED_TRACE("while frames show: " + faultName(f));
    whileFramesShow(f);
  }
  for (const Fault& f : faults) {
    SCOPED_TRACE("at teardown: " + faultName(f));
    atTeardown(f);
  }
}

// Frames come from threads while the GUI thread churns the tiles: the road's hardware frames of one
// uid from a decoder thread, software frames of another uid from a second feeder; the tiles are
// created, re-bound between the two uids, lose their GL contexts and are destroyed, round after
// round. Each round the tile shows the picture of the uid it is bound to; at the end nothing is
// left and no call met another one unprotected in the decoder's immediate context.
class ThreadedChurn : public FaultSweep {};

// Frames a feeder may send: the GUI thread hands out tickets while it waits for a tile, so the
// feeders run with the drawing instead of flooding the dispatcher.
class Tickets {
 public:
  void give(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    tickets_ += n;
    cv_.notify_all();
  }
  // Waits for a ticket; false once stopped.
  bool take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return tickets_ > 0 || stopped_; });
    if (stopped_) return false;
    --tickets_;
    return true;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards: tickets_, stopped_
  std::condition_variable cv_;
  int tickets_ = 0;
  bool stopped_ = false;
};

TEST_P(ThreadedChurn, FeedersOfHardwareAndSoftwareFramesWhileTilesAreMadeReboundLostAndDestroyed) {
  constexpr int64_t kSoftwareUid = kUid + 100;
  constexpr int kRounds = 4;
  ovktest::LogCapture log;
  {
    auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
    TxVideoItemManager manager;
    manager.setVideoFrameDispatcher(dispatcher);
    dispatcher->start();
    Decoder decoder(GetParam().road);
    ASSERT_TRUE(decoder.stream11 || decoder.stream9);
    Tickets hardwareTickets, softwareTickets;
    // The decoder thread: the stream delivers on it, as an engine's decoder does.
    std::thread hardware([&] {
      while (hardwareTickets.take()) {
        auto p = decoder.packet(0);
        if (p->buffer) dispatcher->feedVideoFrame(p->buffer, p->context, kUid, false);
      }
    });
    std::thread software([&] {
      while (softwareTickets.take()) {
        auto buffer = ostrel::makeTestPatternBuffer(TX_PIX_FMT_NV12, kSize, kSize, pattern(kPictureC));
        dispatcher->feedVideoFrame(buffer, std::make_shared<PmrVideoFrameContext>(), kSoftwareUid, false);
      }
    });
    auto showsWhileFed = [&](Tile& tile, int64_t picture) {
      return ovktest::waitUntil([&] {
        hardwareTickets.give(1);
        softwareTickets.give(1);
        return bool(ovktest::pixelNear(tile.grab(), 64, 64, ostrel::testPatternColor(picture)));
      });
    };
    auto bind = [](Tile& tile, int64_t uid) {
      if (tile.widget) {
        tile.widget->setUid(uid);
      } else {
        tile.scene->item->setUidString(QString::number(uid));
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto tile = std::make_unique<Tile>(GetParam().target);
      ASSERT_TRUE(tile->ok);
      if (tile->widget) {
        manager.addRenderItem(tile->widget.get());
      } else {
        manager.addItem(tile->scene->item);
      }
      EXPECT_TRUE(showsWhileFed(*tile, kPictureA)) << "the hardware uid\n" << problems(log);
      bind(*tile, kSoftwareUid);
      EXPECT_TRUE(showsWhileFed(*tile, kPictureC)) << "re-bound to the software uid\n" << problems(log);
      bind(*tile, kUid);
      EXPECT_TRUE(showsWhileFed(*tile, kPictureA)) << "re-bound to the hardware uid\n" << problems(log);
      // The GL context goes: the widget made a window of its own gets a new one. (A scene's
      // context is not dropped here: Qt's threaded render loop leaks its offscreen surface when a
      // window without a persistent context hides, and crashes when only the scene graph goes; the
      // QML item's end of its context is its destruction, below.)
      if (tile->widget) {
        tile->widget->hide();
        tile->widget->setParent(nullptr);
        tile->widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(tile->widget.get()));
        EXPECT_TRUE(showsWhileFed(*tile, kPictureA)) << "after the context was lost\n" << problems(log);
      }
      if (tile->widget) {
        manager.removeRenderItem(tile->widget.get());
      } else {
        manager.removeItem(tile->scene->item);
      }
      tile.reset();
    }
    hardwareTickets.stop();
    softwareTickets.stop();
    hardware.join();
    software.join();
    dispatcher->stop();
    manager.clear();
  }
  EXPECT_EQ(0, winsim::unprotectedConcurrentContextUses());
  expectNothingLeft(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Roads, ThreadedChurn, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& p) {
  return std::string(roadName(p.param.road)) + (p.param.target == Target::Widget ? "Widget" : "QmlItem");
});

INSTANTIATE_TEST_SUITE_P(Roads, FaultSweep, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& p) {
  return std::string(roadName(p.param.road)) + (p.param.target == Target::Widget ? "Widget" : "QmlItem");
});

}  // namespace
