#include "walllayout.h"

#include <algorithm>

namespace {

// Columns for `cells` cells that give the largest 16:9 picture per cell.
int bestColumns(QSize area, int cells, int minColumns, int minRows) {
  int best = std::max(1, minColumns);
  double bestScale = -1;
  for (int cols = std::max(1, minColumns); cols <= cells; ++cols) {
    const int rows = std::max(minRows, (cells + cols - 1) / cols);
    const double scale = std::min(area.width() / (16.0 * cols), area.height() / (9.0 * rows));
    if (scale > bestScale + 1e-9) {
      bestScale = scale;
      best = cols;
    }
  }
  return best;
}

}  // namespace

std::vector<QRect> layoutWall(QSize area, int count, int speaker, int gap) {
  std::vector<QRect> out;
  if (count <= 0 || area.isEmpty()) return out;
  if (speaker >= count) speaker = -1;
  const bool enlarge = speaker >= 0 && count > 1;
  // The speaker's 2x2 block counts as four cells; it needs two columns.
  const int cells = enlarge ? count + 3 : count;
  const int cols = bestColumns(area, cells, enlarge ? 2 : 1, enlarge ? 2 : 1);
  const int rows = std::max(enlarge ? 2 : 1, (cells + cols - 1) / cols);
  auto cell = [&](int col, int row, int spanC, int spanR) {
    const int x0 = area.width() * col / cols, x1 = area.width() * (col + spanC) / cols;
    const int y0 = area.height() * row / rows, y1 = area.height() * (row + spanR) / rows;
    return QRect(x0 + gap / 2, y0 + gap / 2, x1 - x0 - gap, y1 - y0 - gap);
  };
  if (!enlarge) {
    for (int i = 0; i < count; ++i) out.push_back(cell(i % cols, i / cols, 1, 1));
    return out;
  }
  // Occupancy of the grid: the speaker first, then the others fill the free cells row by row.
  std::vector<bool> used(static_cast<size_t>(cols * rows), false);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) used[static_cast<size_t>(r * cols + c)] = true;
  }
  out.resize(static_cast<size_t>(count));
  out[static_cast<size_t>(speaker)] = cell(0, 0, 2, 2);
  size_t next = 0;
  for (int i = 0; i < count; ++i) {
    if (i == speaker) continue;
    while (next < used.size() && used[next]) ++next;
    if (next >= used.size()) break;
    used[next] = true;
    out[static_cast<size_t>(i)] = cell(static_cast<int>(next) % cols, static_cast<int>(next) / cols, 1, 1);
  }
  return out;
}
