// The fallback painter mode: tiles are plain widgets, render targets of the demo's own, that convert
// frames on the dispatch thread and paint them with QPainter.
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <mutex>

extern "C" {
#include <libswscale/swscale.h>
}

#include <ostrel/txpixelformat.h>
#include <ostrel/txvideoimagebuffer.h>

#include "targethub.h"
#include "renderermanager.h"
#include "txvideoframedispatcher.h"
#include "txvideotransform.h"
#include "walldisplay.h"
#include "widgetwall.h"

namespace {

// How a tile turns the picture: by `rotation` degrees clockwise, then mirrored left-right
// when `mirrored` (the library's renderers show a packet's rotation and mirroring this way).
struct DisplayTurn {
  int rotation = 0;
  bool mirrored = false;
};

// Frames pass through two slots: preProcessVideoFrame converts into pending_ on the dispatch
// thread, postProcessVideoFrame moves that to shown_ on the GUI thread, and paintEvent draws
// shown_. There is one pending slot, so a newer frame replaces one not yet taken.
class PainterTile : public QWidget, public HostTarget {
 public:
  PainterTile(QWidget* parent, FrameCounts* counts) : QWidget(parent), counts_(counts) {
    // Tells Qt not to clear the background first, so paintEvent has to cover every pixel itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // The dispatch thread uses sws_, so the tile must be out of the hub before it is deleted, as
  // setTiles does.
  ~PainterTile() override { sws_freeContext(sws_); }

  qint64 uid() override {
    std::lock_guard<std::mutex> lock(idMutex_);
    return uid_;
  }
  QString uidString() override { return QString::number(uid()); }
  void setUid(long long uid) {
    {
      std::lock_guard<std::mutex> lock(idMutex_);
      uid_ = uid;
    }
    // Dropping both images keeps the former participant's picture from showing under the new uid.
    // The two locks are taken in turn, never together.
    std::lock_guard<std::mutex> lock(frameMutex_);
    pending_ = QImage();
    shown_ = QImage();
  }
  void setFillMode(int mode) {
    fill_ = mode;
    update();
  }
  // Both sides share one atomic, so the dispatch thread cannot pair a new width with an old
  // height. 640x360 is stored as 640 * 65536 + 360 = 41943400.
  void setTileSize(QSize s) { tileSize_.store(s.width() << 16 | s.height()); }

  // Dispatch thread: convert while the engine buffer is there.
  void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    const auto& buf = packet->buffer;
    if (!buf) return;
    const TxVideoSize s = buf->size();
    const int fmt = buf->format();
    // swscale reads as much as the format and size imply, so a buffer shorter than that is skipped
    // before it gets there.
    if (s.width <= 0 || s.height <= 0 || !buf->data() ||
        buf->dataSize() < TxPixelFormatEx(fmt).frameSize(s.width, s.height)) {
      return;
    }
    ovk::processVideoTransformData(packet, mirrorLog_);
    const DisplayTurn turn{packet->rotation, packet->mirrored};
    // Convert at no more than the tile's size: the painter only scales down from here.
    const int packed = tileSize_.load();
    // Until the first setTileSize the packed value is 0; both sides then become 1 and the image
    // comes out at the 2x2 minimum.
    int tw = std::max(1, packed >> 16), th = std::max(1, packed & 0xffff);
    // The image is converted before it is turned, so for 90 or 270 degrees it has to fit the tile
    // with its sides swapped.
    if (turn.rotation % 180 != 0) std::swap(tw, th);
    // Pixels that are not square: the picture is converted at its display shape.
    const TxColorDescription& colour = buf->colorDescription();
    // For example, 720x576 with a sample aspect of 16:15 is shown 768 wide.
    const double shownWidth = s.width * double(colour.sampleAspect());
    // The factor never exceeds 1, so small pictures are not enlarged here. 1280x720 for a 640x480
    // tile gives min(1, 0.5, 0.67) = 0.5, hence 640x360.
    const double k = std::min({1.0, double(tw) / shownWidth, double(th) / s.height});
    const int dw = std::max(2, int(shownWidth * k)), dh = std::max(2, int(s.height * k));
    const int avFmt = txToAVPixelFormat(fmt);
    if (avFmt < 0) return;
    // Returns the same context while the parameters match, else frees it and makes a new one, so
    // the result must replace sws_.
    sws_ = sws_getCachedContext(sws_, s.width, s.height, static_cast<AVPixelFormat>(avFmt), dw, dh,
                                AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return;
    if (colour.hasColor()) {
      const int space = colour.matrix == TxColorMatrix::BT709    ? SWS_CS_ITU709
                        : colour.matrix == TxColorMatrix::BT2020 ? SWS_CS_BT2020
                                                                 : SWS_CS_ITU601;
      // The output is full-range RGB; 0 leaves brightness alone, and 1 << 16 is 1.0 in 16.16 fixed
      // point for contrast and saturation.
      sws_setColorspaceDetails(sws_, sws_getCoefficients(space), colour.range == TxColorRange::Full ? 1 : 0,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    const TxPixelFormatEx ex(fmt);
    const uint8_t* src[4] = {};
    int srcStride[4] = {};
    for (int i = 0; i < ex.planeCount() && i < 4; ++i) {
      src[i] = buf->planeData(i);
      srcStride[i] = buf->planeStride(i);
    }
    // On little-endian machines this format lies in memory as B, G, R and a fourth byte, which
    // matches the BGRA output asked of swscale.
    QImage img(dw, dh, QImage::Format_RGB32);
    uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(img.bytesPerLine()), 0, 0, 0};
    sws_scale(sws_, src, srcStride, 0, s.height, dst, dstStride);
    // Locked only after the slow conversion, so painting does not wait for it. Image, turn and
    // size change together.
    std::lock_guard<std::mutex> lock(frameMutex_);
    pending_ = std::move(img);
    pendingTurn_ = turn;
    pendingSize_ = QSize(s.width, s.height);
  }

  // GUI thread.
  void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) override {
    {
      std::lock_guard<std::mutex> lock(frameMutex_);
      // Empty when the conversion step skipped the frame; nothing is counted or repainted then.
      if (pending_.isNull()) return;
      shown_ = std::move(pending_);
      pending_ = QImage();
      shownUid_ = packet->uid;
      undrawn_ = true;
      turn_ = pendingTurn_;
      counts_->videoSize[packet->uid] = pendingSize_;
    }
    ++counts_->received[packet->uid];
    // Paced to the frame-rate cap like the library's own targets.
    RendererManager::Instance().Update(this, RendererManager::UpdateFrame);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QImage img;
    DisplayTurn turn;
    {
      std::lock_guard<std::mutex> lock(frameMutex_);
      // QImage shares its pixels, so this copy is cheap and the drawing can run without the lock.
      img = shown_;
      turn = turn_;
    }
    if (img.isNull()) return;
    // Qt may repaint the same frame many times, for instance on a resize; the flag counts it once.
    if (undrawn_) {
      undrawn_ = false;
      ++counts_->drawn[shownUid_];
    }
    const bool sideways = turn.rotation % 180 != 0;
    const QSizeF shown = sideways ? QSizeF(img.height(), img.width()) : QSizeF(img.size());
    QSizeF target(width(), height());
    if (fill_ != 0) {
      // A 640x360 picture in a 320x320 tile: fit takes min(0.5, 0.89) and gives 320x180, crop
      // takes 0.89 and gives about 569x320, cut off at the sides.
      const double k = fill_ == 2 ? std::max(width() / shown.width(), height() / shown.height())
                                  : std::min(width() / shown.width(), height() / shown.height());
      target = shown * k;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setClipRect(rect());
    // Painter steps act on the image in reverse order: turned, then mirrored, then moved to the
    // centre. With scale and rotate swapped, a picture turned by 90 degrees would be flipped top
    // to bottom.
    p.translate(width() / 2.0, height() / 2.0);
    if (turn.mirrored) p.scale(-1, 1);
    p.rotate(turn.rotation);  // QPainter turns clockwise
    // The rectangle is given in turned coordinates, so a sideways picture needs its sides swapped
    // back.
    const QSizeF drawn = sideways ? QSizeF(target.height(), target.width()) : target;
    p.drawImage(QRectF(QPointF(-drawn.width() / 2, -drawn.height() / 2), drawn), img);
  }

 private:
  FrameCounts* counts_;
  bool undrawn_ = false;  // GUI thread: shown_ is a frame not painted yet
  long long shownUid_ = 0;
  mutable std::mutex idMutex_;  // guards: uid_
  long long uid_ = 0;
  std::mutex frameMutex_;  // guards: pending_, pendingTurn_, pendingSize_, shown_, turn_
  QImage pending_;
  DisplayTurn pendingTurn_;
  QSize pendingSize_;
  QImage shown_;
  DisplayTurn turn_;
  std::atomic<int> tileSize_{0};
  SwsContext* sws_ = nullptr;  // dispatch thread only
  static inline bx::LogThrottle mirrorLog_;  // the transform step's message, for all painter tiles
  int fill_ = 1;
};

class PainterDisplay : public WallDisplay {
 public:
  // Runs while all members are alive, so the tiles leave the hub before the window, their parent
  // widget, goes.
  ~PainterDisplay() override { shutdown(); }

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
    while (tiles_.size() > uids.size()) {
      PainterTile* t = tiles_.back();
      tiles_.pop_back();
      // The hub and the renderer manager were both given this raw pointer, so both must let go of
      // it before the delete.
      hub_->remove(t);
      RendererManager::Instance().Remove(t);
      delete t;
    }
    for (size_t i = 0; i < uids.size(); ++i) {
      // Happens once the existing tiles are used up. Going from 1001, 1002 to 1001, 1003, 1004
      // gives the second tile a new uid and creates a third.
      if (i == tiles_.size()) {
        auto* t = new PainterTile(window_.get(), &counts_);
        t->setFillMode(fill_);
        t->setUid(uids[i]);
        tiles_.push_back(t);
        hub_->add(t);
        t->show();
      } else if (tiles_[i]->uid() != uids[i]) {
        // Only for a changed uid, because setUid throws away the picture on show.
        tiles_[i]->setUid(uids[i]);
      }
    }
    // New child widgets are stacked on top of older ones and would hide the overlay.
    window_->overlay()->raise();
  }
  void setGeometries(const std::vector<QRect>& rects) override {
    for (size_t i = 0; i < tiles_.size() && i < rects.size(); ++i) {
      tiles_[i]->setGeometry(rects[i]);
      tiles_[i]->setTileSize(rects[i].size());
    }
  }
  void setFillMode(int mode) override {
    fill_ = mode;
    for (auto* t : tiles_) t->setFillMode(mode);
  }
  void setOverlay(const std::vector<OverlayLine>& lines, bool visible) override {
    window_->overlay()->setVisible(visible);
    if (visible) window_->overlay()->setLines(lines);
  }
  QImage grab() override { return window_->grab().toImage(); }
  void shutdown() override {
    // An empty hub_ marks a finished shutdown, so the destructor may call this again.
    if (!hub_) return;
    setTiles({});
    hub_.reset();
  }
  const FrameCounts& counts() const override { return counts_; }
  uint64_t drawn(long long uid) const override {
    // find does not add an entry for an unknown uid, as operator[] would.
    const auto it = counts_.drawn.find(uid);
    return it == counts_.drawn.end() ? 0 : it->second;
  }

 private:
  std::unique_ptr<WallWindow> window_;
  std::unique_ptr<TargetHub> hub_;
  std::vector<PainterTile*> tiles_;
  FrameCounts counts_;
  int fill_ = 1;
};

}  // namespace

std::unique_ptr<WallDisplay> makePainterDisplay() { return std::make_unique<PainterDisplay>(); }
