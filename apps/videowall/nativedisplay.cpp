// The native QML mode: each tile is a VideoRenderItem ("QmlOpenglItem" of module "QmlOpenglItem"),
// drawn by the library's own renderer. A proxy target per tile puts each frame into the frame-token
// table on the dispatch thread and hands the token to QML on the GUI thread, where the tile's
// delegate calls deliverFrame. The item fills itself with the picture as it comes, unturned (its
// renderer is made so); the wall, as a host does, sizes it to the fill mode's rectangle and turns and
// mirrors it as the transform step read the frame context (qml/WallNative.qml).
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <algorithm>
#include <mutex>

#include <ostrel/txvideoimagebuffer.h>

#include "targethub.h"
#include "qmlwall.h"
#include "renderermanager.h"
#include "txvideoframedispatcher.h"
#include "videorenderitem.h"
#include "txvideotransform.h"
#include "walldisplay.h"

namespace {

class NativeTile : public HostTarget {
 public:
  NativeTile(int row, WallScene* scene, FrameCounts* counts) : row_(row), scene_(scene), counts_(counts) {}
  ~NativeTile() override { dropPending(); }

  qint64 uid() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return uid_;
  }
  QString uidString() override { return QString::number(uid()); }
  void setUid(long long uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    uid_ = uid;
  }
  void setItem(QQuickItem* item) { item_ = item; }
  QQuickItem* item() const { return item_; }

  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    if (!packet->buffer) return;
    ovk::processVideoTransformData(packet, mirrorLog_);
    const TxVideoSize s = packet->buffer->size();
    const int token = FrameTokenTable::instance().put(packet->buffer, packet->context, packet->uid);
    int stale = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stale = pending_.token;
      pending_ = {token, packet->rotation, packet->mirrored, s.width, s.height,
                  s.width * double(packet->buffer->colorDescription().sampleAspect())};
    }
    if (stale) release(stale);
  }

  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      p = pending_;
      pending_ = {};
    }
    if (!p.token) return;
    if (item_) emit scene_->frameReady(row_, p.rotation, p.mirrored, p.token, p.width, p.height, p.shownWidth);
    // Still in the table: no delegate took it (the tile is going away). Release it here.
    if (release(p.token)) return;
    ++counts_->received[packet->uid];
    counts_->videoSize[packet->uid] = QSize(p.width, p.height);
  }

  void dropPending() {
    int token = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token = pending_.token;
      pending_ = {};
    }
    if (token) release(token);
  }

 private:
  struct Pending {
    int token = 0;
    int rotation = 0;
    bool mirrored = false;
    int width = 0;
    int height = 0;
    double shownWidth = 0;
  };
  static bool release(int token) {
    std::shared_ptr<TxVideoImageBuffer> frame;
    std::shared_ptr<PmrVideoFrameContext> context;
    return FrameTokenTable::instance().take(token, frame, context);
  }

  static inline bx::LogThrottle mirrorLog_;  // the transform step's message, for all native tiles
  const int row_;
  WallScene* scene_;
  FrameCounts* counts_;         // GUI thread only
  QPointer<QQuickItem> item_;   // GUI thread only
  mutable std::mutex mutex_;    // guards: uid_, pending_
  long long uid_ = 0;
  Pending pending_;
};

class NativeDisplay : public WallDisplay {
 public:
  ~NativeDisplay() override { shutdown(); }

  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size,
              QString* error) override {
    // The renderer manager's start-up registers the native item for the render types that use it.
    if (qmlTypeId("QmlOpenglItem", 1, 0, "QmlOpenglItem") < 0) {
      *error = "the start-up registered no native item (render type 4)";
      return false;
    }
    view_ = std::make_unique<QQuickView>();
    view_->setTitle("videowall");
    view_->setColor(Qt::black);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    RendererManager::Instance().SetContextObject(view_->rootContext());
    hub_ = std::make_unique<TargetHub>(dispatcher);
    QObject::connect(&scene_, &WallScene::attachedAt, &scene_, [this](int row, QQuickItem* item) {
      if (row >= 0 && row < static_cast<int>(tiles_.size())) tiles_[static_cast<size_t>(row)]->setItem(item);
    });
    view_->rootContext()->setContextProperty("tiles", &model_);
    view_->rootContext()->setContextProperty("wall", &scene_);
    view_->resize(size);
    return loadWallScene(*view_, QUrl("qrc:/videowall/qml/WallNative.qml"), error);
  }
  QObject* window() override { return view_.get(); }
  QSize areaSize() const override { return view_->size(); }
  void show() override { view_->show(); }

  void setTiles(const std::vector<long long>& uids) override {
    while (tiles_.size() > uids.size()) {
      hub_->remove(tiles_.back().get());
      tiles_.pop_back();
    }
    for (size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->setUid(uids[i]);
    while (tiles_.size() < uids.size()) {
      tiles_.push_back(std::make_unique<NativeTile>(static_cast<int>(tiles_.size()), &scene_, &counts_));
      tiles_.back()->setUid(uids[tiles_.size() - 1]);
      hub_->add(tiles_.back().get());
    }
    // Delegates of new rows attach their items while the model grows.
    model_.setUids(uids);
  }
  void setGeometries(const std::vector<QRect>& rects) override { model_.setRects(rects); }
  void setFillMode(int mode) override { scene_.setFillMode(mode); }
  void setOverlay(const std::vector<OverlayLine>& lines, bool visible) override {
    scene_.setOverlayVisible(visible);
    model_.setOverlay(lines);
  }
  QImage grab() override { return view_->grabWindow(); }
  void shutdown() override {
    if (!hub_) return;
    for (auto& t : tiles_) hub_->remove(t.get());
    hub_.reset();
    tiles_.clear();  // their untaken tokens go with them
  }
  const FrameCounts& counts() const override { return counts_; }

 private:
  TileModel model_;
  WallScene scene_;
  FrameCounts counts_;
  std::unique_ptr<TargetHub> hub_;
  std::vector<std::unique_ptr<NativeTile>> tiles_;
  std::unique_ptr<QQuickView> view_;
};

}  // namespace

std::unique_ptr<WallDisplay> makeNativeDisplay() { return std::make_unique<NativeDisplay>(); }
