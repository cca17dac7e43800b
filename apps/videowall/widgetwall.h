#pragma once
// The widget window that hosts tiles as child widgets (painter and widgets modes), with one
// transparent overlay on top for the per-tile figures.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "walldisplay.h"

class OverlayWidget : public QWidget {
 public:
  explicit OverlayWidget(QWidget* parent);
  void setLines(std::vector<OverlayLine> lines);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<OverlayLine> lines_;
};

class WallWindow : public QWidget {
 public:
  WallWindow();
  OverlayWidget* overlay() const { return overlay_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  OverlayWidget* overlay_;
};

// Draws the overlay box of one tile: figures in a translucent box below the tile's centre, clear
// of the centre and the corners so the picture stays checkable.
void paintOverlayLine(class QPainter& p, const OverlayLine& line);
