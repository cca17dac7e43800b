#pragma once
// The QML face of the library: the module "TxOpengl" 1.0, and a delegate that routes a QtAV
// renderer's repaint requests through the renderer manager's pacing.
//
// Threads: registration, setTarget() and the property on the GUI thread; the renderer calls back
// on whatever thread it decides to repaint, and the callback only forwards to the (thread-safe)
// renderer manager.

#include <QObject>
#include <QPointer>

#include <QtAV/VideoRenderer.h>

#include "ovkglobal.h"

namespace TxOpenglUtils {
// Registers "TxQuickVideoRenderDelegate", "QmlOpenglItem" and the uncreatable "TxVideoItemManager"
// in module "TxOpengl" 1.0. Call once, on the GUI thread, before loading QML that imports it.
OVK_EXPORT void registerQmlType();
}  // namespace TxOpenglUtils

class OVK_EXPORT TxQuickVideoRenderDelegate : public QObject, private QtAV::VideoRendererUpdate {
  Q_OBJECT
  Q_PROPERTY(QObject* target READ target WRITE setTarget NOTIFY targetChanged)
 public:
  explicit TxQuickVideoRenderDelegate(QObject* parent = nullptr);
  ~TxQuickVideoRenderDelegate() override;

  QObject* target() const { return target_.data(); }
  void setTarget(QObject* t);

 signals:
  void targetChanged();

 private:
  void Update(QtAV::VideoRenderer* renderer) override;
  void detach(QObject* old);

  // Guarded: a target deleted from QML while set must not be detached (touched) later.
  QPointer<QObject> target_;
};
