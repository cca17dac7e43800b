// The QML item and the TxOpengl module under Xvfb: the module loaded from a .qml file, the item's
// properties and their forwarding to the bound renderer, its binding rules, repaint requests
// reaching the renderer manager, the render delegate, and the release of hardware surfaces as render
// jobs of the item's window. The picture it shows is in targetpicture_test, run on both targets.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <QtAVSeam/rendererseam.h>
#include <QtAVSeam/quickrenderers.h>
#include <QtAV/OpenGLVideo.h>
#include <ostrel/txclock.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakesurface.h"
#include "glpixels.h"
#include "hardwareframe.h"
#include "logcapture.h"
#include "qmlscene.h"
#include "renderermanager.h"
#include "ovktestseam.h"
#include "txvideostatistics.h"
#include "waitfor.h"

#include <QQmlContext>

#include "txvideoitemmanager.h"

namespace {

using ovktest::FakeSurface;
using ovktest::feedItem;
using ovktest::hardwareFrame;
using ovktest::QmlScene;
using ovktest::scenePacket;
using ovktest::scenePattern;
using ovktest::SurfaceJournal;

// Repaints the renderer manager performs, with the thread they ran on.
struct RepaintLog {
  std::mutex mutex;  // guards: targets, offThread
  std::vector<QObject*> targets;
  // Counts the repaints that ran on a thread other than the one their target lives in. A pacing
  // that keeps repaints on the items' thread leaves it at 0.
  int offThread = 0;
};
// Global because the probe is a plain function pointer: recordRepaint gets no user data through
// which it could find a log of its own.
RepaintLog g_repaints;

// Runs on whatever thread performs the repaint, so the log is locked while the test thread may be
// reading it. The target must still be alive here, because its thread() is asked for; afterwards
// the stored pointer is merely compared.
void recordRepaint(QObject* target) {
  std::lock_guard<std::mutex> lock(g_repaints.mutex);
  g_repaints.targets.push_back(target);
  if (QThread::currentThread() != target->thread()) ++g_repaints.offThread;
}

// Installs recordRepaint for the lifetime of the object. Hook and log are both global, so two
// probes alive at once would share one log, and the first to go would unhook the other. The log is
// emptied before the hook is set, so nothing from an earlier test is counted.
class RepaintProbe {
 public:
  RepaintProbe() {
    clear();
    ovk::testseam::setRepaintProbe(&recordRepaint);
  }
  ~RepaintProbe() { ovk::testseam::setRepaintProbe(nullptr); }
  void clear() {
    std::lock_guard<std::mutex> lock(g_repaints.mutex);
    g_repaints.targets.clear();
    g_repaints.offThread = 0;
  }
  // The log keeps one entry per repaint, duplicates included, so this is the number of repaints of
  // that target since the last clear().
  int count(QObject* target) {
    std::lock_guard<std::mutex> lock(g_repaints.mutex);
    int n = 0;
    for (QObject* t : g_repaints.targets) n += t == target;
    return n;
  }
  int offThread() {
    std::lock_guard<std::mutex> lock(g_repaints.mutex);
    return g_repaints.offThread;
  }
};

TEST(QmlOpenglItemModule, QmlFileImportingTheModuleCreatesTheDelegateAndTheBoundItem) {
  // The capture has to exist before the scene, since the constructor and bind lines are written
  // while the QML file is being instantiated.
  ovktest::LogCapture capture(LOG_LEVEL_INFO);
  auto s = std::make_unique<QmlScene>();
  ASSERT_TRUE(s->ok) << s->error.toStdString();
  EXPECT_EQ(s->item->renderer(), s->renderer) << "bound from Component.onCompleted";
  EXPECT_EQ(s->item->uid(), 5);
  EXPECT_EQ(s->item->uidString(), QStringLiteral("5"));
  EXPECT_EQ(s->delegate->target(), nullptr);
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "<OpenglVideoItem> constructor [QmlOpenglItem::QmlOpenglItem "), 1);
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "<OpenglVideoItem> bindHWRender this: "), 1);
  // Going through QObject* makes qobject_cast ask the meta-object system, while the static_cast
  // follows the C++ base classes. Both have to arrive at the same subobject, or a caller holding a
  // bare QObject would not find the item's proxy interface.
  QObject* asObject = s->item;
  EXPECT_EQ(qobject_cast<TxVideoRenderProxyItem*>(asObject), static_cast<TxVideoRenderProxyItem*>(s->item));
  // Tearing the scene down is what writes the destructor line. The raw pointers taken from it,
  // such as asObject, dangle from here on.
  s.reset();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_INFO, "<OpenglVideoItem> destructor [QmlOpenglItem::~QmlOpenglItem "), 1);
}

TEST(QmlOpenglItemModule, ManagerIsUncreatableFromQmlButTheHostsInstanceIsUsable) {
  // This engine is given no import path, so the TxOpengl import has to be satisfied by types
  // registered in the process beforehand.
  ovktest::registerSceneTypes();
  QQmlEngine engine;
  QQmlComponent create(&engine);
  create.setData("import QtQuick 2.15\nimport TxOpengl 1.0\nItem { TxVideoItemManager {} }\n", QUrl());
  // create() hands the root object to the caller, hence the unique_ptr. It returns null if the
  // component has errors, and the reason is then read from errorString().
  std::unique_ptr<QObject> made(create.create());
  EXPECT_EQ(made, nullptr);
  ASSERT_TRUE(create.isError());
  EXPECT_NE(create.errorString().indexOf(QStringLiteral("TxVideoItemManager")), -1) << create.errorString().toStdString();
  EXPECT_NE(create.errorString().indexOf(QStringLiteral("not creatable")), -1) << create.errorString().toStdString();

  // A context property does not pass ownership, so the manager stays with the test. Locals die in
  // reverse order: the QML object whose bindings call the manager goes before the manager, and the
  // engine goes last.
  TxVideoItemManager manager;
  engine.rootContext()->setContextProperty(QStringLiteral("videoManager"), &manager);
  QQmlComponent use(&engine);
  use.setData(
      "import QtQuick 2.15\nimport TxOpengl 1.0\n"
      "QtObject {\n"
      "  property var size: videoManager.getVideoSize(\"5\")\n"
      "  property int shareWidth: videoManager.shareScreenVideoWidth()\n"
      "  property int shareHeight: videoManager.shareScreenVideoHeight()\n"
      "}\n",
      QUrl());
  std::unique_ptr<QObject> user(use.create());
  ASSERT_NE(user, nullptr) << use.errorString().toStdString();
  EXPECT_EQ(user->property("shareWidth").toInt(), 0);
  EXPECT_EQ(user->property("shareHeight").toInt(), 0);
  // No stream was fed, yet the call has to give QML something it can read as an object: a valid
  // variant that converts to a map, not undefined.
  const QVariant size = user->property("size");
  EXPECT_TRUE(size.isValid());
  EXPECT_TRUE(size.canConvert<QVariantMap>()) << size.typeName();
}

TEST(QmlOpenglItemProperties, SettersForwardToTheBoundRendererAndSignalOnlyChanges) {
  // One setter to check. rendererProperty is null where the item keeps the value to itself. The
  // signal is the text made by SIGNAL(), which lets QSignalSpy take it from a table. Each value
  // has to differ from the item's initial one, or the first call would be no change and the
  // expected signal would not come.
  struct Case {
    const char* name;
    const char* rendererProperty;
    const char* signal;
    QVariant value;
    std::function<void(QmlOpenglItem&, const QVariant&)> set;
  };
  const std::vector<Case> cases = {
      {"fillMode", "fillMode", SIGNAL(fillModeChanged()), 1,
       [](QmlOpenglItem& i, const QVariant& v) { i.setFillMode(static_cast<QmlOpenglItem::FillMode>(v.toInt())); }},
      {"videoContentFitRatio", "videoContentFitRatio", SIGNAL(videoContentFitRatioChanged()), 40,
       [](QmlOpenglItem& i, const QVariant& v) { i.setVideoContentFitRatio(v.toInt()); }},
      {"orientation", "orientation", SIGNAL(orientationChanged()), 270,
       [](QmlOpenglItem& i, const QVariant& v) { i.setOrientation(v.toInt()); }},
      {"mirrorVertically", "mirrorVertically", SIGNAL(mirrorVerticallyChanged()), true,
       [](QmlOpenglItem& i, const QVariant& v) { i.setMirrorVertically(v.toBool()); }},
      {"autoClip (not forwarded)", nullptr, SIGNAL(autoClipChanged()), false,
       [](QmlOpenglItem& i, const QVariant& v) { i.setAutoClip(v.toBool()); }},
      {"uidString (not forwarded)", nullptr, SIGNAL(uidChanged()), QStringLiteral("77"),
       [](QmlOpenglItem& i, const QVariant& v) { i.setUidString(v.toString()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool bound : {false, true}) {
      SCOPED_TRACE(bound ? "bound" : "unbound");
      // Declared before the item so that it outlives it: a bound item withdraws its callback from
      // the renderer when it is destroyed.
      QtAV::QuickVideoRenderer renderer;
      QmlOpenglItem item;
      if (bound) item.bindHWRenderer(&renderer);
      // Remembered so that the unbound round can show that the renderer was left alone.
      const QVariant before = c.rendererProperty ? renderer.property(c.rendererProperty) : QVariant();
      QSignalSpy spy(&item, c.signal);
      c.set(item, c.value);
      // The same value a second time has to be silent, which is why the spy expects one signal
      // after two calls.
      c.set(item, c.value);
      EXPECT_EQ(spy.count(), 1);
      // Derives the property to read back from the case's name. A name starting with 'u' means
      // uidString, whose signal is uidChanged; otherwise the text up to the first space is taken,
      // so "autoClip (not forwarded)" reads autoClip. A new case whose property starts with 'u'
      // would need this line changed.
      EXPECT_EQ(item.property(c.name[0] == 'u' ? "uidString" : QByteArray(c.name).split(' ').front().constData()),
                c.value);
      if (c.rendererProperty) {
        EXPECT_EQ(renderer.property(c.rendererProperty), bound ? c.value : before);
      }
    }
  }
  // Text that is no number binds uid 0; empty text is ignored.
  QmlOpenglItem item;
  item.setUidString(QStringLiteral("12"));
  // The spy starts after uid 12 is set. The empty text then emits nothing and "abc" takes the uid
  // from 12 to 0, which makes the single signal expected below.
  QSignalSpy uid(&item, &QmlOpenglItem::uidChanged);
  item.setUidString(QString());
  EXPECT_EQ(item.uid(), 12);
  item.setUidString(QStringLiteral("abc"));
  EXPECT_EQ(item.uid(), 0);
  EXPECT_EQ(uid.count(), 1);
}

TEST(QmlOpenglItemBinding, RulesOfBindHWRenderer) {
  ovktest::LogCapture capture(LOG_LEVEL_INFO);
  QtAV::QuickVideoRenderer first, second;
  QmlOpenglItem item;
  item.bindHWRenderer(nullptr);
  EXPECT_EQ(capture.countPrefix(-1, "<OpenglVideoItem> bindHWRender"), 0) << "null: nothing at all";

  // Unbound: packets are dropped silently.
  feedItem(item, scenePacket(scenePattern(64, 48)));
  EXPECT_EQ(first.videoFrameSize(), QSize());

  item.bindHWRenderer(&first);
  EXPECT_NE(QtAV::qtavtest_updateCallback(first), nullptr) << "the item is the renderer's callback";
  // The same kind of packet that was dropped before the bind now arrives, and the renderer takes
  // on its size.
  feedItem(item, scenePacket(scenePattern(64, 48)));
  EXPECT_EQ(first.videoFrameSize(), QSize(64, 48));
  EXPECT_TRUE(item.hasVideoFrame());

  QObject plain;
  // Emptied so that the count below covers just the following call. That call is given an object
  // that is no renderer, and the line it logs names the renderer still bound, not the object
  // passed in.
  capture.clear();
  item.bindHWRenderer(&plain);
  char line[160];
  // The pointer is cast to QObject* before void*, because %p prints the bare address and a base
  // class may lie at another address than the full object. The text has to match what the item
  // prints for its QObject pointer.
  std::snprintf(line, sizeof line, "<OpenglVideoItem> bindHWRender this: %p, hw_renderer: %p", static_cast<void*>(&item),
                static_cast<void*>(static_cast<QObject*>(&first)));
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1) << capture.dump();
  EXPECT_EQ(item.renderer(), &first) << "a plain object keeps the binding";

  // Rebinding withdraws the item from the renderer it leaves.
  item.bindHWRenderer(&second);
  // Checked before the next frame is fed: were the callback left behind, the old renderer would go
  // on calling an item that no longer draws through it.
  EXPECT_EQ(QtAV::qtavtest_updateCallback(first), nullptr);
  EXPECT_NE(QtAV::qtavtest_updateCallback(second), nullptr);
  feedItem(item, scenePacket(scenePattern(32, 16)));
  EXPECT_EQ(second.videoFrameSize(), QSize(32, 16));
  // Still the size of the frame it got while bound, so the 32x16 frame went to the second renderer
  // alone.
  EXPECT_EQ(first.videoFrameSize(), QSize(64, 48));

  // predestroy unbinds: frames are dropped until the next bind; clearScreen then has nothing to clear.
  item.predestroy();
  EXPECT_EQ(item.renderer(), nullptr);
  EXPECT_EQ(QtAV::qtavtest_updateCallback(second), nullptr);
  feedItem(item, scenePacket(scenePattern(16, 16)));
  EXPECT_EQ(second.videoFrameSize(), QSize(32, 16));
  // The item still counts as having a video frame after predestroy, and clearScreen without a
  // renderer does not change that. Once bound again, the same call turns the flag to false and
  // emits the one signal counted at the end.
  QSignalSpy has(&item, &QmlOpenglItem::hasVideoFrameChanged);
  item.clearScreen();
  EXPECT_EQ(has.count(), 0);
  item.bindHWRenderer(&second);
  item.clearScreen();
  EXPECT_FALSE(item.hasVideoFrame());
  EXPECT_EQ(has.count(), 1);
}

// Frames that reach an item with no renderer bound are dropped, and one warning (rate-limited, for
// all items) names the uid and the call the host forgot.
TEST(QmlOpenglItemBinding, FramesWithoutABoundRendererGiveOneWarningNamingTheCall) {
  // Three frames reach two unbound items of the same uid. One warning for the three shows that the
  // limit is shared between items and not kept per item.
  ovktest::LogCapture capture(LOG_LEVEL_WARN);
  QmlOpenglItem unbound;
  feedItem(unbound, scenePacket(scenePattern(32, 32)));
  feedItem(unbound, scenePacket(scenePattern(32, 32)));
  QmlOpenglItem other;
  feedItem(other, scenePacket(scenePattern(32, 32)));
  // Compared as a prefix that stops right before the item's address, so it does not matter which
  // of the items triggered the warning.
  const std::string warning = "<OpenglVideoItem> frames of uid " + std::to_string(ovktest::kSceneUid) +
                              " arrive, but no renderer is bound: call bindHWRenderer(renderer) - this: ";
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_WARN, warning), 1) << capture.dump();
}

// The renderer lives on after the item. A callback left in it would be a pointer to a destroyed
// object, used at the renderer's next update.
TEST(QmlOpenglItemBinding, DestroyedItemLeavesTheRendererWithoutItsCallback) {
  QtAV::QuickVideoRenderer renderer;
  auto item = std::make_unique<QmlOpenglItem>();
  item->bindHWRenderer(&renderer);
  ASSERT_NE(QtAV::qtavtest_updateCallback(renderer), nullptr);
  item.reset();
  EXPECT_EQ(QtAV::qtavtest_updateCallback(renderer), nullptr);
}

// QML sets an item's properties before its Component.onCompleted binds the renderer: what was set
// holds from the first frame on, whichever comes first.
TEST(QmlOpenglItemBinding, PropertiesSetBeforeTheBindHoldFromTheFirstFrame) {
  ovktest::registerSceneTypes();
  for (const bool bindFirst : {false, true}) {
    SCOPED_TRACE(bindFirst ? "bound, then set" : "set, then bound");
    // Written as QML property bindings separated by semicolons. For the round that binds first, a
    // copy is rewritten into script statements: "fillMode: QmlOpenglItem.Stretch; autoClip: false"
    // becomes "fillMode = QmlOpenglItem.Stretch" and "autoClip = false" on lines of their own.
    // Text added here has to survive both replacements, so keep to the "name: value" form with one
    // space after the colon.
    const QByteArray settings = "fillMode: QmlOpenglItem.Stretch; autoClip: false; videoContentFitRatio: 40\n";
    const QByteArray qml = QByteArray(R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import QtAV 1.5
import TxOpengl 1.0
Window {
    width: 128; height: 128; visible: true
    VideoOutput2 { id: renderer; objectName: "renderer"; anchors.fill: parent }
    QmlOpenglItem {
        objectName: "item"; anchors.fill: parent; uidString: "5"
)") + (bindFirst ? "Component.onCompleted: { bindHWRenderer(renderer); " + QByteArray(settings).replace(";", "\n").replace(": ", " = ") + " }\n"
                 : settings + "Component.onCompleted: bindHWRenderer(renderer)\n") +
                             "    }\n}\n";
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    auto* renderer = window->findChild<QtAV::QuickVideoRenderer*>("renderer");
    auto* item = window->findChild<QmlOpenglItem*>("item");
    ASSERT_TRUE(renderer && item);
    ASSERT_EQ(item->fillMode(), QmlOpenglItem::Stretch);
    // The renderer reports the item's Stretch as 0. The value has to be there already, before the
    // window is exposed and a frame is fed.
    EXPECT_EQ(renderer->fillMode(), 0);
    EXPECT_EQ(renderer->videoContentFitRatio(), 40);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // The first frame, twice as wide as the tile: stretched, it covers the top rows too.
    feedItem(*item, scenePacket(scenePattern(128, 64)));
    // A 128x64 frame fitted into the 128x128 window without stretching would fill 64 rows and
    // leave 32 free above it. Row 4 lies in that strip, so it shows the stream's colour just when
    // the stretch was in force for this frame.
    EXPECT_TRUE(ovktest::waitUntil([&] {
      return ovktest::pixelNear(window->grabWindow(), 64, 4, ostrel::testPatternColor(ovktest::kSceneUid));
    })) << "the first frame is not stretched";
    // Unbinds while the renderer is certainly alive. Both are children of the window, and the test
    // need not depend on which of them the window destroys first.
    item->predestroy();
  }
}

// Where the warp leaves the picture it paints grey, and in a scene a renderer of half opacity paints
// that grey at half opacity too, over what lies behind it (the window's magenta here).
TEST(QmlOpenglItemFrames, TheWarpsGreyTakesTheRenderersOpacity) {
  QmlScene s;
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  s.item->setFillMode(QmlOpenglItem::Stretch);
  s.renderer->setOpacity(0.5);
  const float shiftX[9] = {1, 0, 0, 0, 1, 0, 0.5f, 0, 1};  // column-major: x' = x + 0.5
  auto context = std::make_shared<PmrVideoFrameContext>();
  VideoTransformData td;
  td.hasPerspective = 1;
  std::copy(shiftX, shiftX + 9, td.perspective);
  context->setTransform(&td);
  feedItem(*s.item, scenePacket(scenePattern(128, 128), context));
  // 0.15 grey at alpha 0.5 over magenta: 0.075 + 0.5 * (1, 0, 1).
  const ostrel::Rgb blended{147, 19, 147};
  // In bytes the blend is 0.575 * 255 = 147 for red and blue and 0.075 * 255 = 19 for green. Grey
  // painted at full opacity would give about 38 in the three channels, far from this, so the pixel
  // tells the two cases apart.
  EXPECT_TRUE(ovktest::waitUntil([&] { return ovktest::pixelNear(s.grab(), 100, 64, blended); }))
      << "the grey ignores the opacity";
  s.item->predestroy();
}

TEST(QmlOpenglItemFrames, RotationMirroringAndFitRatioReachTheRenderer) {
  QtAV::QuickVideoRenderer renderer;
  QmlOpenglItem item;
  item.bindHWRenderer(&renderer);
  // Set before the spies exist, so the one ratio signal counted later is the step from 80 to 100
  // made by the frame.
  item.setVideoContentFitRatio(80);
  QSignalSpy orientation(&item, &QmlOpenglItem::orientationChanged);
  QSignalSpy mirror(&item, &QmlOpenglItem::mirrorVerticallyChanged);
  QSignalSpy ratio(&item, &QmlOpenglItem::videoContentFitRatioChanged);
  // Device code 24 turns the picture to rotation 90; the mirror flag mirrors it.
  auto context = [] { return std::make_shared<PmrVideoFrameContext>(0, 24, PmrVideoFrameContext::kFlagMirror); };
  // Kept in a variable because feeding writes the derived rotation and mirroring into the packet
  // itself, where they are read back below.
  auto packet = scenePacket(scenePattern(64, 64), context());
  feedItem(item, packet);
  EXPECT_EQ(packet->rotation, 90);
  EXPECT_TRUE(packet->mirrored);
  EXPECT_EQ(item.orientation(), 90);
  EXPECT_TRUE(item.mirrorVertically());
  EXPECT_EQ(renderer.property("orientation").toInt(), 90);
  EXPECT_TRUE(renderer.property("mirrorVertically").toBool());
  EXPECT_EQ(item.videoContentFitRatio(), 100) << "auto clip";
  EXPECT_EQ(renderer.property("videoContentFitRatio").toInt(), 100);
  // A second frame with the same rotation and mirroring changes nothing, so the three spies stay
  // at one signal. Without that, QML bindings would be re-evaluated at the frame rate.
  feedItem(item, scenePacket(scenePattern(64, 64), context()));
  EXPECT_EQ(orientation.count(), 1);
  EXPECT_EQ(mirror.count(), 1);
  EXPECT_EQ(ratio.count(), 1);

  // Without auto clip the ratio stays.
  item.setAutoClip(false);
  // With auto clip off, a frame with the same context as before leaves the 60 alone, where it
  // turned the 80 into 100.
  item.setVideoContentFitRatio(60);
  feedItem(item, scenePacket(scenePattern(64, 64), context()));
  EXPECT_EQ(item.videoContentFitRatio(), 60);
}

TEST(QmlOpenglItemRepaint, RendererRequestsArePacedByTheRendererManagerOnTheItemsThread) {
  RepaintProbe probe;
  QmlScene s;
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  // Creating and showing the scene can ask for repaints too; they are dropped here so that the
  // count belongs to the frame fed next.
  probe.clear();
  feedItem(*s.item, scenePacket(scenePattern(64, 64)));
  EXPECT_GE(probe.count(s.renderer), 1);

  // From the dispatch thread the request is forwarded to the renderer's own thread.
  probe.clear();
  // Calls the proxy interface straight from a foreign thread, as a dispatcher thread would. The
  // capture by reference is fine because the thread is joined before the scene goes out of scope.
  std::thread dispatch([&] {
    TxVideoRenderProxyItem& target = *s.item;
    target.preProcessVideoFrame(scenePacket(scenePattern(64, 64)));
  });
  dispatch.join();
  // After the join the request has been made but need not have been carried out: it is forwarded
  // to the renderer's thread, which is the one running this test, so the repaint has to be waited
  // for. offThread staying 0 then shows that the repaint did not run on the dispatch thread.
  EXPECT_TRUE(ovktest::waitUntil([&] { return probe.count(s.renderer) >= 1; }));
  EXPECT_EQ(probe.offThread(), 0);
}

TEST(QmlOpenglItemDelegate, TargetInstallsTheCallbackAndReplacingItClearsTheOldOne) {
  RepaintProbe probe;
  QmlScene s;
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  // Debug level, because the line about the cast to a renderer is logged at that level and checked
  // below.
  ovktest::LogCapture capture(LOG_LEVEL_DEBUG);
  QSignalSpy changed(s.delegate, &TxQuickVideoRenderDelegate::targetChanged);
  char line[200];

  s.delegate->setTarget(s.other);
  std::snprintf(line, sizeof line, "<VideoRender> set render target, delegate:%p, oldTarget:%p, newTarget:%p",
                static_cast<void*>(s.delegate), nullptr, static_cast<void*>(static_cast<QObject*>(s.other)));
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1) << capture.dump();
  EXPECT_EQ(capture.count(LOG_LEVEL_DEBUG, "<VideoRender> cast to renderer. name:(not registered)"), 1)
      << "the QML renderers are not registered: their name is null";
  EXPECT_EQ(changed.count(), 1);
  ASSERT_NE(QtAV::qtavtest_updateCallback(*s.other), nullptr);
  probe.clear();
  s.other->setProperty("fillMode", 0);  // a geometry change asks for a repaint
  EXPECT_EQ(probe.count(s.other), 1);

  capture.clear();
  s.delegate->setTarget(s.other);
  // Setting the target it already has is no change: nothing is logged and targetChanged stays at
  // one.
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(changed.count(), 1);

  // Parked requests of the old target go with it.
  RendererManager& rm = RendererManager::Instance();
  // The renderer manager is a singleton shared with the other tests, so the setting is saved here
  // and put back below. Only EXPECTs stand in between; an ASSERT that fails there would return
  // early and leave the delay switched on.
  const bool delay = rm.IsDelayUpdate();
  rm.SetDelayUpdate(true);
  s.other->setProperty("fillMode", 1);
  s.other->setProperty("fillMode", 2);
  QObject plain;
  // Cleared after the two changes, so a repaint carried out at once does not count. What is left
  // to catch is a parked one flushed after the target has been replaced.
  probe.clear();
  s.delegate->setTarget(&plain);
  EXPECT_EQ(QtAV::qtavtest_updateCallback(*s.other), nullptr);
  std::snprintf(line, sizeof line, "<VideoRender> set render target, delegate:%p, oldTarget:%p, newTarget:%p",
                static_cast<void*>(s.delegate), static_cast<void*>(static_cast<QObject*>(s.other)),
                static_cast<void*>(&plain));
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1) << capture.dump();
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_DEBUG, "<VideoRender> cast to renderer."), 0)
      << "a plain object is no renderer";
  EXPECT_EQ(changed.count(), 2);
  // Waits about three pacing intervals, for example 3000 / 24 = 125 ms at 24 fps. The fixed 200 ms
  // covers a rate of 0, which would otherwise be divided by.
  QTest::qWait(rm.GetFps() > 0 ? 3000 / rm.GetFps() : 200);  // the pacing's flush timer would have fired
  EXPECT_EQ(probe.count(s.other), 0);
  rm.SetDelayUpdate(delay);

  // A delegate that goes away leaves no callback behind.
  auto d = std::make_unique<TxQuickVideoRenderDelegate>();
  // This delegate is made in C++ so that the test can destroy it on its own, with the renderer
  // still alive to be looked at.
  d->setTarget(s.other);
  ASSERT_NE(QtAV::qtavtest_updateCallback(*s.other), nullptr);
  d.reset();
  EXPECT_EQ(QtAV::qtavtest_updateCallback(*s.other), nullptr);
}

// A renderer another item bound after the delegate keeps that item's callback when the delegate
// lets go of it, by a new target or by going away.
TEST(QmlOpenglItemDelegate, LettingGoLeavesACallbackThatIsNoLongerItsOwn) {
  // The two ways a delegate lets go of its renderer. They take the unique_ptr by reference, since
  // the second one destroys the delegate itself.
  const std::function<void(std::unique_ptr<TxQuickVideoRenderDelegate>&)> letGo[] = {
      [](std::unique_ptr<TxQuickVideoRenderDelegate>& d) { d->setTarget(nullptr); },
      [](std::unique_ptr<TxQuickVideoRenderDelegate>& d) { d.reset(); },
  };
  for (const auto& release : letGo) {
    QtAV::QuickVideoRenderer renderer;
    auto delegate = std::make_unique<TxQuickVideoRenderDelegate>();
    delegate->setTarget(&renderer);
    QmlOpenglItem item;
    // A renderer holds one callback, so this bind replaces the one the delegate installed. The
    // delegate still has the renderer as its target and must compare before it clears.
    item.bindHWRenderer(&renderer);
    QtAV::VideoRendererUpdate* itemCallback = QtAV::qtavtest_updateCallback(renderer);
    ASSERT_NE(itemCallback, nullptr);
    release(delegate);
    // The pointer is compared, not merely tested for null: the item's own callback has to survive.
    // If the delegate cleared it, the item would stay bound but its renderer could no longer ask
    // for repaints.
    EXPECT_EQ(QtAV::qtavtest_updateCallback(renderer), itemCallback);
    item.predestroy();
  }
}

TEST(QmlOpenglItemDelegate, TargetDeletedWhileSetIsNotTouchedLater) {
  TxQuickVideoRenderDelegate d;
  auto r = std::make_unique<QtAV::QuickVideoRenderer>();
  d.setTarget(r.get());
  // Deletes the target behind the delegate's back. target() has to read null afterwards, and the
  // setTarget below has no old renderer left to take a callback from.
  r.reset();
  EXPECT_EQ(d.target(), nullptr);
  // Declared after the delegate and therefore destroyed before it, so the end of the test goes
  // through the same situation once more.
  QtAV::QuickVideoRenderer next;
  d.setTarget(&next);
  EXPECT_NE(QtAV::qtavtest_updateCallback(next), nullptr);
}

TEST(QmlOpenglItemFigures, GateDropsAndDrawnFramesAreCountedPerUid) {
  // The figures are kept per uid for the whole process, so what earlier tests counted has to go
  // first.
  TxVideoStatistics::reset();
  QmlScene s;
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  // Feeds under the same uid as the scene's item, so its drops and that item's drawn frames end up
  // in one set of figures.
  QmlOpenglItem unbound;
  feedItem(unbound, scenePacket(scenePattern(32, 32)));
  QObject plain;
  unbound.bindHWRenderer(&plain);  // no renderer: still unbound
  feedItem(unbound, scenePacket(scenePattern(32, 32)));
  EXPECT_EQ(TxVideoStatistics::forUid(ovktest::kSceneUid).droppedByGate, 2u);
  EXPECT_EQ(TxVideoStatistics::forUid(ovktest::kSceneUid).drawn, 0u);

  // Frames the window prepared since a point in time.
  int frames = 0;
  // afterAnimating is emitted on the GUI thread, where the test also reads the counter, so a plain
  // int is enough.
  QObject::connect(s.window.get(), &QQuickWindow::afterAnimating, s.window.get(), [&frames] { ++frames; });
  // Waits until the window has prepared n more frames. update() is repeated at each poll because
  // an idle window renders nothing by itself and the counter would stand still.
  auto nextFrames = [&](int n) {
    const int target = frames + n;
    return ovktest::waitUntil([&] {
      s.window->update();
      return frames >= target;
    });
  };
  const int64_t before = ostrel::wallMs();
  // Both frames are fed without returning to the event loop in between, so the first is
  // overwritten before the renderer can draw it. It counts neither as drawn nor as dropped by the
  // gate: the figures end at 1 and 2.
  feedItem(*s.item, scenePacket(scenePattern(32, 32)));
  feedItem(*s.item, scenePacket(scenePattern(32, 32)));  // replaces the first before any draw
  ASSERT_TRUE(ovktest::waitUntil([] { return TxVideoStatistics::forUid(ovktest::kSceneUid).drawn > 0; }));
  TxVideoTargetUidStats figures = TxVideoStatistics::forUid(ovktest::kSceneUid);
  EXPECT_EQ(figures.drawn, 1u);
  EXPECT_GE(figures.lastDrawnMs, before);
  // The window redraws twice with the same video frame. Counting draws instead of new frames would
  // raise the figure here.
  ASSERT_TRUE(nextFrames(2));
  EXPECT_EQ(TxVideoStatistics::forUid(ovktest::kSceneUid).drawn, 1u) << "a redraw is no new frame";
  feedItem(*s.item, scenePacket(nullptr));  // no frame: neither dropped by a gate nor drawn
  ASSERT_TRUE(nextFrames(2));
  figures = TxVideoStatistics::forUid(ovktest::kSceneUid);
  EXPECT_EQ(figures.drawn, 1u);
  EXPECT_EQ(figures.droppedByGate, 2u);
}

// With the repaints paced below the frame rate and the window redrawing all the time for another
// item, a frame counts as drawn once, when the renderer first draws it, not at every window frame.
TEST(QmlOpenglItemFigures, AFrameIsCountedDrawnOnceWhenFirstShown) {
  RendererManager& pacing = RendererManager::Instance();
  // At 10 fps repaints are about 100 ms apart, while the timers below deliver a frame every 5 ms
  // and ask for a window redraw every 2 ms. Many frames are thus replaced undrawn, and many
  // redraws show an old one.
  ASSERT_TRUE(pacing.SetFps(10));
  pacing.SetDelayUpdate(true);
  QmlScene s;
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  QtAV::OpenGLVideo* glv = s.renderer->opengl();
  ASSERT_TRUE(glv);
  TxVideoStatistics::reset();
  // The renderer's own count keeps running, so it is read relative to this baseline, while the
  // statistics start from zero.
  const quint64 drawnBefore = glv->drawnFrameCount();
  int delivered = 0;
  QTimer animate, deliver;
  QObject::connect(&animate, &QTimer::timeout, [&] { s.window->update(); });
  QObject::connect(&deliver, &QTimer::timeout, [&] {
    feedItem(*s.item, scenePacket(scenePattern(32, 32)));
    ++delivered;
  });
  animate.start(2);
  deliver.start(5);
  ASSERT_TRUE(ovktest::waitUntil([&] { return glv->drawnFrameCount() >= drawnBefore + 5; }, 10000));
  deliver.stop();
  // The last frames shown are counted once their window frame is done.
  const auto figure = [] { return TxVideoStatistics::forUid(ovktest::kSceneUid).drawn; };
  // Asks for equality: a higher figure would mean redraws or undrawn frames are counted, a lower
  // one that drawn frames are missed. Deliveries have stopped, but the animation goes on so that
  // window frames still complete and the last count arrives.
  EXPECT_TRUE(ovktest::waitUntil([&] { return figure() == glv->drawnFrameCount() - drawnBefore; }, 2000))
      << figure() << " counted drawn, " << glv->drawnFrameCount() - drawnBefore << " drawn, " << delivered
      << " delivered";
  animate.stop();
  s.item->predestroy();
  // Puts the shared pacing back to no delay and 24 fps for the tests that run afterwards in the
  // same process.
  pacing.SetDelayUpdate(false);
  pacing.SetFps(24);
}

class QmlOpenglItemReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    s = std::make_unique<QmlScene>();
    ASSERT_TRUE(s->ok) << s->error.toStdString();
    // A renderer outside any window: it never draws (and so never maps the fake surfaces).
    item = new QmlOpenglItem(s->window->contentItem());
    item->setSize(QSizeF(40, 30));
    item->bindHWRenderer(&offscreen);
  }
  void TearDown() override { s.reset(); }
  // Waits for a journal entry that a render job produces. The window is asked for a new frame at
  // each poll, because the jobs run with the window's rendering and would otherwise stay queued in
  // an idle scene.
  bool rendered(const std::string& event) {
    return ovktest::waitUntil([&] {
      s->window->update();
      return journal.count(event) > 0;
    });
  }
  // Declared first so that it is destroyed last: fake surfaces write to it when they are closed or
  // die, and frames held by the offscreen renderer can keep one alive until that renderer goes.
  // The renderer in turn outlives the scene, whose item is bound to it.
  SurfaceJournal journal;
  QtAV::QuickVideoRenderer offscreen;
  std::unique_ptr<QmlScene> s;
  // Owned by the window's content item and deleted along with the scene. A test that deletes it by
  // hand has to set this to null.
  QmlOpenglItem* item = nullptr;
};

TEST_F(QmlOpenglItemReleases, RetiredSurfacesAreReleasedOnTheRenderThreadWithTheClosingMarkOnlyAtTeardown) {
  auto a = std::make_shared<FakeSurface>("a", true, &journal);
  auto b = std::make_shared<FakeSurface>("b", true, &journal);
  feedItem(*item, scenePacket(hardwareFrame(a)));
  // The same surface once more, as when a decoder's surface is reused. It is the change to b in
  // the next frame that retires a.
  feedItem(*item, scenePacket(hardwareFrame(a)));
  feedItem(*item, scenePacket(hardwareFrame(b)));
  // Drops the test's own reference. Together with the empty frame given to the renderer, this
  // leaves the item's release as what keeps a alive, so its death shows that the release has run.
  a.reset();
  offscreen.receive(QtAV::VideoFrame());  // the renderer lets go of its frames' references
  ASSERT_TRUE(rendered("die:a"));
  EXPECT_EQ(journal.count("close:a:gl") + journal.count("close:a:nogl"), 0) << "retired, not closed";

  b.reset();
  // The item still holds b as its last surface. predestroy hands it over as a closing release,
  // which the journal records as "close", unlike the retirement of a.
  item->predestroy();
  ASSERT_TRUE(rendered("close:b:gl")) << "the closing release runs with the scene graph's context current";
  // Exactly one, so b is not closed a second time by a later window frame.
  EXPECT_EQ(journal.count("close:b:gl"), 1);
  EXPECT_EQ(item->getLastVideoSurfaceInterop(), nullptr);
}

TEST_F(QmlOpenglItemReleases, SceneGraphInvalidationClearsTheRendererAndReleasesTheLastSurface) {
  ovktest::LogCapture capture(LOG_LEVEL_INFO);
  auto c = std::make_shared<FakeSurface>("c", true, &journal);
  feedItem(*item, scenePacket(hardwareFrame(c)));
  c.reset();
  ASSERT_EQ(offscreen.videoFrameSize(), QSize(64, 64));
  // Taken before the invalidation, which empties the item's last surface. The address is needed
  // just as text for the log line.
  const void* last = item->getLastVideoSurfaceInterop().get();
  // Emits the signal by name instead of tearing the scene graph down. The item reacts as it would
  // to a real invalidation, while the window keeps rendering, so the closing release can still run
  // with a context.
  ASSERT_TRUE(QMetaObject::invokeMethod(s->window.get(), "sceneGraphInvalidated"));
  EXPECT_EQ(capture.count(LOG_LEVEL_ERROR, "<OpenglVideoItem> CLEANUP draw invalid frame - width: 40, height: 30"), 1)
      << capture.dump();
  char line[200];
  std::snprintf(line, sizeof line, "<OpenglVideoItem> opengl item address : %p, hw renderer: %p, last_hw_op; %p",
                static_cast<void*>(item), static_cast<void*>(static_cast<QObject*>(&offscreen)), last);
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, line), 1) << capture.dump();
  EXPECT_EQ(offscreen.videoFrameSize(), QSize(0, 0)) << "an empty frame";
  EXPECT_EQ(item->getLastVideoSurfaceInterop(), nullptr);
  EXPECT_TRUE(rendered("close:c:gl"));
}

// The item's lines: constructor and destructor with the class's instance count, the uid it binds,
// and predestroy with the surface it lets go.
TEST(QmlOpenglItemLines, LifeBindingAndPredestroyAreLoggedWithTheirObjects) {
  ovktest::LogCapture capture(LOG_LEVEL_INFO);
  const auto address = [](const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return std::string(text);
  };
  // Counts info lines by their two ends, because the text between them is not fixed here.
  // rfind(prefix, 0) == 0 means "starts with", and the size check must come before the
  // subtraction, which would wrap around for a line shorter than the suffix.
  const auto withSuffix = [&](const std::string& prefix, const std::string& suffix) {
    int n = 0;
    for (const ovktest::LogLine& l : capture.lines()) {
      n += l.level == LOG_LEVEL_INFO && l.text.rfind(prefix, 0) == 0 && l.text.size() >= suffix.size() &&
           l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
  };
  // Finds the constructor line of this very item by its address and reads the number after "ref
  // count: ". Returns -1 if there is no such line, which the ASSERT below turns into a failure.
  const auto countIn = [&](const void* item) {
    const std::string key = "this: " + address(item) + ", ref count: ";
    for (const ovktest::LogLine& l : capture.lines()) {
      const size_t at = l.text.find(key);
      if (l.text.rfind("<OpenglVideoItem> constructor [QmlOpenglItem::QmlOpenglItem ", 0) == 0 && at != std::string::npos)
        return std::atoi(l.text.c_str() + at + key.size());
    }
    return -1;
  };
  QtAV::QuickVideoRenderer renderer;
  auto first = std::make_unique<QmlOpenglItem>();
  auto second = std::make_unique<QmlOpenglItem>();
  // Used as the base instead of a fixed 1, as the count covers the instances of the class and
  // others may be alive. If the first item logs 1, the second has to log 2, and its destructor 1
  // again.
  const int count = countIn(first.get());
  ASSERT_GE(count, 1) << capture.dump();
  EXPECT_EQ(withSuffix("<OpenglVideoItem> constructor [QmlOpenglItem::QmlOpenglItem ",
                       "]  this: " + address(second.get()) + ", ref count: " + std::to_string(count + 1)),
            1);

  second->setUidString("7");
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, "<OpenglVideoItem> bindUid this: " + address(second.get()) + ", uid: 7"), 1);
  second->bindHWRenderer(&renderer);
  auto surface = std::make_shared<FakeSurface>("s", false);  // the renderer keeps it past this test's locals
  feedItem(*second, scenePacket(hardwareFrame(surface)));
  second->predestroy();
  EXPECT_EQ(capture.count(LOG_LEVEL_INFO, "<OpenglVideoItem> predestroy opengl item address : " + address(second.get()) +
                                              ", hw renderer: " + address(static_cast<QObject*>(&renderer)) +
                                              ", last_hw_op; " + address(surface.get())),
            1)
      << capture.dump();
  // The destructor's line can be checked only after the object is gone, so its address is kept.
  // From then on it is formatted as text and not dereferenced.
  const void* secondAddress = second.get();
  second.reset();
  EXPECT_EQ(withSuffix("<OpenglVideoItem> destructor [QmlOpenglItem::~QmlOpenglItem ",
                       "] this: " + address(secondAddress) + ", uid: 7, ref count: " + std::to_string(count)),
            1);
}

TEST_F(QmlOpenglItemReleases, ReleaseDueWithoutAWindowWaitsForTheNextWindow) {
  auto d = std::make_shared<FakeSurface>("d", true, &journal);
  auto e = std::make_shared<FakeSurface>("e", true, &journal);
  // Without a parent item the item belongs to no window, so there is no render thread to give its
  // releases to. It keeps its QObject parent and is still owned.
  item->setParentItem(nullptr);
  feedItem(*item, scenePacket(hardwareFrame(d)));
  feedItem(*item, scenePacket(hardwareFrame(e)));  // retires d
  item->predestroy();                                // e, closing
  d.reset();
  e.reset();
  EXPECT_EQ(item->parkedReleaseCount(), 2u);
  // The test and the renderer have both let go of d by now, so the parked release is what keeps it
  // alive.
  EXPECT_EQ(journal.count("die:d"), 0);
  item->setParentItem(s->window->contentItem());
  // The handover happens within setParentItem itself, so nothing is parked any more even before
  // the window renders its next frame.
  EXPECT_EQ(item->parkedReleaseCount(), 0u);
  EXPECT_TRUE(rendered("close:e:gl"));
  EXPECT_TRUE(rendered("die:d"));

  // An item that never gets a window again drops them when it goes, rather than leaking them.
  ovktest::LogCapture capture(LOG_LEVEL_WARN);
  auto f = std::make_shared<FakeSurface>("f", true, &journal);
  // predestroy unbound the renderer above. Without a new bind the next frame would be dropped and
  // f would never become the item's surface.
  item->bindHWRenderer(&offscreen);
  item->setParentItem(nullptr);
  feedItem(*item, scenePacket(hardwareFrame(f)));
  item->predestroy();
  f.reset();
  delete item;
  item = nullptr;
  // The renderer still holds f's frame after the item is gone. Replacing it by an empty one gives
  // up the last reference, so the death of f can be counted.
  offscreen.receive(QtAV::VideoFrame());
  // The closing release still takes place, but without a GL context, since there is no window to
  // provide one. This is the "nogl" form that the releases run through a window avoid.
  EXPECT_EQ(journal.count("close:f:nogl"), 1);
  EXPECT_EQ(journal.count("die:f"), 1);
  EXPECT_EQ(capture.countPrefix(LOG_LEVEL_WARN, "<OpenglVideoItem> destroyed without a window, dropping 1 "), 1);
}

}  // namespace
