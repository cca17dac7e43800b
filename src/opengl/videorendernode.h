#pragma once
// The scene-graph node of a VideoRenderItem: owns one native renderer, chosen by the window's
// graphics API, hands it the item's transform, opacity and frame, and calls it once per frame.
//
// Threads: everything here runs on the window's render thread (the GUI thread with a non-threaded
// render loop), with the graphics context current; setItemSize() and setFrame() are called from
// the item's updatePaintNode() while the GUI thread is blocked.

#include <QSGRenderNode>
#include <QSGRendererInterface>

#include <functional>
#include <memory>

#include "ovkglobal.h"

#include "threadcheck.h"

class QQuickWindow;
class TxVideoImageBuffer;
class VideoRenderItem;
class VideoRenderer;

class OVK_TEST_EXPORT VideoRenderNode : public QSGRenderNode {
 public:
  explicit VideoRenderNode(VideoRenderItem* item);
  ~VideoRenderNode() override;

  StateFlags changedStates() const override;
  void render(const RenderState* state) override;
  void releaseResources() override;
  RenderingFlags flags() const override;
  QRectF rect() const override;

  void setFrame(int rotation, bool mirrored, const std::shared_ptr<TxVideoImageBuffer>& frame);
  void setItemSize(qreal width, qreal height);
  QSGRendererInterface::GraphicsApi graphicsApi() const { return graphicsApi_; }
  VideoRenderer* renderer() const { return renderer_; }

  // Test seam (ovk::testseam::setRendererFactory): renderers made by a function instead of by
  // graphics API.
  using RendererFactory = std::function<VideoRenderer*(QSGRendererInterface::GraphicsApi api)>;

  // Test seam (ovk::testseam::setWindowGraphics): what a window's renderer interface would report, its graphics API and, for
  // Direct3D 11, the ID3D11Device and ID3D11DeviceContext, for platforms whose Qt offers no such
  // window. The node then builds its renderer as it would for that API. Called on the render thread
  // when a node is made and whenever it makes a renderer; set it while no window renders.
  struct WindowGraphics {
    QSGRendererInterface::GraphicsApi api = QSGRendererInterface::Unknown;
    void* device = nullptr;         // QSGRendererInterface::DeviceResource
    void* deviceContext = nullptr;  // QSGRendererInterface::DeviceContextResource
  };
  using WindowGraphicsProvider = std::function<WindowGraphics(QQuickWindow* window)>;

 private:
  ovk::ThreadAffinity renderThread_;  // debug checks: render() comes from one render thread
  VideoRenderer* createRenderer();
  // The Direct3D 11 renderer, made with the window's device and device context.
  VideoRenderer* createDirectX11Renderer();
  void releaseRenderer();

  VideoRenderItem* item_;   // not owned; only identifies the node in the log
  QQuickWindow* window_;    // the item's window at construction; outlives its scene graph's nodes
  QSGRendererInterface::GraphicsApi graphicsApi_;
  VideoRenderer* renderer_ = nullptr;  // owned
  bool renderersUnavailable_ = false;  // this graphics API has no renderer: never try again
  qreal width_ = 0;
  qreal height_ = 0;
  // The last frame handed over, for a renderer made after a release.
  int rotation_ = 0;
  bool mirrored_ = false;
  std::shared_ptr<TxVideoImageBuffer> frame_;
};
