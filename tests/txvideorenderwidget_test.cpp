// The video render widget on screen under Xvfb: what reaches it and when, its own picture cases
// (the perspective warp, clearing; read back from the framebuffer), the user shader it installs,
// and the GL-side release of the hardware surfaces it showed. Rotation, mirroring and fill modes
// are in targetpicture_test, run on both targets.

#include <gtest/gtest.h>

#include <QImage>
#include <QOpenGLContext>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <QtAV/OpenGLVideo.h>
#include <orkabasekits/bxsysinfo.h>
#include <QtAV/VideoShader.h>
#include <QtAVSeam/rendererseam.h>
#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txclock.h>
#include <ostrel/txvideoimagebuffer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakesurface.h"
#include "hardwareframe.h"
#include "logcapture.h"
#include "txshader.h"
#include "txvideoframedispatcher.h"
#include "txvideorenderwidget.h"
#include "txvideostatistics.h"
#include "waitfor.h"

namespace {

using ostrel::Rgb;
using ovktest::FakeSurface;
using ovktest::hardwareFrame;
using ovktest::SurfaceJournal;

constexpr int kYuvTolerance = 12;
constexpr int64_t kUid = 5;
const Rgb kBlack{0, 0, 0};
const Rgb kGrey{38, 38, 38};  // 0.15 of full scale

Rgb background() { return ostrel::testPatternColor(kUid); }

std::string describe(QRgb p) {
  return "(" + std::to_string(qRed(p)) + "," + std::to_string(qGreen(p)) + "," + std::to_string(qBlue(p)) + ")";
}

bool near(QRgb p, Rgb c, int tol = kYuvTolerance) {
  return std::abs(qRed(p) - c.r) <= tol && std::abs(qGreen(p) - c.g) <= tol && std::abs(qBlue(p) - c.b) <= tol;
}

#define EXPECT_PIXEL(img, x, y, colour)                                                      \
  EXPECT_TRUE(near((img).pixel((x), (y)), (colour)))                                         \
      << "at (" << (x) << "," << (y) << ") got " << describe((img).pixel((x), (y))) << " want " \
      << describe(qRgb((colour).r, (colour).g, (colour).b))

std::shared_ptr<TxVideoImageBuffer> pattern(int w, int h, int format = 0) {
  ostrel::TestPattern tp;
  tp.uid = kUid;
  tp.drawUid = false;
  tp.drawMovingSquare = false;
  tp.drawBars = false;
  return ostrel::makeTestPatternBuffer(format, w, h, tp);
}

std::shared_ptr<TxVideoFramePacket> packetOf(std::shared_ptr<TxVideoImageBuffer> buffer,
                                             std::shared_ptr<PmrVideoFrameContext> context = nullptr) {
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->uid = kUid;
  packet->buffer = std::move(buffer);
  packet->context = context ? std::move(context) : std::make_shared<PmrVideoFrameContext>();
  return packet;
}

std::shared_ptr<PmrVideoFrameContext> withMatrix(const float m[9]) {
  auto context = std::make_shared<PmrVideoFrameContext>();
  VideoTransformData td;
  td.hasPerspective = 1;
  std::copy(m, m + 9, td.perspective);
  context->setTransform(&td);
  return context;
}

// What the item manager does with a packet: prepare it, drop the engine buffer, then post-process.
void feed(TxVideoRenderWidget& w, const std::shared_ptr<TxVideoFramePacket>& packet) {
  w.preProcessVideoFrame(packet);
  packet->buffer.reset();
  w.postProcessVideoFrame(packet);
}

void showAndExpose(QWidget& w, int width = 128, int height = 128) {
  w.resize(width, height);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
}

// Lets widgets compose, which drains the cleanup registry; the registry is process-wide, so every
// test leaves it empty.
void drainRegistry(QWidget& composed) {
  composed.update();
  ASSERT_TRUE(ovktest::waitUntil([] { return TxVideoRenderWidget::pendingCleanupJobCount() == 0; }));
}

// Advances the engine's clocks (wall and server-aligned) by `ms`.
void advanceClock(int64_t ms) { gDeltaOfSteadyAndWallTime -= ms; }

// First in the file: the test-video throttle starts at the first frame of the process.
TEST(TxVideoRenderWidgetTest, NeverShownWidgetDropsEveryPacketAndSaysSoOnlyAfter30Seconds) {
  ovktest::LogCapture capture(LOG_LEVEL_DEBUG);
  TxVideoRenderWidget w;
  w.setUid(kUid);
  const std::string line =
      "<OpenglVideoWidget> test video TxVideoRenderWidget::preProcessVideoFrame receive video frame, drop it for "
      "visible is false, uid:5";
  feed(w, packetOf(pattern(64, 64)));
  advanceClock(29000);
  feed(w, packetOf(pattern(64, 64)));
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, line), 0);
  advanceClock(2000);
  feed(w, packetOf(pattern(64, 64)));
  feed(w, packetOf(pattern(64, 64)));
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, line), 1);
  EXPECT_EQ(w.videoFrameSize(), QSize()) << "nothing reached the renderer";
  EXPECT_FALSE(w.hasVideoFrame());

  showAndExpose(w);
  feed(w, packetOf(pattern(64, 48)));
  EXPECT_EQ(w.videoFrameSize(), QSize(64, 48));
  EXPECT_TRUE(w.hasVideoFrame());
}

// The lines a widget writes over its life: constructor and destructor with the process's instance
// count, the binding of its context handler and the release when the context goes, the compose
// handler without a context, and the 30-second test-video lines of both frame operations.
TEST(TxVideoRenderWidgetTest, LinesOfItsLifeCarryTheInstanceCountAndItsAddress) {
  ovktest::LogCapture capture(LOG_LEVEL_DEBUG);
  const auto lineWith = [&](const std::string& prefix, const std::string& suffix) {
    int n = 0;
    for (const ovktest::LogLine& l : capture.lines()) {
      n += l.text.rfind(prefix, 0) == 0 && l.text.size() >= suffix.size() &&
           l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
  };
  const auto address = [](const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return std::string(text);
  };
  const auto countOf = [&](const void* w) {
    for (const ovktest::LogLine& l : capture.lines()) {
      const std::string key = "this: " + address(w) + ", ref count: ";
      const size_t at = l.text.find(key);
      if (l.text.rfind("<OpenglVideoWidget> constructor [TxVideoRenderWidget::TxVideoRenderWidget ", 0) == 0 &&
          at != std::string::npos)
        return std::atoi(l.text.c_str() + at + key.size());
    }
    return -1;
  };
  auto first = std::make_unique<TxVideoRenderWidget>();
  auto second = std::make_unique<TxVideoRenderWidget>();
  const int count = countOf(first.get());
  ASSERT_GE(count, 1) << capture.dump();
  EXPECT_EQ(countOf(second.get()), count + 1);
  EXPECT_EQ(lineWith("<OpenglVideoWidget> constructor [TxVideoRenderWidget::TxVideoRenderWidget ",
                     "]  this: " + address(second.get()) + ", ref count: " + std::to_string(count + 1)),
            1);

  // Composed without a context (never shown).
  ASSERT_TRUE(QMetaObject::invokeMethod(second.get(), "aboutToCompose"));
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, "<OpenglVideoWidget> opengl context is null aboutToCompose, do not "
                                          "releaseVideoSurfaceInterop"),
            1);
  second->setUid(9);
  const void* secondAddress = second.get();
  second.reset();
  EXPECT_EQ(lineWith("<OpenglVideoWidget> destructor [TxVideoRenderWidget::~TxVideoRenderWidget ",
                     "] this: " + address(secondAddress) + ", uid: 9, ref count: " + std::to_string(count)),
            1);

  first->setUid(kUid);
  showAndExpose(*first, 64, 64);
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, "<OpenglVideoWidget> bind handler to opengl context aboutToBeDestroyed, "
                                           "item address:" + address(first.get())),
            1);
  // The test-video lines: one throttle for preparation, one for showing; each due 30 s on.
  const std::string pre = "<OpenglVideoWidget> test video TxVideoRenderWidget::preProcessVideoFrame ";
  feed(*first, packetOf(pattern(64, 64)));
  advanceClock(31000);
  feed(*first, packetOf(pattern(64, 64)));
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, pre + "receive non hardware image frame, uid:5"), 1) << capture.dump();
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, "<OpenglVideoWidget> test video TxVideoRenderWidget::postProcessVideoFrame "
                                           "isVisible:1, width:64, height:64, uid:5"),
            1)
      << capture.dump();
  advanceClock(31000);
  feed(*first, packetOf(ovktest::unmappableNv12Frame(64, 64, ostrel::TestPattern())));
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, pre + "receive hardware image frame, uid:5"), 1) << capture.dump();
  first->predestroy();
  drainRegistry(*first);

  const void* firstAddress = first.get();
  first.reset();
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, "<OpenglVideoWidget> release HwSurfaceops when context toBeDestroyed, "
                                           "item address:" + address(firstAddress)),
            1);
  EXPECT_EQ(lineWith("<OpenglVideoWidget> destructor [TxVideoRenderWidget::~TxVideoRenderWidget ",
                     "] this: " + address(firstAddress) + ", uid: 5, ref count: " + std::to_string(count - 1)),
            1);
}

TEST(TxVideoRenderWidgetTest, StartsInCustomModeAndSettersSignalOnlyChanges) {
  ovktest::LogCapture capture;
  auto w = std::make_unique<TxVideoRenderWidget>();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "<OpenglVideoWidget> constructor [TxVideoRenderWidget::TxVideoRenderWidget "), 1);
  EXPECT_EQ(w->fillMode(), TxVideoRenderWidget::Custom);
  EXPECT_EQ(w->videoContentFitRatio(), 100);
  EXPECT_TRUE(w->autoClip());
  EXPECT_FALSE(w->mirrorVertically());
  EXPECT_EQ(w->uid(), 0);
  EXPECT_EQ(w->uidString(), QStringLiteral("0"));
  EXPECT_EQ(QtAV::qtavtest_aspectMode(*w), 4);
  EXPECT_EQ(QtAV::qtavtest_aspectRatio(*w), 100);

  QSignalSpy fill(w.get(), &TxVideoRenderWidget::fillModeChanged);
  QSignalSpy ratio(w.get(), &TxVideoRenderWidget::videoContentFitRatioChanged);
  struct Step {
    TxVideoRenderWidget::FillMode mode;
    int mode_passed, ratio_passed;
  };
  const Step steps[] = {{TxVideoRenderWidget::PreserveAspectCrop, 3, 0},
                        {TxVideoRenderWidget::PreserveAspectFit, 1, 0},
                        {TxVideoRenderWidget::Stretch, 0, 0},
                        {TxVideoRenderWidget::Custom, 4, 100}};
  int expectedSignals = 0;
  for (const Step& s : steps) {
    w->setFillMode(s.mode);
    w->setFillMode(s.mode);
    ++expectedSignals;
    EXPECT_EQ(QtAV::qtavtest_aspectMode(*w), s.mode_passed);
    EXPECT_EQ(QtAV::qtavtest_aspectRatio(*w), s.ratio_passed);
  }
  EXPECT_EQ(fill.count(), expectedSignals);

  w->setFillMode(TxVideoRenderWidget::Stretch);
  w->setVideoContentFitRatio(80);
  EXPECT_EQ(w->videoContentFitRatio(), 80);
  EXPECT_EQ(ratio.count(), 1);
  EXPECT_EQ(QtAV::qtavtest_aspectMode(*w), 0) << "no renderer call outside Custom";
  w->setFillMode(TxVideoRenderWidget::Custom);
  EXPECT_EQ(QtAV::qtavtest_aspectMode(*w), 4);
  EXPECT_EQ(QtAV::qtavtest_aspectRatio(*w), 80);
  w->setFillMode(static_cast<TxVideoRenderWidget::FillMode>(5));
  EXPECT_EQ(w->fillMode(), 5);
  EXPECT_EQ(QtAV::qtavtest_aspectMode(*w), 4) << "unknown modes are stored and signalled only";

  QSignalSpy mirror(w.get(), &TxVideoRenderWidget::mirrorVerticallyChanged);
  w->setMirrorVertically(true);
  w->setMirrorVertically(true);
  EXPECT_EQ(mirror.count(), 1);
  EXPECT_TRUE(QtAV::qtavtest_verticallyMirrored(*w));
  QSignalSpy clip(w.get(), &TxVideoRenderWidget::autoClipChanged);
  w->setAutoClip(true);
  w->setAutoClip(false);
  EXPECT_EQ(clip.count(), 1);

  QSignalSpy uidChanged(w.get(), &TxVideoRenderWidget::uidChanged);
  w->setUidString(QString());
  w->setUidString(QStringLiteral("0"));
  EXPECT_EQ(uidChanged.count(), 0);
  w->setUidString(QStringLiteral("abc"));
  EXPECT_EQ(w->uid(), 0);
  EXPECT_EQ(w->uidString(), QStringLiteral("abc"));
  w->setUidString(QStringLiteral("abc"));
  w->setUid(1234567890123LL);
  w->setUid(1234567890123LL);
  EXPECT_EQ(w->uidString(), QStringLiteral("1234567890123"));
  EXPECT_EQ(uidChanged.count(), 2);
  char self[32];
  std::snprintf(self, sizeof self, "%p", static_cast<void*>(w.get()));
  EXPECT_TRUE(capture.contains(LOG_LEVEL_INFO, std::string("<OpenglVideoWidget> bindUid this: ") + self + ", uid: abc"));
  EXPECT_TRUE(capture.contains(LOG_LEVEL_INFO,
                               std::string("<OpenglVideoWidget> bindUid this: ") + self + ", uid: 1234567890123"));

  // The interface by name, as the item manager finds it.
  QObject* asObject = w.get();
  EXPECT_EQ(asObject->qt_metacast("TxVideoRenderProxyItem"), static_cast<TxVideoRenderProxyItem*>(w.get()));
  EXPECT_EQ(qobject_cast<TxVideoRenderProxyItem*>(asObject), static_cast<TxVideoRenderProxyItem*>(w.get()));
  QObject plain;
  EXPECT_EQ(plain.qt_metacast("TxVideoRenderProxyItem"), nullptr);

  w.reset();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO,
                                std::string("<OpenglVideoWidget> destructor [TxVideoRenderWidget::~TxVideoRenderWidget ")),
            1);
}

TEST(TxVideoRenderWidgetTest, FillModeSetBeforeShowingPlacesTheWiderPicture) {
  // A 128x64 picture in a 128x128 widget given its mode before it is shown (each mode in turn on one
  // target is in targetpicture_test): stretch fills, fit leaves bands, crop covers.
  const int m = ostrel::testPatternMarkerSize(128, 64);
  ASSERT_LE(m, 30) << "the sample points below assume small markers";
  struct Case {
    const char* name;
    TxVideoRenderWidget::FillMode mode;
    int ratio;
    Rgb corner;  // at (2, 2)
    Rgb centre;
  };
  const Rgb bg = background();
  const Case cases[] = {
      {"stretch", TxVideoRenderWidget::Stretch, 100, ostrel::kMarkerTopLeft, bg},
      {"fit", TxVideoRenderWidget::PreserveAspectFit, 100, kBlack, bg},
      {"crop", TxVideoRenderWidget::PreserveAspectCrop, 100, bg, bg},
      {"custom 100 covers", TxVideoRenderWidget::Custom, 100, bg, bg},
      {"custom 0 fits", TxVideoRenderWidget::Custom, 0, kBlack, bg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxVideoRenderWidget w;
    w.setAutoClip(false);
    w.setFillMode(c.mode);
    w.setVideoContentFitRatio(c.ratio);
    showAndExpose(w, 128, 128);
    feed(w, packetOf(pattern(128, 64)));
    const QImage img = w.grabFramebuffer();
    EXPECT_PIXEL(img, 2, 2, c.corner);
    EXPECT_PIXEL(img, 64, 64, c.centre);
  }
}

TEST(TxVideoRenderWidgetTest, TooShortSoftwareBufferIsDroppedAndNeverRead) {
  ovktest::LogCapture capture;
  TxVideoRenderWidget w;
  w.setFillMode(TxVideoRenderWidget::Stretch);
  showAndExpose(w, 64, 64);
  feed(w, packetOf(pattern(64, 64)));
  const QImage before = w.grabFramebuffer();

  // Luma only, exactly allocated: uploading the chroma planes would read past the end, which
  // AddressSanitizer reports.
  const int bytes = 64 * 64;
  auto* memory = new uint8_t[bytes]();
  feed(w, packetOf(TxWrappedVideoBuffer::wrap(0, 64, 64, memory, bytes, [](uint8_t* p) { delete[] p; })));
  const QImage after = w.grabFramebuffer();
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR,
                          "SW BUF TOO SHORT. skip invalid frame - width: 64, height: 64, format: 0, bytes: 4096, "
                          "needed: 6144"),
            1)
      << capture.dump();
  EXPECT_EQ(after.pixel(32, 32), before.pixel(32, 32)) << "the previous picture stays";
}

TEST(TxVideoRenderWidgetTest, AutoClipResetsTheFitRatioOnEachPacket) {
  TxVideoRenderWidget w;
  showAndExpose(w);
  w.setVideoContentFitRatio(80);
  QSignalSpy ratio(&w, &TxVideoRenderWidget::videoContentFitRatioChanged);
  feed(w, packetOf(pattern(64, 64)));
  EXPECT_EQ(w.videoContentFitRatio(), 100);
  EXPECT_EQ(ratio.count(), 1);
}

// A frame that is not valid still reaches the renderer, which then shows only its background; the
// picture before it is not kept.
TEST(TxVideoRenderWidgetTest, InvalidHardwareFrameBlanksTheTarget) {
  TxVideoRenderWidget w;
  w.setFillMode(TxVideoRenderWidget::Stretch);
  showAndExpose(w, 64, 64);
  feed(w, packetOf(pattern(64, 64)));
  EXPECT_PIXEL(w.grabFramebuffer(), 32, 32, background());  // the pattern's own colour
  TxHardwareVideoImageBuffer::Desc desc;  // 0 x 0: "VF FRAME NOT VALID", delivered all the same
  feed(w, packetOf(std::make_shared<TxHardwareVideoImageBuffer>(desc)));
  EXPECT_PIXEL(w.grabFramebuffer(), 32, 32, (Rgb{0, 0, 0}));  // the renderer's background
}

TEST(TxVideoRenderWidgetTest, ClearScreenLeavesOnlyTheBackground) {
  TxVideoRenderWidget w;
  w.setFillMode(TxVideoRenderWidget::Stretch);
  showAndExpose(w, 64, 64);
  feed(w, packetOf(pattern(64, 64)));
  ASSERT_TRUE(w.hasVideoFrame());
  QSignalSpy has(&w, &TxVideoRenderWidget::hasVideoFrameChanged);
  w.clearScreen();
  EXPECT_FALSE(w.hasVideoFrame());
  EXPECT_EQ(has.count(), 1);
  const QImage img = w.grabFramebuffer();
  EXPECT_PIXEL(img, 32, 32, kBlack);
  EXPECT_PIXEL(img, 2, 2, kBlack);
}

TEST(TxVideoRenderWidgetTest, ShaderStepInstallsResetsAndRemovesTheUserShader) {
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ovktest::LogCapture capture;
  char self[32];

  {  // A widget that never saw a matrix leaves a foreign shader alone.
    TxVideoRenderWidget w;
    showAndExpose(w, 64, 64);
    auto* foreign = new QtAV::VideoShader;
    w.opengl()->setUserShader(foreign);
    feed(w, packetOf(pattern(64, 64)));
    EXPECT_EQ(w.opengl()->userShader(), foreign);
    w.opengl()->setUserShader(nullptr);
    delete foreign;
  }

  TxVideoRenderWidget w;
  std::snprintf(self, sizeof self, "%p", static_cast<void*>(&w));
  const std::string foreignLine = std::string("we use self-shader but cannot cast shader to TxShader. ") + self + ",5";
  showAndExpose(w, 64, 64);
  // A foreign shader when a matrix arrives: uninstalled and deleted (AddressSanitizer would see a
  // double delete or a leak); the next matrix installs a TxShader.
  w.opengl()->setUserShader(new QtAV::VideoShader);
  feed(w, packetOf(pattern(64, 64), withMatrix(identity)));
  EXPECT_EQ(w.opengl()->userShader(), nullptr);
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, foreignLine), 1) << capture.dump();
  feed(w, packetOf(pattern(64, 64), withMatrix(identity)));
  QtAV::VideoShader* installed = w.opengl()->userShader();
  ASSERT_NE(dynamic_cast<TxShader*>(installed), nullptr);
  feed(w, packetOf(pattern(64, 64)));
  EXPECT_EQ(w.opengl()->userShader(), installed) << "frames without a matrix keep it, reset to the identity";

  // Once the widget uses its own shader, a foreign one is dropped by plain frames too.
  w.opengl()->setUserShader(nullptr);
  delete installed;
  w.opengl()->setUserShader(new QtAV::VideoShader);
  feed(w, packetOf(pattern(64, 64)));
  EXPECT_EQ(w.opengl()->userShader(), nullptr);
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, foreignLine), 2);

  // predestroy removes it; the flag stays, so a missing shader is only warned about now and then.
  feed(w, packetOf(pattern(64, 64), withMatrix(identity)));
  ASSERT_NE(w.opengl()->userShader(), nullptr);
  w.predestroy();
  EXPECT_EQ(w.opengl()->userShader(), nullptr);
  w.resetResource();
  for (int i = 0; i < 300; ++i) feed(w, packetOf(pattern(16, 16)));
  const int warnings = capture.count(
      LOG_LEVEL_WARN, std::string("we use self-shader but user-shader is null. ") + self + ",5");
  EXPECT_GT(warnings, 0);
  EXPECT_LT(warnings, 60) << "about one frame in 30";
  EXPECT_EQ(w.opengl()->userShader(), nullptr);
}

TEST(TxVideoRenderWidgetTest, PredestroyStopsDeliveryAndResetResourceRestartsIt) {
  ovktest::LogCapture capture;
  SurfaceJournal journal;
  TxVideoRenderWidget w;
  showAndExpose(w, 64, 64);
  auto surface = std::make_shared<FakeSurface>("s", true, &journal);
  feed(w, packetOf(hardwareFrame(surface)));
  feed(w, packetOf(pattern(48, 48)));  // software frames leave the last surface in place
  EXPECT_EQ(w.videoFrameSize(), QSize(48, 48));

  w.predestroy();
  char line[160];
  std::snprintf(line, sizeof line,
                "<OpenglVideoWidget> predestroy opengl item address : %p, hw renderer: %p, last_hw_op; %p",
                static_cast<void*>(&w), static_cast<void*>(&w), static_cast<void*>(surface.get()));
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1);
  EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 1u) << "the last surface, with the closing mark";
  surface.reset();

  feed(w, packetOf(pattern(32, 32)));
  EXPECT_EQ(w.videoFrameSize(), QSize(48, 48)) << "nothing is delivered after predestroy";

  w.resetResource();
  feed(w, packetOf(pattern(32, 32)));
  EXPECT_EQ(w.videoFrameSize(), QSize(32, 32));
  drainRegistry(w);
  EXPECT_EQ(journal.count("close:s:gl") + journal.count("close:s:nogl"), 1);
  EXPECT_EQ(journal.count("die:s"), 1);
}

TEST(TxVideoRenderWidgetTest, GateDropsAndDrawnFramesAreCountedPerUid) {
  TxVideoStatistics::reset();
  TxVideoRenderWidget w;
  feed(w, packetOf(pattern(32, 32)));  // never shown
  EXPECT_EQ(TxVideoStatistics::forUid(kUid).droppedByGate, 1u);

  showAndExpose(w, 64, 64);
  const int64_t before = ostrel::wallMs();
  feed(w, packetOf(pattern(32, 32)));
  feed(w, packetOf(pattern(32, 32)));  // replaces the first before any paint
  w.grabFramebuffer();
  TxVideoTargetUidStats figures = TxVideoStatistics::forUid(kUid);
  EXPECT_EQ(figures.drawn, 1u);
  EXPECT_GE(figures.lastDrawnMs, before);
  w.grabFramebuffer();
  EXPECT_EQ(TxVideoStatistics::forUid(kUid).drawn, 1u) << "a repaint is no new frame";

  feed(w, packetOf(nullptr));  // no frame: neither a gate drop nor drawn
  w.predestroy();
  feed(w, packetOf(pattern(32, 32)));
  w.grabFramebuffer();
  figures = TxVideoStatistics::forUid(kUid);
  EXPECT_EQ(figures.droppedByGate, 2u);
  EXPECT_EQ(figures.drawn, 1u);
  w.resetResource();
  drainRegistry(w);
}

TEST(TxVideoRenderWidgetTest, DrainReleasesJobsInOrderAndClosesOnlyClosingOnes) {
  SurfaceJournal journal;
  TxVideoRenderWidget w;
  showAndExpose(w, 64, 64);
  drainRegistry(w);
  {
    auto a = std::make_shared<FakeSurface>("a", true, &journal);
    auto b = std::make_shared<FakeSurface>("b", true, &journal);
    auto c = std::make_shared<FakeSurface>("c", true, &journal);
    // No events run in between, so no composition drains early.
    feed(w, packetOf(hardwareFrame(a)));
    feed(w, packetOf(hardwareFrame(b)));
    feed(w, packetOf(hardwareFrame(c)));
    w.predestroy();
  }
  EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 3u);
  journal.clear();

  // Jobs wait while no widget composes.
  w.hide();
  QCoreApplication::processEvents();
  EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 3u);

  w.show();
  drainRegistry(w);
  std::vector<std::string> releases;
  for (const std::string& e : journal.events())
    if (e.rfind("adopt:", 0) != 0) releases.push_back(e);
  ASSERT_GE(releases.size(), 3u);
  EXPECT_EQ(releases[0], "die:a");
  EXPECT_EQ(releases[1], "die:b");
  EXPECT_EQ(releases[2].rfind("close:c", 0), 0u) << releases[2];
  EXPECT_EQ(journal.count("close:a:gl") + journal.count("close:a:nogl"), 0);
  EXPECT_EQ(journal.count("close:b:gl") + journal.count("close:b:nogl"), 0);
  EXPECT_EQ(journal.count("close:c:gl") + journal.count("close:c:nogl"), 1);
}

TEST(TxVideoRenderWidgetTest, FullCleanupQueueDropsFramesFrom257PendingJobs) {
  ovktest::LogCapture capture;
  SurfaceJournal journal;
  TxVideoRenderWidget w;
  showAndExpose(w, 64, 64);
  drainRegistry(w);
  const std::string full = "<OpenglVideoWidget> HwSurfaceop queue is full, will drop video frame";

  std::vector<std::shared_ptr<FakeSurface>> surfaces;
  int made = 0;
  auto next = [&] {
    surfaces.push_back(std::make_shared<FakeSurface>("s" + std::to_string(made++), true, &journal));
    w.preProcessVideoFrame(packetOf(hardwareFrame(surfaces.back())));
  };
  // Frame k retires frame k-1's surface: after 257 frames, 256 jobs wait.
  for (int k = 0; k < 257; ++k) next();
  ASSERT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 256u);
  next();  // 256 pending: still delivered
  EXPECT_EQ(journal.count("adopt:s257"), 1);
  ASSERT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 257u);

  // 257 pending: dropped. The line shares its 30-second throttle with the other per-frame lines.
  advanceClock(31000);
  TxVideoStatistics::reset();
  for (int k = 0; k < 5; ++k) next();
  EXPECT_EQ(TxVideoStatistics::forUid(kUid).droppedByGate, 5u);
  EXPECT_EQ(journal.count("adopt:s258"), 0);
  EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 257u);
  EXPECT_EQ(capture.count(LOG_LEVEL_WARN, full), 1) << "at most one line per 30 s";
  advanceClock(31000);
  next();
  next();
  EXPECT_EQ(capture.count(LOG_LEVEL_WARN, full), 2);

  surfaces.clear();
  drainRegistry(w);
  next();
  EXPECT_EQ(journal.count("adopt:s" + std::to_string(made - 1)), 1) << "delivered again after the drain";
  EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 1u) << "s257 retired";
  w.predestroy();
  drainRegistry(w);
}

TEST(TxVideoRenderWidgetTest, JobsWaitWhenTheContextIsMissingAtReleaseTime) {
  ovktest::LogCapture capture;
  SurfaceJournal journal;
  TxVideoRenderWidget shown;
  showAndExpose(shown, 64, 64);
  drainRegistry(shown);
  feed(shown, packetOf(hardwareFrame(std::make_shared<FakeSurface>("s", true, &journal))));
  shown.predestroy();
  ASSERT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 1u);

  TxVideoRenderWidget neverShown;  // no context yet
  ASSERT_TRUE(QMetaObject::invokeMethod(&neverShown, "handleContextToBeDestroyed", Qt::DirectConnection));
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO,
                          "<OpenglVideoWidget> opengl context is null aboutToBeDestroyed, do not "
                          "releaseVideoSurfaceInterop"),
            1);
  EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 1u) << "the job waits for a drain that can run";
  EXPECT_EQ(journal.count("close:s:gl") + journal.count("close:s:nogl"), 0);
  drainRegistry(shown);
  EXPECT_EQ(journal.count("close:s:gl") + journal.count("close:s:nogl"), 1);
}

// A window's composition may begin with no GL context current (the widget itself was not repainted,
// only a sibling, and the last GL work of the thread let its context go): the registry is then
// drained with the widget's own context made current, and a composition with nothing to drain
// needs no context at all.
TEST(TxVideoRenderWidgetTest, ACompositionWithNoContextCurrentDrainsWithTheWidgetsOwn) {
  struct ProbeSurface : FakeSurface {
    using FakeSurface::FakeSurface;
    void setClosing(bool closing) override {
      if (closing) current = QOpenGLContext::currentContext();
      FakeSurface::setClosing(closing);
    }
    QOpenGLContext* current = nullptr;
  };
  SurfaceJournal journal;  // outlives the window and its jobs
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* tile = new TxVideoRenderWidget;
  auto* sibling = new QWidget;
  sibling->setMinimumSize(32, 32);
  layout->addWidget(tile);
  layout->addWidget(sibling);
  showAndExpose(window, 96, 160);
  int compositions = 0;
  QObject::connect(tile, &QOpenGLWidget::aboutToCompose, [&] { ++compositions; });
  const auto composeAfter = [&](QWidget* changed) {
    const int before = compositions;
    changed->update();
    return ovktest::waitUntil([&] { return compositions > before; });
  };
  const auto composeWithNoContextCurrent = [&] {
    ASSERT_TRUE(composeAfter(tile));  // the tile's own repaint is behind us
    if (QOpenGLContext* current = QOpenGLContext::currentContext()) current->doneCurrent();
    ASSERT_TRUE(composeAfter(sibling));
  };
  composeWithNoContextCurrent();

  auto surface = std::make_shared<ProbeSurface>("s", true, &journal);
  feed(*tile, packetOf(hardwareFrame(surface)));
  ASSERT_TRUE(composeAfter(tile));
  if (QOpenGLContext* current = QOpenGLContext::currentContext()) current->doneCurrent();
  tile->predestroy();  // retires the surface; nothing of the tile repaints
  ASSERT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 1u);
  ASSERT_TRUE(composeAfter(sibling));
  EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 0u);
  EXPECT_EQ(journal.count("close:s:gl"), 1) << "released with a context current";
  EXPECT_EQ(journal.count("close:s:nogl"), 0);
  EXPECT_EQ(surface->current, tile->context()) << "with the widget's own";
  surface.reset();
}

TEST(TxVideoRenderWidgetTest, PreparedOnADispatchThreadShownOnTheGuiThread) {
  TxVideoRenderWidget w;
  w.setFillMode(TxVideoRenderWidget::Stretch);
  showAndExpose(w, 128, 128);
  const int m = ostrel::testPatternMarkerSize(128, 128);
  for (uint16_t device : {uint16_t(0), uint16_t(8)}) {
    auto packet = packetOf(pattern(128, 128), std::make_shared<PmrVideoFrameContext>(0, device, 0));
    std::thread dispatch([&] {
      w.preProcessVideoFrame(packet);
      packet->buffer.reset();
    });
    dispatch.join();
    w.postProcessVideoFrame(packet);
    const QImage img = w.grabFramebuffer();
    EXPECT_PIXEL(img, m / 2, m / 2, device == 0 ? ostrel::kMarkerTopLeft : background());
  }
}

// Above operating-system code 3 the widget watches its context and releases pending jobs with it
// current when it goes; on older systems the jobs wait for a later composition. The OS code is read
// once per process: the suite runs this test again with ORKA_DETAIL_OS set to 3 and to 4.
TEST(TxVideoRenderWidgetTest, DestroyedContextReleasesPendingJobsWithTheContextCurrent) {
  const bool watched = BxSysInfo::currentDetailOS() > 3;
  SCOPED_TRACE("OS code " + std::to_string(BxSysInfo::currentDetailOS()));
  enum class How { DeleteWindow, ReparentIntoAnotherWindow };
  for (How how : {How::DeleteWindow, How::ReparentIntoAnotherWindow}) {
    SCOPED_TRACE(how == How::DeleteWindow ? "window deleted" : "reparented");
    SurfaceJournal journal;
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    auto* w = new TxVideoRenderWidget;
    layout->addWidget(w);
    showAndExpose(*window, 96, 96);
    drainRegistry(*w);
    feed(*w, packetOf(hardwareFrame(std::make_shared<FakeSurface>("s", true, &journal))));
    w->predestroy();  // the job waits; no composition runs before the context goes
    ASSERT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 1u);

    QWidget other;
    if (how == How::DeleteWindow) {
      window.reset();
    } else {
      auto* otherLayout = new QVBoxLayout(&other);
      otherLayout->addWidget(w);
      window.reset();  // w lives on in `other`
    }
    if (!watched) {
      EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 1u) << "released although not watched";
      EXPECT_EQ(journal.count("close:s:gl") + journal.count("close:s:nogl"), 0);
      TxVideoRenderWidget composer;  // the later composition
      showAndExpose(composer, 32, 32);
      drainRegistry(composer);
    }
    EXPECT_EQ(TxVideoRenderWidget::pendingCleanupJobCount(), 0u);
    EXPECT_EQ(journal.count("close:s:gl"), 1) << "released with a context current";
    EXPECT_EQ(journal.count("close:s:nogl"), 0);
    if (how == How::ReparentIntoAnotherWindow) {
      showAndExpose(other, 96, 96);
      w->resetResource();
      feed(*w, packetOf(pattern(32, 32)));
      EXPECT_EQ(w->videoFrameSize(), QSize(32, 32));
    }
  }
}

}  // namespace

namespace {

class PaintCountingWidget : public TxVideoRenderWidget {
 public:
  PaintCountingWidget(QWidget* parent, const int* compositions)
      : TxVideoRenderWidget(parent), compositions_(compositions) {}
  int paints = 0;
  int paintedBeforeComposition = -1;  // how many compositions had happened at the last paint

 protected:
  void paintGL() override {
    TxVideoRenderWidget::paintGL();
    ++paints;
    paintedBeforeComposition = *compositions_;
  }

 private:
  const int* compositions_;
};

}  // namespace

// The targets of one tick are prepared on the dispatch thread and shown in one GUI event: their
// repaints wait for that event and share one composition of the window; a target without a new
// frame is not repainted.
TEST(TxVideoRenderWidgetTest, TargetsOfOneTickShareOneCompositionAndOnlyTheyRepaint) {
  QWidget window;
  int compositions = 0;
  std::vector<PaintCountingWidget*> tiles;
  for (int i = 0; i < 4; ++i) {
    tiles.push_back(new PaintCountingWidget(&window, &compositions));
    tiles.back()->setGeometry((i % 2) * 64, (i / 2) * 64, 64, 64);
  }
  showAndExpose(window, 128, 128);
  QObject::connect(tiles[0], &QOpenGLWidget::frameSwapped, [&] { ++compositions; });
  QCoreApplication::sendPostedEvents();
  ASSERT_TRUE(ovktest::waitUntil([&] {
    for (auto* t : tiles)
      if (t->paints == 0) return false;
    return true;
  }));

  for (const std::vector<size_t>& tick : {std::vector<size_t>{0, 1, 2, 3}, std::vector<size_t>{1, 2}}) {
    std::vector<std::shared_ptr<TxVideoFramePacket>> packets;
    for (size_t i = 0; i < tick.size(); ++i) packets.push_back(packetOf(pattern(64, 64)));
    std::vector<int> before;
    for (auto* t : tiles) before.push_back(t->paints);
    const int composedBefore = compositions;
    std::thread dispatch([&] {
      for (size_t i = 0; i < tick.size(); ++i) {
        tiles[tick[i]]->preProcessVideoFrame(packets[i]);
        packets[i]->buffer.reset();
      }
    });
    dispatch.join();
    // Whatever the dispatch thread posted is handled now; nothing may be painted yet.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(compositions, composedBefore) << "composed before the tick was shown";
    for (size_t i = 0; i < tiles.size(); ++i) EXPECT_EQ(tiles[i]->paints, before[i]) << "tile " << i;
    for (size_t i = 0; i < tick.size(); ++i) tiles[tick[i]]->postProcessVideoFrame(packets[i]);
    ASSERT_TRUE(ovktest::waitUntil([&] {
      for (size_t i : tick)
        if (tiles[i]->paints == before[i]) return false;
      return compositions > composedBefore;
    }));
    // One composition took all of them (the window may compose again for reasons of its own).
    for (size_t i : tick) EXPECT_EQ(tiles[i]->paintedBeforeComposition, composedBefore) << "tile " << i;
    for (size_t i = 0; i < tiles.size(); ++i) {
      const bool inTick = std::find(tick.begin(), tick.end(), i) != tick.end();
      EXPECT_EQ(tiles[i]->paints, before[i] + (inTick ? 1 : 0)) << "tile " << i;
    }
  }
}
