/*
 * Paints the tile figures on a see-through child widget that covers the whole black wall window.
 * New lines are stored and drawn at the next paint event, and a resize of the window stretches the
 * overlay with it. The drawing is a free function that needs only a painter and a line.
 */
#include "widgetwall.h"

#include <QPainter>
#include <QResizeEvent>

OverlayWidget::OverlayWidget(QWidget* parent) : QWidget(parent) {
  // Clicks pass through to the tiles below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
}

void OverlayWidget::setLines(std::vector<OverlayLine> lines) {
  lines_ = std::move(lines);
  update();
}

void OverlayWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (const OverlayLine& line : lines_) paintOverlayLine(p, line);
}

void paintOverlayLine(QPainter& p, const OverlayLine& line) {
  const QRect r = line.rect;
  if (line.selected) {
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    // Inset so the 2-pixel pen, centred on the outline, stays inside the tile.
    p.drawRect(r.adjusted(1, 1, -2, -2));
  }
  if (line.text.isEmpty()) return;
  QFont font = p.font();
  // One fourteenth of the tile height, held to 9 to 14 pixels: 180 high gives 12.
  font.setPixelSize(std::max(9, std::min(14, r.height() / 14)));
  p.setFont(font);
  const int w = r.width() * 3 / 5;
  // Wrapped at w - 6 to match the 3-pixel side insets of the drawing below.
  const QRect need = QFontMetrics(font).boundingRect(QRect(0, 0, w - 6, 10000),
                                                     Qt::AlignCenter | Qt::TextWordWrap, line.text);
  const int lines = line.text.count('\n') + 1;
  const int h = std::max(need.height(), lines * QFontMetrics(font).lineSpacing()) + 4;
  const QRect box(r.left() + r.width() / 5, r.top() + r.height() * 58 / 100, w, h);
  p.fillRect(box, QColor(0, 0, 0, 150));
  p.setPen(Qt::white);
  p.drawText(box.adjusted(3, 1, -3, -1), Qt::AlignCenter | Qt::TextWordWrap, line.text);
}

WallWindow::WallWindow() : overlay_(new OverlayWidget(this)) {
  setWindowTitle("videowall");
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);
}

void WallWindow::resizeEvent(QResizeEvent* e) {
  overlay_->setGeometry(QRect(QPoint(0, 0), e->size()));
  overlay_->raise();
  QWidget::resizeEvent(e);
}
