#pragma once
// One way of showing the wall (painter, widgets, QML with the QtAV renderer, QML native). The host
// tells it which uid each tile shows and where the tiles go; the display owns the window and the
// render targets, and counts the frames each uid's tile received.
//
// Threads: everything on the GUI thread.

#include <QImage>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include <map>
#include <memory>
#include <vector>

class TxVideoFrameDispatcher;

// Frames received per uid by the tiles, counted on the GUI thread when a target takes a frame in;
// frames drawn where the display draws them itself (the library's targets count their own).
struct FrameCounts {
  std::map<long long, uint64_t> received;
  std::map<long long, uint64_t> drawn;
  std::map<long long, QSize> videoSize;
};

struct OverlayLine {
  QRect rect;
  QString text;
  bool selected = false;
};

class WallDisplay {
 public:
  virtual ~WallDisplay() = default;
  // Creates the window and whatever joins the targets to the dispatcher. False (with *error set)
  // when the mode cannot run here.
  virtual bool create(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher, QSize size,
                      QString* error) = 0;
  // The window, for events and geometry.
  virtual QObject* window() = 0;
  virtual QSize areaSize() const = 0;
  virtual void show() = 0;
  // Tile i shows uids[i]; tiles are rebound in place, added or released as the count changes.
  virtual void setTiles(const std::vector<long long>& uids) = 0;
  virtual void setGeometries(const std::vector<QRect>& rects) = 0;
  virtual void setFillMode(int mode) = 0;
  virtual void setOverlay(const std::vector<OverlayLine>& lines, bool visible) = 0;
  // The whole window as it is on screen now.
  virtual QImage grab() = 0;
  // Releases the targets (GPU state first) and unregisters them; the window stays until destroyed.
  virtual void shutdown() = 0;
  virtual const FrameCounts& counts() const = 0;
  // Frames of `uid` that reached the screen: the library's per-uid drawn figure, unless the display
  // draws itself.
  virtual uint64_t drawn(long long uid) const;
  // The display's renderer stretches every picture to its tile, whatever the fill mode.
  virtual bool alwaysStretches() const { return false; }
};

std::unique_ptr<WallDisplay> makePainterDisplay();
std::unique_ptr<WallDisplay> makeWidgetsDisplay();  // null when not built
std::unique_ptr<WallDisplay> makeQmlDisplay();     // null when not built
std::unique_ptr<WallDisplay> makeNativeDisplay();  // null when not built
