// The widgets mode: one TxVideoRenderWidget per tile, registered with the item manager.
#include <QMetaObject>

#include <algorithm>
#include <atomic>

#include <ostrel/txvideoimagebuffer.h>

#include "txvideoframedispatcher.h"
#include "targethub.h"
#include "txvideorenderwidget.h"
#include "walldisplay.h"
#include "widgetwall.h"

namespace {

// Counts the frames the widget takes in for the overlay and the stats.
class WidgetTile : public TxVideoRenderWidget {
 public:
  // Both hooks work on the widget's own packets: the size is noted in preProcessVideoFrame and
  // booked under the packet's uid in postProcessVideoFrame.
  WidgetTile(QWidget* parent, FrameCounts* counts) : TxVideoRenderWidget(parent), counts_(counts) {}

  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    TxVideoRenderWidget::postProcessVideoFrame(packet);
    // Packets without a context and frames that arrive while the tile is hidden stay out of the
    // figures.
    if (!packet || !packet->context || !isVisible()) return;
    ++counts_->received[packet->uid];
    // Empty until a buffer has been seen, so an empty size never replaces a known one in the
    // counts.
    const QSize size = videoSize_.load();
    if (!size.isEmpty()) counts_->videoSize[packet->uid] = size;
  }

  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    if (packet && packet->buffer) {
      const TxVideoSize s = packet->buffer->size();
      // Handed over through the atomic because counts_ must not be touched on this thread.
      videoSize_.store(QSize(s.width, s.height));
    }
    TxVideoRenderWidget::preProcessVideoFrame(packet);
  }

 private:
  FrameCounts* counts_;  // GUI thread only, like postProcessVideoFrame
  std::atomic<QSize> videoSize_{QSize()};  // written on the dispatch thread
};

// Mode 1 and any unknown value give the aspect-preserving fit.
TxVideoRenderWidget::FillMode widgetFill(int mode) {
  switch (mode) {
    case 0: return TxVideoRenderWidget::Stretch;
    case 2: return TxVideoRenderWidget::PreserveAspectCrop;
    default: return TxVideoRenderWidget::PreserveAspectFit;
  }
}

// Tiles are kept by position, not by uid: setTiles grows, shrinks or rebinds the list, and
// setGeometries places the widgets by the same index. create must come first, since the other
// steps use window_ and hub_.
class WidgetsDisplay : public WallDisplay {
 public:
  // Must release the tiles while window_ still exists, because as their parent it would otherwise
  // delete them without predestroy or removal from the hub.
  ~WidgetsDisplay() override { shutdown(); }

  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size,
              QString*) override {
    window_ = std::make_unique<WallWindow>();
    window_->resize(size);
    hub_ = std::make_unique<TargetHub>(dispatcher);
    return true;
  }
  QObject* window() override { return window_.get(); }
  QSize areaSize() const override { return window_->size(); }
  void show() override { window_->show(); }

  void setTiles(const std::vector<long long>& uids) override {
    // Widgets leave from the back whichever uid went: from {1, 2, 3} to {1, 3} the third widget is
    // released and the second is rebound from 2 to 3.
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
        hub_->add(t);
        t->show();
      } else if (tiles_[i]->uid() != uids[i]) {
        tiles_[i]->setUid(uids[i]);  // rebinding: the next tick brings the new uid's frames
      }
    }
    // A new child is stacked above its older siblings and would cover the figures.
    window_->overlay()->raise();
  }
  void setGeometries(const std::vector<QRect>& rects) override {
    // The shorter list sets the end; tiles without a rectangle keep their old geometry.
    for (size_t i = 0; i < tiles_.size() && i < rects.size(); ++i) tiles_[i]->setGeometry(rects[i]);
  }
  void setFillMode(int mode) override {
    // Remembered for tiles that setTiles creates later.
    fill_ = mode;
    for (auto* t : tiles_) t->setFillMode(widgetFill(mode));
  }
  void setOverlay(const std::vector<OverlayLine>& lines, bool visible) override {
    window_->overlay()->setVisible(visible);
    if (visible) window_->overlay()->setLines(lines);
  }
  QImage grab() override { return window_->grab().toImage(); }
  void shutdown() override {
    // A null hub_ means not created or already shut down, so a repeated call does nothing.
    if (!hub_) return;
    for (auto* t : tiles_) release(t);
    tiles_.clear();
    // Last, because release still needs the hub.
    hub_.reset();
  }
  const FrameCounts& counts() const override { return counts_; }

 private:
  // GPU state first, then out of the manager, then gone.
  void release(WidgetTile* t) {
    t->predestroy();
    hub_->remove(t);
    delete t;
  }

  std::unique_ptr<WallWindow> window_;
  std::unique_ptr<TargetHub> hub_;
  std::vector<WidgetTile*> tiles_;
  FrameCounts counts_;
  int fill_ = 1;
};

}  // namespace

std::unique_ptr<WallDisplay> makeWidgetsDisplay() { return std::make_unique<WidgetsDisplay>(); }
