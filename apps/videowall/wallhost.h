#pragma once
// The host side of the wall: which participants are on screen and in which order, the layout, the
// controls, the overlay figures, and the headless end of a run.
//
// Threads: GUI thread only.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "mediaengine.h"
#include "options.h"
#include "walldisplay.h"

class TxVideoFrameDispatcher;

// The key of a name --at's "key" control takes (q, esc, tab, enter, p, del, a, f, plus, minus, o);
// 0 for any other name.
int keyByName(const QString& name);

class WallHost : public QObject {
 public:
  WallHost(const Options& options, MediaEngine* engine, WallDisplay* display,
           std::shared_ptr<TxVideoFrameDispatcher> dispatcher);

  // The road of each uid's tile (hardware participants); tiles without one are software.
  void setRoads(std::map<long long, std::shared_ptr<TileRoad>> roads) { roads_ = std::move(roads); }

  // Builds the first layout and shows the window; `finished` runs once when a headless run is over.
  void start(std::function<void()> finished);

  // Controls (keys and --at); false when the argument names nothing on the wall.
  bool runAction(const QString& action, const QString& argument);

  std::vector<long long> shownUids() const { return order_; }
  double elapsedSeconds() const { return clock_.elapsed() / 1000.0; }
  bool framesReached() const;
  // Shown tiles that never received a frame.
  std::vector<long long> tilesWithoutFrames() const;
  double tickRate() const { return tickRate_; }
  // Frames the engine produced for `uid` while its tile was on the wall, out of `produced` in all.
  uint64_t producedOnWall(long long uid, uint64_t produced) const;
  // The fill mode the tiles show now ("stretch" for a display that always stretches).
  QString fillShown() const;
  // Ends the run as the end of --seconds does (figures refreshed, `finished` called).
  void finish();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();
  void refreshOverlay();
  void checkEnd();
  int indexOf(long long uid) const;

  Options options_;
  MediaEngine* engine_;
  WallDisplay* display_;
  std::shared_ptr<TxVideoFrameDispatcher> dispatcher_;
  std::vector<long long> order_;    // uids on screen, tile order
  std::vector<long long> removed_;  // most recent last
  long long speaker_ = 0;
  int selected_ = 0;
  int fill_ = 1;
  int fpsCap_ = 30;
  bool overlay_ = true;
  QTimer figures_;
  QTimer endCheck_;
  QElapsedTimer clock_;
  QElapsedTimer figuresClock_;
  std::map<long long, std::shared_ptr<TileRoad>> roads_;
  std::map<long long, uint64_t> lastDrawn_;
  std::map<long long, uint64_t> away_;       // frames produced while the tile was off the wall
  std::map<long long, uint64_t> removedAt_;  // produced count when the tile last left
  std::map<long long, double> fps_;
  uint64_t lastTicks_ = 0;
  double tickRate_ = 0;
  int pendingActions_ = 0;                  // --at controls still to run
  std::map<long long, uint64_t> baseline_;  // frames received when the wall last changed
  std::function<void()> finished_;
  bool done_ = false;
};
