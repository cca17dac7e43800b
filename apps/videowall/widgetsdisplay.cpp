// The widgets mode: one TxVideoRenderWidget per tile, registered with the item manager, which the
// dispatcher feeds.
#include <QMetaObject>

#include <algorithm>

#include "txvideoframedispatcher.h"
#include "txvideoitemmanager.h"
#include "txvideorenderwidget.h"
#include "walldisplay.h"
#include "widgetwall.h"

namespace {

// Counts the frames the widget takes in for the overlay and the stats.
class WidgetTile : public TxVideoRenderWidget {
 public:
  WidgetTile(QWidget* parent, FrameCounts* counts) : TxVideoRenderWidget(parent), counts_(counts) {}

  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    TxVideoRenderWidget::postProcessVideoFrame(packet);
    if (packet && packet->context && isVisible()) ++counts_->received[packet->uid];
  }

 private:
  FrameCounts* counts_;  // GUI thread only, like postProcessVideoFrame
};

TxVideoRenderWidget::FillMode widgetFill(int mode) {
  switch (mode) {
    case 0: return TxVideoRenderWidget::Stretch;
    case 2: return TxVideoRenderWidget::PreserveAspectCrop;
    default: return TxVideoRenderWidget::PreserveAspectFit;
  }
}

class WidgetsDisplay : public WallDisplay {
 public:
  ~WidgetsDisplay() override { shutdown(); }

  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size,
              QString*) override {
    window_ = std::make_unique<WallWindow>();
    window_->resize(size);
    manager_ = std::make_unique<TxVideoItemManager>();
    QObject::connect(manager_.get(), &TxVideoItemManager::videoSizeChanged, window_.get(),
                     [this](const QString& uid, int w, int h) {
                       counts_.videoSize[uid.toLongLong()] = QSize(w, h);
                     });
    manager_->setVideoFrameDispatcher(dispatcher);
    return true;
  }
  QObject* window() override { return window_.get(); }
  QSize areaSize() const override { return window_->size(); }
  void show() override { window_->show(); }

  void setTiles(const std::vector<long long>& uids) override {
    while (tiles_.size() > uids.size()) {
      release(tiles_.back());
      tiles_.pop_back();
    }
    for (size_t i = 0; i < uids.size(); ++i) {
      if (i == tiles_.size()) {
        auto* t = new WidgetTile(window_.get(), &counts_);
        t->setFillMode(widgetFill(fill_));
        t->setUid(uids[i]);
        tiles_.push_back(t);
        manager_->addRenderItem(t);
        t->show();
      } else if (tiles_[i]->uid() != uids[i]) {
        tiles_[i]->setUid(uids[i]);  // rebinding: the next tick brings the new uid's frames
      }
    }
    window_->overlay()->raise();
  }
  void setGeometries(const std::vector<QRect>& rects) override {
    for (size_t i = 0; i < tiles_.size() && i < rects.size(); ++i) tiles_[i]->setGeometry(rects[i]);
  }
  void setFillMode(int mode) override {
    fill_ = mode;
    for (auto* t : tiles_) t->setFillMode(widgetFill(mode));
  }
  void setOverlay(const std::vector<OverlayLine>& lines, bool visible) override {
    window_->overlay()->setVisible(visible);
    if (visible) window_->overlay()->setLines(lines);
  }
  QImage grab() override { return window_->grab().toImage(); }
  void shutdown() override {
    if (!manager_) return;
    for (auto* t : tiles_) release(t);
    tiles_.clear();
    manager_.reset();
  }
  const FrameCounts& counts() const override { return counts_; }

 private:
  // GPU state first, then out of the manager, then gone.
  void release(WidgetTile* t) {
    t->predestroy();
    manager_->removeRenderItem(t);
    delete t;
  }

  std::unique_ptr<WallWindow> window_;
  std::unique_ptr<TxVideoItemManager> manager_;
  std::vector<WidgetTile*> tiles_;
  FrameCounts counts_;
  int fill_ = 1;
};

}  // namespace

std::unique_ptr<WallDisplay> makeWidgetsDisplay() { return std::make_unique<WidgetsDisplay>(); }
