#pragma once
// The layer's Qt Quick renderers, as classes. Not installed: a host reaches them only through the
// QML module "QtAV" (its plugin registers them, as the player library's does), by their published
// QML names "VideoOutput" (1.3) and "VideoOutput2" (1.5). Tests and benchmarks use the classes.
//
// A Qt Quick item that is a renderer. It draws on the scene graph's render thread (a render node
// in the item's place), with the Qt properties
//   "fillMode" (int): 0 stretch, 1 fit, 2 crop, 3 content fit by "videoContentFitRatio";
//                     other values are stored and draw as fit;
//   "videoContentFitRatio" (int, 0 to 100, default 100);
//   "orientation" (int, degrees counter-clockwise: 0, 90, 180, 270);
//   "mirrorVertically" (bool);
//   "backgroundColor" (color, default black).
// Without an update callback it calls update() on itself (on the GUI thread); with one it calls
// the callback instead, on the thread that received the frame or changed the property.
//
// Registered in module "QtAV" under the player library's name of its OpenGL renderer,
// "VideoOutput2" (1.5). "VideoOutput" (1.3) is QuickItemRenderer, which draws the same but has no
// OpenGL video object (opengl() is null), so no user shader can be installed on it.
//
// Threading: properties are set on the GUI thread, receive() on any thread. The item hands frames
// and geometry to its node while the scene graph synchronises; the node keeps the drawing state
// (GL objects, the shown frame), so the item may be destroyed while the render thread draws.
// opengl() is usable from any thread for the user shader (see OpenGLVideo).

#include <atomic>
#include <memory>
#include <mutex>

#include <QQuickItem>

#include "QtAV/VideoRenderer.h"

namespace QtAV {

class QuickVideoRenderer : public QQuickItem, public VideoRenderer {
  Q_OBJECT
  Q_PROPERTY(int fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  Q_PROPERTY(int videoContentFitRatio READ videoContentFitRatio WRITE setVideoContentFitRatio NOTIFY
                 videoContentFitRatioChanged)
  Q_PROPERTY(int orientation READ orientation WRITE setOrientationProperty NOTIFY orientationChanged)
  Q_PROPERTY(bool mirrorVertically READ mirrorVertically WRITE setMirrorVertically NOTIFY
                 mirrorVerticallyChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColorProperty NOTIFY
                 backgroundColorChanged)
 public:
  explicit QuickVideoRenderer(QQuickItem* parent = nullptr);
  ~QuickVideoRenderer() override;

  VideoRendererId id() const override;
  OpenGLVideo* opengl() const override;
  bool isSupported(VideoFormat::PixelFormat pixfmt) const override;

  int fillMode() const;
  void setFillMode(int mode);
  int videoContentFitRatio() const;
  void setVideoContentFitRatio(int ratio);
  void setOrientationProperty(int degrees);
  bool mirrorVertically() const;
  void setMirrorVertically(bool mirror);
  void setBackgroundColorProperty(const QColor& c);

 signals:
  void fillModeChanged();
  void videoContentFitRatioChanged();
  void orientationChanged();
  void mirrorVerticallyChanged();
  void backgroundColorChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void releaseResources() override;
  // Keeps the newest undrawn frame for the next synchronisation (an older one is dropped here).
  bool receiveFrame(const VideoFrame& frame) override;
  // Drawing is the render node's, on the render thread.
  void drawFrame() override {}
  // The update callback, or update() on the item's own thread.
  void updateUi() override;

 private:
  bool takePendingFrame(VideoFrame* out);
  std::mutex pendingMutex_;  // guards: pending_, hasPending_
  VideoFrame pending_;
  bool hasPending_ = false;
  void applyFillMode();
  int fillMode_ = 1;
  int fitRatio_ = 100;
  bool mirror_ = false;
  std::shared_ptr<OpenGLVideo> glv_;  // shared with the render node
  std::atomic<bool> constructed_{false};
  std::atomic<bool> synchronised_{false};
};

class QuickItemRenderer : public QuickVideoRenderer {
  Q_OBJECT
 public:
  using QuickVideoRenderer::QuickVideoRenderer;
  OpenGLVideo* opengl() const override;
};

// Registers the QML types of module "QtAV" ("VideoOutput" 1.3, "VideoOutput2" 1.5), as the module's
// plugin does; for tests that load scenes without the import path. Safe to call more than once.
void registerQuickTypes();

}  // namespace QtAV
