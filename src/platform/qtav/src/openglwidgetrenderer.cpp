#include "QtAVWidgets/OpenGLWidgetRenderer.h"

#include <QOpenGLContext>
#include <QThread>

namespace QtAV {

// A value no other renderer id of the layer takes; the Qt Quick renderers use ids of their own.
VideoRendererId VideoRendererId_OpenGLWidget = 0x4f47574c;  // "OGWL"

namespace Widgets {
void registerRenderers() {
  VideoRenderer::Register<OpenGLWidgetRenderer>(VideoRendererId_OpenGLWidget, "OpenGLWidget");
}
}  // namespace Widgets

namespace {
// Registered when the library loads, so create() and name() know it without a call.
const bool g_registered = (Widgets::registerRenderers(), true);
}  // namespace

OpenGLWidgetRenderer::OpenGLWidgetRenderer(QWidget* parent, Qt::WindowFlags f) : QOpenGLWidget(parent, f) {
  resizeRenderer(size());
}

OpenGLWidgetRenderer::~OpenGLWidgetRenderer() {
  if (context()) {
    makeCurrent();
    releaseFrames();
    releaseGL();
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
  releaseGL();
  doneCurrent();
}

void OpenGLWidgetRenderer::resizeGL(int w, int h) { onResizeGL(w, h); }

void OpenGLWidgetRenderer::paintGL() {
  resizeRenderer(size());
  onPaintGL();
}

}  // namespace QtAV
