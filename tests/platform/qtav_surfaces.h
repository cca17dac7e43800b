/*
 * Gives tests one way to push a frame into a QtAV renderer and read back what was drawn. A
 * surface's constructor creates and shows its window, waits for it to be exposed and records the
 * outcome in ok. The fixture picks the surface from the test parameter, stops if ok is false, and
 * then delivers frames through receive and reads pixels through draw.
 */
#pragma once
// The two drawing targets of the QtAV-layer suites, 400 x 400 each: a widget renderer and a Qt
// Quick scene with the Quick renderer filling it; and a fixture over either.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <QtAVSeam/quickrenderers.h>
#include <QtAVWidgets/OpenGLWidgetRenderer.h>

namespace qtavtest {

using namespace QtAV;

class CountingWidget : public OpenGLWidgetRenderer {
 public:
  std::atomic<int> paints{0};

 protected:
  void paintGL() override {
    OpenGLWidgetRenderer::paintGL();
    // Counted after the base class has painted, so a higher value means a paint has finished.
    ++paints;
  }
};

// One drawing target of 400 x 400: a widget or a Qt Quick scene.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual VideoRenderer* renderer() = 0;
  virtual QImage draw() = 0;
};

class WidgetSurface : public Surface {
 public:
  WidgetSurface() {
    w.resize(400, 400);
    w.show();
    ok = QTest::qWaitForWindowExposed(&w);
  }
  VideoRenderer* renderer() override { return &w; }
  QImage draw() override { return w.grabFramebuffer().convertToFormat(QImage::Format_RGB32); }
  CountingWidget w;
  bool ok = false;
};

class QuickSurface : public Surface {
 public:
  QuickSurface() {
    registerQuickTypes();
    QQmlComponent c(&engine);
    c.setData(
        "import QtQuick 2.15\nimport QtQuick.Window 2.15\nimport QtAV 1.5\n"
        "Window { width: 400; height: 400; visible: true; color: \"#ff00ff\"\n"
        "  VideoOutput2 { objectName: \"video\"; anchors.fill: parent } }\n",
        QUrl());
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    if (!window) {
      qWarning("%s", qPrintable(c.errorString()));
      return;
    }
    item = window->findChild<QuickVideoRenderer*>(QStringLiteral("video"));
    ok = item && QTest::qWaitForWindowExposed(window.get());
  }
  VideoRenderer* renderer() override { return item; }
  QImage draw() override {
    // Schedules the item for repainting, so the grab below takes in the frame received last.
    item->update();
    return window->grabWindow().convertToFormat(QImage::Format_RGB32);
  }
  // Declared before window because members are destroyed in reverse order: the window goes while
  // its engine still exists.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  QuickVideoRenderer* item = nullptr;
  bool ok = false;
};

class Render : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (QByteArray(GetParam()) == "widget") {
      auto* s = new WidgetSurface;
      // The fixture takes ownership before the assertion, which returns early on failure.
      surface.reset(s);
      ASSERT_TRUE(s->ok);
    } else {
      auto* s = new QuickSurface;
      surface.reset(s);
      ASSERT_TRUE(s->ok);
    }
    r = surface->renderer();
  }
  QImage show(const VideoFrame& f) {
    EXPECT_TRUE(r->receive(f));
    return surface->draw();
  }
  std::unique_ptr<Surface> surface;
  VideoRenderer* r = nullptr;
};

}  // namespace qtavtest
