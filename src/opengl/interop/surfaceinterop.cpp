#include "surfaceinterop.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <cstring>

bool isOpenGLES() {
  if (QOpenGLContext* ctx = QOpenGLContext::currentContext()) return ctx->isOpenGLES();
  QCoreApplication* app = QCoreApplication::instance();
  // Asking Qt's GL module about a process without a GUI application would be meaningless.
  if (!app || std::strcmp(app->metaObject()->className(), "QCoreApplication") == 0) return false;
  return QOpenGLContext::openGLModuleType() != QOpenGLContext::LibGL;
}
