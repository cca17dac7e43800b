#pragma once
// A QQuickView showing a scene given as QML text, for suites that draw the native item. Its types
// (module "OvkTest" 1.0, "VideoItem" for VideoRenderItem) are registered on first use.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QTest>

#include "videorenderitem.h"

namespace ovktest {

// Loads `qml` into `view`, shows it and waits until it is exposed; the root object, or null (with
// a test failure saying why).
inline QObject* showQml(QQuickView& view, const QByteArray& qml) {
  static const bool registered = [] {
    qmlRegisterType<VideoRenderItem>("OvkTest", 1, 0, "VideoItem");
    return true;
  }();
  (void)registered;
  QQmlComponent component(view.engine());
  component.setData(qml, QUrl());
  QObject* root = component.create();
  EXPECT_NE(root, nullptr) << component.errorString().toStdString();
  if (!root) return nullptr;
  view.setContent(QUrl(), &component, root);
  view.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  return root;
}

}  // namespace ovktest
