/*
 * Keeps one row per tile and tells the scene exactly which rows and roles changed, so that
 * delegates are updated and not rebuilt. setUids alone decides the number of rows; setRects and
 * setOverlay fill in rows that exist, so they belong after it.
 */
#include "qmlwall.h"

#include <QQmlError>
#include <QQuickView>
#include <QStringList>
#include <QUrl>

int TileModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TileModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    // Sent as text because QML numbers are doubles, exact only up to 2^53, and a uid is 64 bits
    // wide.
    case UidRole: return QString::number(r.uid);
    case RectRole: return r.rect;
    case OverlayRole: return r.overlay;
    case SelectedRole: return r.selected;
    default: return {};
  }
}

QHash<int, QByteArray> TileModel::roleNames() const {
  return {{UidRole, "uidString"}, {RectRole, "tileRect"}, {OverlayRole, "overlayText"},
          {SelectedRole, "tileSelected"}};
}

long long TileModel::uidAt(int row) const {
  // 0 stands for "no such row".
  return row >= 0 && row < rowCount() ? rows_[static_cast<size_t>(row)].uid : 0;
}

void TileModel::setUids(const std::vector<long long>& uids) {
  const int have = rowCount(), want = static_cast<int>(uids.size());
  // Going from 5 tiles to 3 removes rows 2 + 1 to 4, that is 3 and 4. The begin call has to
  // precede the change and the end call follow it, or attached views lose track of the rows.
  if (want < have) {
    beginRemoveRows(QModelIndex(), want, have - 1);
    rows_.resize(uids.size());
    endRemoveRows();
  }
  for (int i = 0; i < std::min(have, want); ++i) {
    if (rows_[static_cast<size_t>(i)].uid == uids[static_cast<size_t>(i)]) continue;
    rows_[static_cast<size_t>(i)].uid = uids[static_cast<size_t>(i)];
    // Naming the role spares the delegate's other bindings a re-evaluation.
    emit dataChanged(index(i), index(i), {UidRole});
  }
  if (want > have) {
    beginInsertRows(QModelIndex(), have, want - 1);
    for (int i = have; i < want; ++i) {
      // Rectangle and overlay stay empty until the next setRects and setOverlay.
      Row r;
      r.uid = uids[static_cast<size_t>(i)];
      rows_.push_back(r);
    }
    endInsertRows();
  }
}

void TileModel::setRects(const std::vector<QRect>& rects) {
  // Surplus entries on either side are ignored, so a list of the wrong length cannot reach past
  // the rows.
  for (int i = 0; i < rowCount() && i < static_cast<int>(rects.size()); ++i) {
    if (rows_[static_cast<size_t>(i)].rect == rects[static_cast<size_t>(i)]) continue;
    rows_[static_cast<size_t>(i)].rect = rects[static_cast<size_t>(i)];
    emit dataChanged(index(i), index(i), {RectRole});
  }
}

void TileModel::setOverlay(const std::vector<OverlayLine>& lines) {
  for (int i = 0; i < rowCount() && i < static_cast<int>(lines.size()); ++i) {
    Row& r = rows_[static_cast<size_t>(i)];
    const OverlayLine& line = lines[static_cast<size_t>(i)];
    // line.rect is not looked at; a tile's place comes from setRects only.
    if (r.overlay == line.text && r.selected == line.selected) continue;
    r.overlay = line.text;
    r.selected = line.selected;
    emit dataChanged(index(i), index(i), {OverlayRole, SelectedRole});
  }
}

bool loadWallScene(QQuickView& view, const QUrl& source, QString* error) {
  view.setSource(source);
  // Any status but Ready counts as failure, a source still loading included, so it suits local
  // sources that load at once.
  if (view.status() == QQuickView::Ready) return true;
  QStringList why;
  for (const QQmlError& e : view.errors()) why << e.toString();
  *error = why.join("; ");
  return false;
}
