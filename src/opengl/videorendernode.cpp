#include "videorendernode.h"

#include <QQuickWindow>
#include <QSGTransformNode>

#include "logging.h"
#include "openglvideorenderer.h"
#include "videorenderer.h"
#include "videorenderitem.h"

namespace {
VideoRenderNode::RendererFactory& testFactory() {
  static VideoRenderNode::RendererFactory factory;
  return factory;
}
}  // namespace

void VideoRenderNode::setRendererFactoryForTesting(RendererFactory factory) {
  testFactory() = std::move(factory);
}

VideoRenderNode::VideoRenderNode(VideoRenderItem* item)
    : item_(item),
      window_(item->window()),
      graphicsApi_(window_->rendererInterface()->graphicsApi()) {
  renderer_ = createRenderer();
  renderersUnavailable_ = renderer_ == nullptr;
}

VideoRenderNode::~VideoRenderNode() { releaseRenderer(); }

VideoRenderer* VideoRenderNode::createRenderer() {
  if (testFactory()) return testFactory()(graphicsApi_);
  switch (graphicsApi_) {
    case QSGRendererInterface::OpenGL:
      return new OpenGLVideoRenderer();
    case QSGRendererInterface::Direct3D11Rhi:
      return createDirectX11Renderer();
    default:
      return nullptr;  // no renderer: the item stays empty
  }
}

VideoRenderer* VideoRenderNode::createDirectX11Renderer() {
  // The Direct3D 11 renderer plugs in here, built with the window's
  // QSGRendererInterface::DeviceResource and DeviceContextResource.
  return nullptr;
}

void VideoRenderNode::releaseRenderer() {
  if (!renderer_) return;
  LOGFMTI("[Render Stat] this: %p, item: %p, render: %p", static_cast<void*>(this),
          static_cast<void*>(item_), static_cast<void*>(renderer_));
  delete renderer_;
  renderer_ = nullptr;
}

QSGRenderNode::StateFlags VideoRenderNode::changedStates() const { return {}; }

QSGRenderNode::RenderingFlags VideoRenderNode::flags() const { return BoundedRectRendering; }

QRectF VideoRenderNode::rect() const { return QRectF(0, 0, width_, height_); }

void VideoRenderNode::releaseResources() { releaseRenderer(); }

void VideoRenderNode::setFrame(int rotation, bool mirrored,
                               const std::shared_ptr<TxVideoImageBuffer>& frame) {
  rotation_ = rotation;
  mirrored_ = mirrored;
  frame_ = frame;
  if (renderer_) renderer_->SetFrame(rotation, mirrored, frame);
}

void VideoRenderNode::setItemSize(qreal width, qreal height) {
  width_ = width;
  height_ = height;
}

void VideoRenderNode::render(const RenderState* state) {
  if (renderer_ && renderer_->IsDeviceLost()) releaseRenderer();
  // A renderer released with the scene graph's resources, or one whose device was lost, is made
  // anew here and given the last frame at once, so that the item does not stay empty until the
  // next synchronisation.
  if (!renderer_ && !renderersUnavailable_) {
    renderer_ = createRenderer();
    if (!renderer_) renderersUnavailable_ = true;
    if (renderer_ && frame_) renderer_->SetFrame(rotation_, mirrored_, frame_);
  }
  if (!renderer_) return;
  renderer_->SetViewportSize(int(width_), int(height_));
  QMatrix4x4 modelView;
  if (graphicsApi_ == QSGRendererInterface::Direct3D11Rhi) {
    for (QSGNode* n = parent(); n; n = n->parent()) {
      if (n->type() == QSGNode::TransformNodeType) {
        modelView = modelView * static_cast<QSGTransformNode*>(n)->matrix();
      }
    }
  } else if (matrix()) {
    modelView = *matrix();
  }
  renderer_->SetMatrix(*state->projectionMatrix() * modelView);
  renderer_->SetOpacity(float(inheritedOpacity()));
  renderer_->Render();
}
