#include "videorendernode.h"

#include <QQuickWindow>
#include <QSGTransformNode>

#include "directx11videorenderer.h"
#include "logging.h"
#include "ovktestseam.h"
#include "openglvideorenderer.h"
#include "videorenderer.h"
#include "videorenderitem.h"
#include "threadcheck.h"

namespace {
VideoRenderNode::RendererFactory& testFactory() {
  static VideoRenderNode::RendererFactory factory;
  return factory;
}
VideoRenderNode::WindowGraphicsProvider& windowGraphics() {
  static VideoRenderNode::WindowGraphicsProvider provider;
  return provider;
}
}  // namespace

void ovk::testseam::setWindowGraphics(VideoRenderNode::WindowGraphicsProvider provider) {
  windowGraphics() = std::move(provider);
}

void ovk::testseam::setRendererFactory(VideoRenderNode::RendererFactory factory) {
  testFactory() = std::move(factory);
}

VideoRenderNode::VideoRenderNode(VideoRenderItem* item)
    : item_(item),
      window_(item->window()),
      graphicsApi_(windowGraphics() ? windowGraphics()(window_).api
                                    : window_->rendererInterface()->graphicsApi()) {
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
  // Asked anew for every renderer: after a lost device the window may hand out a new one.
  void* device = nullptr;
  void* context = nullptr;
  if (windowGraphics()) {
    const WindowGraphics g = windowGraphics()(window_);
    device = g.device;
    context = g.deviceContext;
  } else if (QSGRendererInterface* ri = window_->rendererInterface()) {
    device = ri->getResource(window_, QSGRendererInterface::DeviceResource);
    context = ri->getResource(window_, QSGRendererInterface::DeviceContextResource);
  }
  return new DirectX11VideoRenderer(static_cast<ID3D11Device*>(device), static_cast<ID3D11DeviceContext*>(context));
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
  OVK_DCHECK_AFFINITY(renderThread_);
  if (graphicsApi_ == QSGRendererInterface::OpenGL) OVK_DCHECK_GL_CONTEXT();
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
  const int viewportWidth = int(width_);
  const int viewportHeight = int(height_);
  renderer_->SetViewportSize(viewportWidth, viewportHeight);
  QMatrix4x4 modelView;
  if (graphicsApi_ == QSGRendererInterface::Direct3D11Rhi) {
    // As Qt combines them: the nearest ancestor's matrix applies first, so each one further up
    // multiplies from the left.
    for (QSGNode* n = parent(); n; n = n->parent()) {
      if (n->type() == QSGNode::TransformNodeType) {
        modelView = static_cast<QSGTransformNode*>(n)->matrix() * modelView;
      }
    }
  } else if (matrix()) {
    modelView = *matrix();
  }
  // The renderers lay their quad out over whole viewport pixels; stretched to the item's real size
  // it covers the item to its fractional edge, so tiles of fractional size leave no seams.
  if (viewportWidth > 0 && viewportHeight > 0) {
    modelView.scale(float(width_ / viewportWidth), float(height_ / viewportHeight));
  }
  renderer_->SetMatrix(*state->projectionMatrix() * modelView);
  renderer_->SetOpacity(float(inheritedOpacity()));
  renderer_->Render();
}
