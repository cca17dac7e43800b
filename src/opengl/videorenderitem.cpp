#include "videorenderitem.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include <climits>

#include <ostrel/pmrvideoframecontext.h>
#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"
#include "renderermanager.h"
#include "frameshown.h"
#include "videorendernode.h"
#include "threadcheck.h"

// ---- FrameTokenTable --------------------------------------------------------------------------

FrameTokenTable::FrameTokenTable(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

FrameTokenTable& FrameTokenTable::instance() {
  static FrameTokenTable table;
  return table;
}

int FrameTokenTable::put(std::shared_ptr<TxVideoImageBuffer> frame,
                         std::shared_ptr<PmrVideoFrameContext> context, long long uid) {
  Entry evicted;  // released after the lock: a frame's release may run arbitrary code
  int token = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A full table gives up its oldest entry, so tokens that are never redeemed cannot pile up
    // frames. Age is judged by sequence, because token numbers wrap and a small token may be the
    // newest. Redeeming an evicted token later fails.
    if (entries_.size() >= capacity_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.sequence < oldest->second.sequence) oldest = it;
      }
      evicted = std::move(oldest->second);
      entries_.erase(oldest);
    }
    // Tokens count up and wrap to 1 past INT_MAX; one still in the table is skipped, and the
    // table is far smaller than the token space, so this ends.
    while (entries_.count(nextToken_)) nextToken_ = nextToken_ == INT_MAX ? 1 : nextToken_ + 1;
    token = nextToken_;
    // Moves on even though the token may be freed soon, so that a late second use of it finds
    // nothing instead of a newer frame.
    nextToken_ = nextToken_ == INT_MAX ? 1 : nextToken_ + 1;
    entries_.emplace(token, Entry{std::move(frame), std::move(context), nextSequence_++, uid});
  }
  return token;
}

bool FrameTokenTable::take(int token, std::shared_ptr<TxVideoImageBuffer>& frame,
                           std::shared_ptr<PmrVideoFrameContext>& context, long long* uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  if (uid) *uid = it->second.uid;
  // The entry is emptied and erased, so a token works once. On an unknown token the caller's
  // arguments stay as they were.
  frame = std::move(it->second.frame);
  context = std::move(it->second.context);
  entries_.erase(it);
  return true;
}

size_t FrameTokenTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- VideoRenderItem --------------------------------------------------------------------------

VideoRenderItem::VideoRenderItem(QQuickItem* parent) : QQuickItem(parent) {
  // Without this flag Qt Quick does not call updatePaintNode().
  setFlag(QQuickItem::ItemHasContents);
  connect(this, &QQuickItem::windowChanged, this, &VideoRenderItem::onWindowChanged);
  connect(this, &QQuickItem::visibleChanged, this, &VideoRenderItem::onVisibleChanged);
}

VideoRenderItem::~VideoRenderItem() {
  // The base destructor leaves the window and may turn invisible, emitting both signals into a
  // half-destroyed object; and a request made then would outlive the Remove() below.
  disconnect(this, &QQuickItem::windowChanged, this, &VideoRenderItem::onWindowChanged);
  disconnect(this, &QQuickItem::visibleChanged, this, &VideoRenderItem::onVisibleChanged);
  RendererManager::Instance().Remove(this);
  LOGFMTI("[Render Stat] this: %p, frame count: %d, updatePaintNode count: %d",
          static_cast<void*>(this), deliveredFrames_, updatePaintNodeCalls_.load());
  std::shared_ptr<TxVideoImageBuffer> last;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    // Swapped out so that the item's reference is dropped after the lock is released.
    last.swap(frame_);
  }
}

int VideoRenderItem::deliverFrame(int rotation, bool mirrored, int frametoken, int, int) {
  OVK_DCHECK_ON_THREAD_OF(this);
  std::shared_ptr<TxVideoImageBuffer> frame;
  std::shared_ptr<PmrVideoFrameContext> context;
  long long uid = FrameTokenTable::kNoUid;
  if (!FrameTokenTable::instance().take(frametoken, frame, context, &uid)) return -1;
  ++deliveredFrames_;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    rotation_ = rotation;
    mirrored_ = mirrored;
    frame_.swap(frame);
    undrawn_ = frame_ && uid != FrameTokenTable::kNoUid;
    undrawnUid_ = uid;
    undrawnTimestamp_ = frame_ ? frame_->timestamp() : 0;
  }
  frame.reset();  // the replaced frame goes outside the lock
  if (isVisible() && width() * height() >= 64.0) RendererManager::Instance().Update(this, 0);
  return 0;
}

int VideoRenderItem::deliverFrameHW(int rotation, bool mirrored, int frametoken) {
  return deliverFrame(rotation, mirrored, frametoken, 0, 0);
}

void VideoRenderItem::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChanged(newGeometry, oldGeometry);
  // A pure move requests nothing; only a changed width or height does.
  if (!qFuzzyCompare(newGeometry.width(), oldGeometry.width()) ||
      !qFuzzyCompare(newGeometry.height(), oldGeometry.height())) {
    RendererManager::Instance().Update(this, 2);
  }
}

QSGNode* VideoRenderItem::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
  QQuickWindow* win = window();
  if (!win || !win->rendererInterface()) return nullptr;
  ++updatePaintNodeCalls_;
  auto* node = static_cast<VideoRenderNode*>(oldNode);
  if (!node) node = new VideoRenderNode(this);
  node->setItemSize(width(), height());
  if (node->graphicsApi() != QSGRendererInterface::Direct3D11Rhi) node->markDirty(QSGNode::DirtyMaterial);
  std::lock_guard<std::mutex> lock(frameMutex_);
  node->setFrame(rotation_, mirrored_, frame_);
  // The node draws this frame from now on: it is shown with this synchronisation, and only with the
  // first one (a window redrawn for another item does not synchronise this one again).
  if (undrawn_) {
    undrawn_ = false;
    ovk::noteFrameShown(this, undrawnUid_, undrawnTimestamp_);
  }
  return node;
}

void VideoRenderItem::onWindowChanged(QQuickWindow* win) {
  if (!win) return;
  connect(win, &QQuickWindow::beforeSynchronizing, this, &VideoRenderItem::onBeforeSynchronizing,
          Qt::DirectConnection);
  connect(win, &QQuickWindow::sceneGraphInvalidated, this, &VideoRenderItem::onSceneGraphInvalidated,
          Qt::DirectConnection);
}

void VideoRenderItem::onVisibleChanged() {
  // Frames that arrived while the item was hidden were stored without a request, so the newest one
  // is asked for here.
  if (isVisible()) RendererManager::Instance().Update(this, 3);
}
