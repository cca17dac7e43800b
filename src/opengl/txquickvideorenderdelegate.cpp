#include "txquickvideorenderdelegate.h"

#include <QQuickItem>
#include <QtQml>

#include <mutex>

#include "logging.h"
#include "qtavbuild.h"
#include "qmlopenglitem.h"
#include "renderermanager.h"

#include "txvideoitemmanager.h"

namespace TxOpenglUtils {

void registerQmlType() {
  // Once per process: the module's plugin calls this too when QML imports "TxOpengl" after the
  // host registered it.
  static std::once_flag once;
  std::call_once(once, [] {
    qmlRegisterType<TxQuickVideoRenderDelegate>("TxOpengl", 1, 0, "TxQuickVideoRenderDelegate");
    qmlRegisterType<QmlOpenglItem>("TxOpengl", 1, 0, "QmlOpenglItem");
    qmlRegisterUncreatableType<TxVideoItemManager>(
        "TxOpengl", 1, 0, "TxVideoItemManager",
        QStringLiteral("TxVideoItemManager is not creatable from QML: the application creates it and "
                       "hands it to QML"));
  });
}

}  // namespace TxOpenglUtils

TxQuickVideoRenderDelegate::TxQuickVideoRenderDelegate(QObject* parent) : QObject(parent) {
  // Repaint requests reach the renderer manager from the renderer's thread: it is made here, on the
  // GUI thread, where it has to live, before any of them.
  RendererManager::Instance();
}

TxQuickVideoRenderDelegate::~TxQuickVideoRenderDelegate() { setTarget(nullptr); }

void TxQuickVideoRenderDelegate::detach(QObject* old) {
  if (!old) return;
  // Another item or delegate may have bound the renderer since; its callback and its pending
  // repaints are then not ours to withdraw.
  auto* r = dynamic_cast<QtAV::VideoRenderer*>(old);
  QtAV::VideoRendererUpdate* self = this;
  if (r && ovk::rendererUpdateCallback(r) != self) return;
  if (auto* item = qobject_cast<QQuickItem*>(old)) RendererManager::Instance().Remove(item);
  if (r) ovk::withdrawRendererUpdateCallback(r, self);
}

void TxQuickVideoRenderDelegate::setTarget(QObject* t) {
  QObject* old = target_.data();
  if (t == old) return;
  LOGFMTI("<VideoRender> set render target, delegate:%p, oldTarget:%p, newTarget:%p", static_cast<void*>(this),
          static_cast<void*>(old), static_cast<void*>(t));
  detach(old);
  target_ = t;
  if (auto* r = dynamic_cast<QtAV::VideoRenderer*>(t)) {
    LOGFMTD("<VideoRender> cast to renderer. name:%s", ovk::rendererName(r));
    ovk::setRendererUpdateCallback(r, this);
  }
  emit targetChanged();
}

void TxQuickVideoRenderDelegate::Update(QtAV::VideoRenderer* renderer) {
  if (auto* item = dynamic_cast<QQuickItem*>(renderer)) RendererManager::Instance().Update(item, RendererManager::UpdateRenderer);
}
