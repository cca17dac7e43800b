// The qml mode: one QQuickView shows a Repeater over the tile model; each delegate is a QtAV
// renderer with the library's QmlOpenglItem bound to it, registered here as a render target.
#include "qmlwall.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <algorithm>
#include <atomic>

#include <ostrel/txvideoimagebuffer.h>

#include "qmlopenglitem.h"
#include "renderermanager.h"
#include "txquickvideorenderdelegate.h"
#include "txvideoframedispatcher.h"
#include "targethub.h"
#include "walldisplay.h"

namespace {

// Counts frames as the QML item takes them in, like the widgets mode's tile.
class CountingTarget : public TxVideoRenderProxyItem {
 public:
  CountingTarget(QmlOpenglItem* item, FrameCounts* counts) : item_(item), counts_(counts) {}
  QmlOpenglItem* item() const { return item_; }
  qint64 uid() override { return target()->uid(); }
  QString uidString() override { return target()->uidString(); }
  // Takes the size here, while the packet's buffer is at hand, and leaves it in videoSize_ for
  // postProcessVideoFrame to file under the uid; a packet without a buffer leaves the last size
  // standing.
  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    if (packet && packet->buffer) {
      const TxVideoSize s = packet->buffer->size();
      videoSize_.store(QSize(s.width, s.height));
    }
    target()->preProcessVideoFrame(packet);
  }
  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    target()->postProcessVideoFrame(packet);
    // The item gets the packet in either case, but one without a context is not counted as
    // received.
    if (!packet || !packet->context) return;
    ++counts_->received[packet->uid];
    const QSize size = videoSize_.load();
    // Still empty until a first buffer has been measured, so no entry is made and readers of the
    // map see the uid as having no size yet.
    if (!size.isEmpty()) counts_->videoSize[packet->uid] = size;
  }

 private:
  TxVideoRenderProxyItem* target() const { return static_cast<TxVideoRenderProxyItem*>(item_); }
  QmlOpenglItem* item_;
  FrameCounts* counts_;  // GUI thread only
  // Width and height travel as one value: going from 640x360 to 1280x720, the GUI thread reads one
  // or the other, not 1280x360.
  std::atomic<QSize> videoSize_{QSize()};  // written on the dispatch thread
};

class QmlDisplay : public WallDisplay {
 public:
  ~QmlDisplay() override { shutdown(); }

  bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size,
              QString* error) override {
    TxOpenglUtils::registerQmlType();
    view_ = std::make_unique<QQuickView>();
    // QtAV's QML module comes from its plugin, found on the import path as a host finds it.
    view_->engine()->addImportPath(QStringLiteral(VW_QML_IMPORT_DIR));
    view_->setTitle("videowall");
    view_->setColor(Qt::black);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    RendererManager::Instance().SetContextObject(view_->rootContext());
    hub_ = std::make_unique<TargetHub>(dispatcher);
    QObject::connect(&scene_, &WallScene::attached, &scene_, [this](QQuickItem* item) { attach(item); });
    QObject::connect(&scene_, &WallScene::detached, &scene_, [this](QQuickItem* item) { detach(item); });
    view_->rootContext()->setContextProperty("tiles", &model_);
    view_->rootContext()->setContextProperty("wall", &scene_);
#ifdef VW_HAVE_ITEM_MANAGER
    view_->rootContext()->setContextProperty("videoManager", hub_->manager());
#endif
    view_->resize(size);
    return loadWallScene(*view_, QUrl("qrc:/videowall/qml/WallQtav.qml"), error);
  }
  QObject* window() override { return view_.get(); }
  QSize areaSize() const override { return view_->size(); }
  void show() override { view_->show(); }

  void setTiles(const std::vector<long long>& uids) override { model_.setUids(uids); }
  void setGeometries(const std::vector<QRect>& rects) override { model_.setRects(rects); }
  void setFillMode(int mode) override { scene_.setFillMode(mode); }
  void setOverlay(const std::vector<OverlayLine>& lines, bool visible) override {
    scene_.setOverlayVisible(visible);
    model_.setOverlay(lines);
  }
  QImage grab() override { return view_->grabWindow(); }
  void shutdown() override {
    // A missing hub means create never ran or shutdown already did, which lets the destructor call
    // this again after an explicit shutdown.
    if (!hub_) return;
    for (auto& t : targets_) release(*t);
    targets_.clear();
    // Last, since release needs the hub for each target. From here on attach ignores new items,
    // and detach calls from the dying view find targets_ empty.
    hub_.reset();
  }
  const FrameCounts& counts() const override { return counts_; }

 private:
  void attach(QQuickItem* item) {
    auto* target = qobject_cast<QmlOpenglItem*>(item);
    // Items of another type are passed over, and so is anything that arrives after shutdown.
    if (!target || !hub_) return;
    targets_.push_back(std::make_unique<CountingTarget>(target, &counts_));
    hub_->add(targets_.back().get());
  }
  void detach(QQuickItem* item) {
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [item](const std::unique_ptr<CountingTarget>& t) { return t->item() == item; });
    // Normal after shutdown, which released the targets before the delegates went.
    if (it == targets_.end()) return;
    release(**it);
    // The hub promises no more calls once remove has returned, so the wrapper may be freed only
    // after release.
    targets_.erase(it);
  }
  // GPU state first, then out of the manager.
  void release(CountingTarget& t) {
    t.item()->predestroy();
    hub_->remove(&t);
  }

  TileModel model_;
  WallScene scene_;
  FrameCounts counts_;
  std::unique_ptr<TargetHub> hub_;
  std::vector<std::unique_ptr<CountingTarget>> targets_;
  std::unique_ptr<QQuickView> view_;  // first to go: its delegates detach while the rest lives
};

}  // namespace

std::unique_ptr<WallDisplay> makeQmlDisplay() { return std::make_unique<QmlDisplay>(); }
