/*
 * Builds one exposed window from the scene file and hands out pointers to the objects the tests
 * drive. A test constructs the scene, checks `ok`, then makes packets from a pattern buffer and
 * feeds them to an item. Everything shares one uid, so packet and pattern agree.
 */
#pragma once
// The QML tile scene of the QML item's suites (tests/qml/txopengl_scene.qml), loaded through the
// library's module, and the helpers that feed it packets as the item manager does.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <QtAVSeam/quickrenderers.h>
#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/testpattern.h>
#include <ostrel/txvideoimagebuffer.h>

#include <memory>

#include "qmlopenglitem.h"
#include "txquickvideorenderdelegate.h"
#include "txvideoframedispatcher.h"

namespace ovktest {

constexpr int64_t kSceneUid = 5;

inline void registerSceneTypes() {
  // The static's initializer runs once per process, so every scene can call this without
  // registering the types again.
  static const bool once = [] {
    QtAV::registerQuickTypes();
    TxOpenglUtils::registerQmlType();
    return true;
  }();
  (void)once;
}

struct QmlScene {
  QmlScene() {
    registerSceneTypes();
    QQmlComponent c(&engine, QUrl::fromLocalFile(QStringLiteral(OVK_TEST_QML_DIR "/txopengl_scene.qml")));
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    if (!window) {
      error = c.errorString();
      return;
    }
    renderer = window->findChild<QtAV::QuickVideoRenderer*>(QStringLiteral("renderer"));
    other = window->findChild<QtAV::QuickVideoRenderer*>(QStringLiteral("other"));
    item = window->findChild<QmlOpenglItem*>(QStringLiteral("item"));
    delegate = window->findChild<TxQuickVideoRenderDelegate*>(QStringLiteral("delegate"));
    // Stays false if a child is missing, and then the exposure wait is skipped. `error` has text
    // only when no window was created.
    ok = renderer && other && item && delegate && QTest::qWaitForWindowExposed(window.get());
  }
  QImage grab() { return window->grabWindow().convertToFormat(QImage::Format_RGB32); }

  // Declared before `window` so that it is destroyed after it: the QML objects need their engine
  // until they are gone.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  // These four are borrowed from the window's object tree; a test that destroys one from QML
  // leaves its pointer here dangling.
  QtAV::QuickVideoRenderer* renderer = nullptr;
  QtAV::QuickVideoRenderer* other = nullptr;
  QmlOpenglItem* item = nullptr;
  TxQuickVideoRenderDelegate* delegate = nullptr;
  QString error;
  bool ok = false;
};

inline std::shared_ptr<TxVideoImageBuffer> scenePattern(int w, int h) {
  ostrel::TestPattern tp;
  tp.uid = kSceneUid;
  tp.drawUid = false;
  tp.drawMovingSquare = false;
  tp.drawBars = false;
  return ostrel::makeTestPatternBuffer(0, w, h, tp);
}

inline std::shared_ptr<TxVideoFramePacket> scenePacket(std::shared_ptr<TxVideoImageBuffer> buffer,
                                                       std::shared_ptr<PmrVideoFrameContext> context = nullptr) {
  auto packet = std::make_shared<TxVideoFramePacket>();
  packet->uid = kSceneUid;
  packet->buffer = std::move(buffer);
  // A packet made here always carries a context, a default one if none is given.
  packet->context = context ? std::move(context) : std::make_shared<PmrVideoFrameContext>();
  return packet;
}

// What the item manager does with a packet: prepare it, drop the engine buffer, then post-process.
inline void feedItem(QmlOpenglItem& item, const std::shared_ptr<TxVideoFramePacket>& packet) {
  TxVideoRenderProxyItem& target = item;
  target.preProcessVideoFrame(packet);
  // Drops only the packet's reference, so a packet can be fed once, while a buffer the caller
  // still holds can go into another.
  packet->buffer.reset();
  target.postProcessVideoFrame(packet);
}

}  // namespace ovktest
