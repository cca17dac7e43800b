// What widgets and items expose to QML and to hosts' property bindings: every property they
// declare is either constant or announces its changes, and a write of a new value announces it
// once, a write of the same value not at all.
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>

#include <memory>

#include "qmlopenglitem.h"
#include "txquickvideorenderdelegate.h"
#include "txvideorenderwidget.h"
#include "videorenderitem.h"

namespace {

void expectEveryOwnPropertyNotifiesOrIsConstant(const QMetaObject& mo) {
  for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
    const QMetaProperty p = mo.property(i);
    EXPECT_TRUE(p.hasNotifySignal() || p.isConstant()) << mo.className() << "::" << p.name();
  }
}

TEST(QtProperties, EveryOwnPropertyNotifiesOrIsConstant) {
  for (const QMetaObject* mo : {&TxVideoRenderWidget::staticMetaObject, &QmlOpenglItem::staticMetaObject,
                                &VideoRenderItem::staticMetaObject, &TxQuickVideoRenderDelegate::staticMetaObject})
    expectEveryOwnPropertyNotifiesOrIsConstant(*mo);
  EXPECT_GE(TxVideoRenderWidget::staticMetaObject.propertyCount() - TxVideoRenderWidget::staticMetaObject.propertyOffset(), 7);
}

struct Write {
  const char* property;
  QVariant value;
};

TEST(QtProperties, WidgetWritesAnnounceChangesOnce) {
  TxVideoRenderWidget widget;
  const Write writes[] = {{"fillMode", int(TxVideoRenderWidget::PreserveAspectCrop)},
                          {"videoContentFitRatio", 40},
                          {"mirrorVertically", true},
                          {"autoClip", !widget.autoClip()},
                          {"uid", qint64(77)},
                          {"uidString", QStringLiteral("78")}};
  const QMetaObject& mo = *widget.metaObject();
  for (const Write& w : writes) {
    const QMetaProperty p = mo.property(mo.indexOfProperty(w.property));
    ASSERT_TRUE(p.isValid() && p.isWritable()) << w.property;
    QSignalSpy spy(&widget, p.notifySignal());
    ASSERT_TRUE(spy.isValid()) << w.property;
    EXPECT_TRUE(widget.setProperty(w.property, w.value)) << w.property;
    EXPECT_EQ(widget.property(w.property).toString(), w.value.toString()) << w.property;
    EXPECT_TRUE(widget.setProperty(w.property, w.value)) << w.property;
    EXPECT_EQ(spy.count(), 1) << w.property;
  }
  EXPECT_EQ(widget.property("uid").toLongLong(), 78);
}

}  // namespace
