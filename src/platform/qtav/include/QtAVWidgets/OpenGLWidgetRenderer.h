#pragma once
// A QOpenGLWidget that is a renderer: frames received on any thread are drawn when the widget
// paints, on the GUI thread. Without an update callback it repaints itself (update(), queued to the
// GUI thread when asked from elsewhere). Registered with the renderer factory as "OpenGLWidget".
//
// Subclasses overriding initializeGL / resizeGL / paintGL call these versions. The GL objects are
// released when the widget's context is about to be destroyed (reparenting into another window
// creates a new context; initializeGL runs again) and when the widget is destroyed.

#include <memory>

#include <QOpenGLWidget>

#include "QtAV/OpenGLRendererBase.h"
#include "QtAVWidgets/global.h"

namespace QtAV {

class OpenGLWidgetRenderer : public QOpenGLWidget, public OpenGLRendererBase {
  Q_OBJECT
 public:
  explicit OpenGLWidgetRenderer(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
  ~OpenGLWidgetRenderer() override;

  VideoRendererId id() const override;
  QWidget* widget() override { return this; }
  // ---- Build addition ----
  // Any thread. Mirror the shown picture top to bottom (after the orientation is applied).
  void setVerticallyMirror(bool mirror) override;

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

 private:
  void releaseGLOnContextDestruction();
  // Receiver of the context's aboutToBeDestroyed, apart from `this` (whose connections a subclass
  // may drop).
  std::unique_ptr<QObject> contextGuard_;
};

using VideoRendererOpenGLWidget = OpenGLWidgetRenderer;

}  // namespace QtAV
