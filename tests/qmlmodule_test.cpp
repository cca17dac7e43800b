// The QML modules "TxOpengl" and "QtAV" as plugins on an import path: loaded by qmlscene, by a
// host that never calls the C++ registration and feeds a stream through its dispatcher, and by one
// that calls it and also has the import path.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <memory>

#include "qmlopenglitem.h"
#include "txquickvideorenderdelegate.h"
#include "txvideoframedispatcher.h"
#include "txvideoitemmanager.h"

namespace {

const QString kScene = QStringLiteral(OVK_TEST_QML_DIR "/module_tile.qml");

TEST(QmlModule, QmlsceneLoadsASceneThatImportsTheModules) {
  // The system's qmlscene cannot load plugins built with a sanitizer runtime it does not carry.
  if (OVK_TEST_SANITIZED) GTEST_SKIP() << "sanitizer build";
  QProcess qmlscene;
  qmlscene.setProcessChannelMode(QProcess::MergedChannels);
  qmlscene.start(QStringLiteral(OVK_QMLSCENE), {"-I", OVK_QML_IMPORT_DIR, "-I", OVK_QTAV_QML_IMPORT_DIR, "--quit", kScene});
  ASSERT_TRUE(qmlscene.waitForFinished(60000));
  const QString out = QString::fromLocal8Bit(qmlscene.readAll());
  EXPECT_EQ(qmlscene.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(qmlscene.exitCode(), 0) << out.toStdString();
  EXPECT_FALSE(out.contains("is not installed")) << out.toStdString();
  EXPECT_FALSE(out.contains("is not a type")) << out.toStdString();
}

// Shows a stream of uid 7 through the scene of the installed modules; `registerFirst` makes the
// host's own registration call before QML imports the modules.
void showStreamThroughTheModules(bool registerFirst) {
  if (registerFirst) TxOpenglUtils::registerQmlType();
  auto dispatcher = std::make_shared<TxVideoFrameDispatcher>();
  auto manager = std::make_unique<TxVideoItemManager>();
  manager->setVideoFrameDispatcher(dispatcher);
  dispatcher->setInterval(33);
  dispatcher->start();
  {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral(OVK_QML_IMPORT_DIR));
    engine.addImportPath(QStringLiteral(OVK_QTAV_QML_IMPORT_DIR));
    engine.rootContext()->setContextProperty("videoItemManager", manager.get());
    QQmlComponent component(&engine, QUrl::fromLocalFile(kScene));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(window->findChild<QmlOpenglItem*>("item"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    ostrel::TestPattern pattern;
    pattern.uid = 7;
    pattern.drawUid = pattern.drawMovingSquare = pattern.drawBars = false;
    const auto context = std::make_shared<PmrVideoFrameContext>();
    const ostrel::Rgb want = ostrel::testPatternColor(7);
    const auto showsStream = [&] {
      dispatcher->feedVideoFrame(ostrel::makeTestPatternBuffer(0, 64, 64, pattern), context, 7, false);
      const QColor c = window->grabWindow().pixelColor(48, 48);
      return std::abs(c.red() - want.r) <= 12 && std::abs(c.green() - want.g) <= 12 &&
             std::abs(c.blue() - want.b) <= 12;
    };
    EXPECT_TRUE(QTest::qWaitFor(showsStream, 10000));
    dispatcher->stop();
  }
  manager.reset();
  dispatcher.reset();  // a stopped dispatcher still holds the frames fed after its last tick
  EXPECT_EQ(TxVideoImageBuffer::liveCount(), 0);
}

TEST(QmlModule, HostWithoutRegistrationShowsItsStream) { showStreamThroughTheModules(false); }

// The registration call and the plugin meet in one registration: neither refuses the other.
TEST(QmlModule, HostThatRegistersAndHasTheImportPathShowsItsStream) { showStreamThroughTheModules(true); }

}  // namespace
