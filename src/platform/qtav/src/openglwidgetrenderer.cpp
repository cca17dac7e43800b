#include "QtAVWidgets/OpenGLWidgetRenderer.h"

#include <QOpenGLContext>
#include <QThread>

namespace QtAV {

OpenGLWidgetRenderer::OpenGLWidgetRenderer(QWidget* parent, Qt::WindowFlags f) : QOpenGLWidget(parent, f) {
  setRendererSize(size());
}

OpenGLWidgetRenderer::~OpenGLWidgetRenderer() {
  if (context()) {
    makeCurrent();
    onReleaseFrames();
    onResetGL();
    doneCurrent();
  }
}

VideoRendererId OpenGLWidgetRenderer::id() const { return VideoRendererId_OpenGLWidget; }

void OpenGLWidgetRenderer::setVerticallyMirror(bool mirror) { OpenGLRendererBase::setVerticallyMirror(mirror); }

void OpenGLWidgetRenderer::initializeGL() {
  contextGuard_.reset(new QObject);  // drops the connection to a previous context
  // Reparenting into another window replaces the context; release our objects while the old one
  // can still be made current.
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, contextGuard_.get(),
          [this] { releaseGLOnContextDestruction(); }, Qt::DirectConnection);
  onInitializeGL();
}

void OpenGLWidgetRenderer::releaseGLOnContextDestruction() {
  makeCurrent();
  onResetGL();
  doneCurrent();
}

void OpenGLWidgetRenderer::resizeGL(int w, int h) { onResizeGL(w, h); }

void OpenGLWidgetRenderer::paintGL() {
  setRendererSize(size());
  onPaintGL();
}

void OpenGLWidgetRenderer::repaintSelf() {
  if (QThread::currentThread() == thread()) {
    update();
  } else {
    // By name rather than with a functor: a functor made here and read on the GUI thread would be
    // handed over inside Qt's event queue, which race detectors cannot see in an uninstrumented Qt.
    QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
  }
}

}  // namespace QtAV
