#pragma once
// The QML modes' shared parts: the tile model the scene's Repeater shows, and the object QML talks
// to ("wall": fill mode, overlay switch, attach/detach of each tile's video item).

#include <QAbstractListModel>
#include <QRect>
#include <QString>

#include <vector>

#include "walldisplay.h"

class TileModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { UidRole = Qt::UserRole + 1, RectRole, OverlayRole, SelectedRole };

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Rows are kept, added or removed at the end, so the scene's delegates (and their video items)
  // persist and are rebound to new uids in place.
  void setUids(const std::vector<long long>& uids);
  void setRects(const std::vector<QRect>& rects);
  void setOverlay(const std::vector<OverlayLine>& lines);
  long long uidAt(int row) const;

 private:
  struct Row {
    long long uid = 0;
    QRect rect;
    QString overlay;
    bool selected = false;
  };
  std::vector<Row> rows_;
};

class QQuickItem;
class QQuickView;
class QUrl;

// Loads a wall scene into the view; on failure `error` gets QML's own messages.
bool loadWallScene(QQuickView& view, const QUrl& source, QString* error);

class WallScene : public QObject {
  Q_OBJECT
  Q_PROPERTY(int fillMode READ fillMode NOTIFY fillModeChanged)
  Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY overlayVisibleChanged)
 public:
  int fillMode() const { return fill_; }
  void setFillMode(int mode) {
    if (mode == fill_) return;
    fill_ = mode;
    emit fillModeChanged();
  }
  bool overlayVisible() const { return overlay_; }
  void setOverlayVisible(bool on) {
    if (on == overlay_) return;
    overlay_ = on;
    emit overlayVisibleChanged();
  }

  // From each tile delegate: its video item came or goes.
  Q_INVOKABLE void attach(QQuickItem* item) { emit attached(item); }
  Q_INVOKABLE void detach(QQuickItem* item) { emit detached(item); }
  // From a native tile delegate: the video item of model row `row`.
  Q_INVOKABLE void attachAt(int row, QQuickItem* item) { emit attachedAt(row, item); }

 signals:
  void fillModeChanged();
  void overlayVisibleChanged();
  void attached(QQuickItem* item);
  void detached(QQuickItem* item);
  void attachedAt(int row, QQuickItem* item);
  // To the native tiles: tile `row` has a frame waiting under `token`; `shownWidth` is its width on
  // screen (the sample aspect applied), which with the turn and mirror places and turns the item.
  void frameReady(int row, int rotation, bool mirrored, int token, int width, int height, double shownWidth);

 private:
  int fill_ = 1;
  bool overlay_ = true;
};
