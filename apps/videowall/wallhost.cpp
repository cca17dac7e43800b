/*
 * Runs the wall: it holds the tile order, speaker, selection, fill mode and frame cap, and pushes
 * them to the display. Keys and scheduled --at actions meet in runAction, which changes this state
 * and then lays out or redraws what depends on it. A tile's index in order_ is also its index in
 * the rectangles and overlay lines, so the three are always built from the same order. A timer
 * refreshes the figures, and a second one ends the run when a frame or time limit was given.
 */
#include "wallhost.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>

#include <algorithm>
#include <cstdio>

#include "renderermanager.h"
#include "txvideoframedispatcher.h"
#include "walllayout.h"

namespace {

// The words are those runAction accepts for "fill", so the F key can pass the result straight on.
const char* fillName(int mode) {
  switch (mode) {
    case 0: return "stretch";
    case 2: return "crop";
    default: return "fit";
  }
}

const char* formatName(int code) {
  switch (code) {
    case 0: return "yuv420p";
    case 23: return "nv12";
    case 28: return "bgra";
    default: return "?";
  }
}

}  // namespace

// Matches the exact lower-case name; 0 means unknown, which runAction reports as failure.
int keyByName(const QString& name) {
  static const std::pair<const char*, int> kKeys[] = {
      {"q", Qt::Key_Q},     {"esc", Qt::Key_Escape}, {"tab", Qt::Key_Tab},     {"enter", Qt::Key_Return},
      {"p", Qt::Key_P},     {"del", Qt::Key_Delete}, {"a", Qt::Key_A},         {"f", Qt::Key_F},
      {"plus", Qt::Key_Plus}, {"minus", Qt::Key_Minus}, {"o", Qt::Key_O}};
  for (const auto& [n, key] : kKeys) {
    if (name == QLatin1String(n)) return key;
  }
  return 0;
}

WallHost::WallHost(const Options& options, MediaEngine* engine, WallDisplay* display,
                   std::shared_ptr<TxVideoFrameDispatcher> dispatcher)
    : options_(options), engine_(engine), display_(display), dispatcher_(std::move(dispatcher)),
      fill_(options.fillMode), fpsCap_(options.fpsCap), overlay_(options.overlay) {
  for (const StreamInfo& s : engine_->streams()) order_.push_back(s.uid);
  speaker_ = options.speakerUid;
}

// The event filter goes in first so that no early resize is missed, and tiles are set before
// relayout because geometry applies only to tiles that exist.
void WallHost::start(std::function<void()> finished) {
  finished_ = std::move(finished);
  display_->window()->installEventFilter(this);
  display_->setFillMode(fill_);
  display_->setTiles(order_);
  relayout();
  display_->show();
  clock_.start();
  figuresClock_.start();
  connect(&figures_, &QTimer::timeout, this, [this] { refreshOverlay(); });
  figures_.start(500);
  refreshOverlay();
  for (const ScheduledAction& a : options_.actions) {
    // Counted when scheduled, not when run, so framesReached cannot end the run while an action is
    // still to come.
    ++pendingActions_;
    // The action is copied into the lambda, which runs long after the loop variable is gone. 1.5 s
    // becomes 1500 ms.
    QTimer::singleShot(static_cast<int>(a.atSeconds * 1000), this, [this, a] {
      if (!runAction(a.action, a.argument)) {
        std::fprintf(stderr, "videowall: --at %g:%s:%s names nothing on the wall\n", a.atSeconds,
                     qPrintable(a.action), qPrintable(a.argument));
      }
      // --frames counts from the wall's last change.
      --pendingActions_;
      baseline_ = display_->counts().received;
    });
  }
  // With neither limit nothing watches for the end, and the wall runs until finish is called by a
  // key or the application quits.
  if (options_.frames > 0 || options_.seconds > 0) {
    connect(&endCheck_, &QTimer::timeout, this, [this] { checkEnd(); });
    endCheck_.start(20);
  }
}

int WallHost::indexOf(long long uid) const {
  auto it = std::find(order_.begin(), order_.end(), uid);
  return it == order_.end() ? -1 : static_cast<int>(it - order_.begin());
}

void WallHost::relayout() {
  // With no speaker, or one that is off the wall, indexOf gives -1.
  const auto rects = layoutWall(display_->areaSize(), static_cast<int>(order_.size()), indexOf(speaker_));
  display_->setGeometries(rects);
  refreshOverlay();
}

// Returns false when the action or its argument fits nothing here. Each branch checks before it
// changes anything, so a refused action leaves the wall as it was.
bool WallHost::runAction(const QString& action, const QString& argument) {
  if (action == "key") {
    // As if pressed on the window.
    const int key = keyByName(argument);
    if (!key) return false;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    // Delivered at once, through eventFilter, which may call runAction again before this returns;
    // that is why the event can live on the stack.
    QCoreApplication::sendEvent(display_->window(), &press);
    return true;
  }
  if (action == "fill") {
    const int mode = argument == "stretch" ? 0 : argument == "fit" ? 1 : argument == "crop" ? 2 : -1;
    if (mode < 0) return false;
    fill_ = mode;
    display_->setFillMode(fill_);
    refreshOverlay();
    return true;
  }
  if (action == "fps") {
    bool ok = false;
    const int fps = argument.toInt(&ok);
    // The cap shown in the overlay changes only if the library accepted the value.
    if (!ok || !RendererManager::Instance().SetFps(fps)) return false;
    fpsCap_ = fps;
    refreshOverlay();
    return true;
  }
  // The actions from here on all take a decimal uid.
  bool ok = false;
  const long long uid = argument.toLongLong(&ok, 10);
  if (!ok) return false;
  if (action == "speaker") {
    // 0 is allowed and means no speaker.
    if (uid != 0 && indexOf(uid) < 0) return false;
    speaker_ = uid;
    relayout();
    return true;
  }
  if (action == "pause" || action == "resume") return engine_->setPaused(uid, action == "pause");
  if (action == "fail-map") {
    const auto road = roads_.find(uid);
    if (road == roads_.end()) return false;
    road->second->failMaps = true;
    return true;
  }
  if (action == "remove") {
    const int i = indexOf(uid);
    if (i < 0 || order_.size() <= 1) return false;  // the wall keeps at least one tile
    order_.erase(order_.begin() + i);
    removed_.push_back(uid);
    // Notes how many frames the stream had produced on leaving, so those made while it is off the
    // wall are not counted as dropped.
    removedAt_[uid] = engine_->produced(uid);
    if (speaker_ == uid) speaker_ = 0;
    // Of 4 tiles with the last one selected (3), removing one leaves indices 0 to 2, so the
    // selection moves to 2.
    selected_ = std::min(selected_, static_cast<int>(order_.size()) - 1);
    display_->setTiles(order_);
    relayout();
    return true;
  }
  if (action == "add") {
    auto it = std::find(removed_.begin(), removed_.end(), uid);
    if (it == removed_.end()) return false;
    removed_.erase(it);
    // Adds this absence to earlier ones: gone at 100 produced and back at 160 makes 60 more. It
    // has to be read before the entry in removedAt_ is erased.
    away_[uid] += engine_->produced(uid) - removedAt_[uid];
    removedAt_.erase(uid);
    // A returning tile joins at the end, not in its old place.
    order_.push_back(uid);
    display_->setTiles(order_);
    relayout();
    return true;
  }
  return false;
}

// Returning true swallows the event. Handled keys are swallowed, while resizes and mouse presses
// go on to the window.
bool WallHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched != display_->window()) return false;
  switch (event->type()) {
    case QEvent::Resize:
      // After the window took its new size: the display reads it back.
      QMetaObject::invokeMethod(this, [this] { relayout(); }, Qt::QueuedConnection);
      break;
    case QEvent::MouseButtonPress: {
      const QPoint pos = static_cast<QMouseEvent*>(event)->pos();
      // The same layout call as in relayout, so a click is tested against the rectangles on
      // screen. A click outside them all keeps the selection.
      const auto rects = layoutWall(display_->areaSize(), static_cast<int>(order_.size()), indexOf(speaker_));
      for (size_t i = 0; i < rects.size(); ++i) {
        if (rects[i].contains(pos)) selected_ = static_cast<int>(i);
      }
      refreshOverlay();
      break;
    }
    case QEvent::KeyPress: {
      const auto* key = static_cast<QKeyEvent*>(event);
      const long long sel = order_.empty() ? 0 : order_[static_cast<size_t>(selected_)];
      const QString uid = QString::number(sel);
      switch (key->key()) {
        case Qt::Key_Tab:
          selected_ = order_.empty() ? 0 : (selected_ + 1) % static_cast<int>(order_.size());
          refreshOverlay();
          return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
          // On the tile that is already speaker, Enter clears it.
          runAction("speaker", speaker_ == sel ? "0" : uid);
          return true;
        case Qt::Key_P:
          runAction(engine_->isPaused(sel) ? "resume" : "pause", uid);
          return true;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
          runAction("remove", uid);
          return true;
        case Qt::Key_A:
          if (!removed_.empty()) runAction("add", QString::number(removed_.back()));
          return true;
        case Qt::Key_F:
          // Cycles stretch (0), fit (1), crop (2) and back to stretch.
          runAction("fill", fillName((fill_ + 1) % 3));
          return true;
        case Qt::Key_Plus:
        case Qt::Key_Equal:
          // Steps of 5, held to 30 at the top and 2 at the bottom: 28 goes to 30, and 5 goes down
          // to 2.
          runAction("fps", QString::number(std::min(30, fpsCap_ + 5)));
          return true;
        case Qt::Key_Minus:
          runAction("fps", QString::number(std::max(2, fpsCap_ - 5)));
          return true;
        case Qt::Key_O:
          overlay_ = !overlay_;
          refreshOverlay();
          return true;
        case Qt::Key_Q:
        case Qt::Key_Escape:
          finish();
          return true;
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  return false;
}

void WallHost::refreshOverlay() {
  // The clock is not running during start's first relayout; dt is then 0 and no rate is worked
  // out.
  const double dt = figuresClock_.isValid() ? figuresClock_.restart() / 1000.0 : 0;
  const FrameCounts& counts = display_->counts();
  if (dt > 0.2) {
    for (const long long uid : order_) {
      const uint64_t n = display_->drawn(uid);
      // min keeps the unsigned difference from wrapping if the counter ever falls below its last
      // value. 15 more frames with dt at 0.5 s give 30 fps.
      fps_[uid] = (n - std::min(n, lastDrawn_[uid])) / dt;
      lastDrawn_[uid] = n;
    }
    const uint64_t ticks = dispatcher_->tickCount();
    tickRate_ = (ticks - lastTicks_) / dt;
    lastTicks_ = ticks;
  }
  const auto rects = layoutWall(display_->areaSize(), static_cast<int>(order_.size()), indexOf(speaker_));
  const auto streams = engine_->streams();
  std::vector<OverlayLine> lines;
  for (size_t i = 0; i < order_.size() && i < rects.size(); ++i) {
    const long long uid = order_[i];
    // A line is added even for a uid the engine does not list, with empty text, so later lines
    // stay with their tiles.
    OverlayLine line;
    line.rect = rects[i];
    line.selected = static_cast<int>(i) == selected_ && order_.size() > 1;
    auto s = std::find_if(streams.begin(), streams.end(), [uid](const StreamInfo& x) { return x.uid == uid; });
    if (s != streams.end()) {
      const uint64_t drawn = display_->drawn(uid);
      // Compared with what was produced while on the wall; should drawn be ahead, the overlay
      // shows 0 dropped.
      const uint64_t produced = producedOnWall(uid, engine_->produced(uid));
      const auto vs = counts.videoSize.find(uid);
      const QSize size = vs == counts.videoSize.end() ? QSize() : vs->second;
      line.text = QString("%1 %2%3%4\n%5x%6 %7\n%8 fps, %9 dropped")
                      .arg(uid)
                      .arg(s->name)
                      .arg(s->shareScreen ? " [screen]" : "")
                      .arg(engine_->isPaused(uid) ? " [paused]" : "")
                      .arg(size.width())
                      .arg(size.height())
                      .arg(formatName(s->format))
                      .arg(fps_[uid], 0, 'f', 1)
                      .arg(produced > drawn ? produced - drawn : 0);
      if (const auto road = roads_.find(uid); road != roads_.end()) {
        const TileRoad& r = *road->second;
        line.text += QString("\n%1").arg(roadName(r.road.load()));
        if (r.mapFailures.load() > 0) line.text += QString(", %1 map failures").arg(r.mapFailures.load());
      } else if (!roads_.empty()) {
        line.text += "\nsoftware";  // a file among hardware participants
      }
      // Figures of the whole wall appear once, on the first tile.
      if (i == 0) {
        line.text += QString("\ndispatcher %1 ticks/s, %2, cap %3")
                         .arg(tickRate_, 0, 'f', 1)
                         .arg(fillShown())
                         .arg(fpsCap_);
      }
    }
    // Switching the overlay off empties the text but still sends the lines, so the selection keeps
    // reaching the display.
    if (!overlay_) line.text.clear();
    lines.push_back(line);
  }
  display_->setOverlay(lines, true);
}

// True once each tile that is not paused has taken in the wanted number of frames since the last
// scheduled action. With 40 in baseline_ and 100 received, --frames 60 is met. Paused tiles are
// skipped, as they would hold the run open.
bool WallHost::framesReached() const {
  if (options_.frames <= 0 || pendingActions_ > 0) return false;
  const FrameCounts& counts = display_->counts();
  for (long long uid : order_) {
    if (engine_->isPaused(uid)) continue;
    auto it = counts.received.find(uid);
    auto base = baseline_.find(uid);
    const uint64_t since = (it == counts.received.end() ? 0 : it->second) -
                           (base == baseline_.end() ? 0 : base->second);
    if (since < static_cast<uint64_t>(options_.frames)) return false;
  }
  return true;
}

// Looks at the whole run, not at baseline_, and includes paused tiles.
std::vector<long long> WallHost::tilesWithoutFrames() const {
  std::vector<long long> out;
  const FrameCounts& counts = display_->counts();
  for (long long uid : order_) {
    auto it = counts.received.find(uid);
    if (it == counts.received.end() || it->second == 0) out.push_back(uid);
  }
  return out;
}

QString WallHost::fillShown() const { return display_->alwaysStretches() ? "stretch" : fillName(fill_); }

// Takes the absences off the total: with 60 frames made while away, 200 produced count as 140.
// Both subtractions are clamped so that they stop at 0.
uint64_t WallHost::producedOnWall(long long uid, uint64_t produced) const {
  uint64_t off = 0;
  if (const auto a = away_.find(uid); a != away_.end()) off += a->second;
  // Still off the wall: what came after it left.
  if (const auto r = removedAt_.find(uid); r != removedAt_.end()) off += produced - std::min(produced, r->second);
  return produced - std::min(produced, off);
}

void WallHost::finish() {
  if (done_) return;
  // Set before the callback, so a second call from a key or timer does nothing.
  done_ = true;
  endCheck_.stop();
  figures_.stop();
  // A last refresh, so the overlay is current when finished_ runs.
  refreshOverlay();
  if (finished_)
    finished_();
  else
    QCoreApplication::quit();
}

void WallHost::checkEnd() {
  if (done_) return;
  const double t = elapsedSeconds();
  // --seconds takes precedence; with --frames alone the timeout ends a wall whose tiles never get
  // enough frames.
  const double limit = options_.seconds > 0 ? options_.seconds : options_.timeoutSeconds;
  if (framesReached() || t >= limit) finish();
}
