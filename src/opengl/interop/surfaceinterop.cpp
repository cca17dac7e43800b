#include "surfaceinterop.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <cstring>
#include <string>

bool isOpenGLES() {
  if (QOpenGLContext* ctx = QOpenGLContext::currentContext()) return ctx->isOpenGLES();
  QCoreApplication* app = QCoreApplication::instance();
  // Asking Qt's GL module about a process without a GUI application would be meaningless.
  if (!app || std::strcmp(app->metaObject()->className(), "QCoreApplication") == 0) return false;
  return QOpenGLContext::openGLModuleType() != QOpenGLContext::LibGL;
}

bool hasExtensionName(const char* list, const char* name) {
  if (!list || !name || !*name) return false;
  const std::string padded = " " + std::string(list) + " ";
  return padded.find(" " + std::string(name) + " ") != std::string::npos;
}
