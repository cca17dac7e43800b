#pragma once
// Grid layout of the wall: as many columns as make 16:9 tiles largest in the given area; an active
// speaker takes a 2x2 block of cells at the top left.

#include <QRect>
#include <QSize>

#include <vector>

// Rectangles for `count` tiles in `area`, in tile order; `speaker` is the index of the enlarged
// tile, or -1. The speaker's rectangle comes at its own index.
std::vector<QRect> layoutWall(QSize area, int count, int speaker, int gap = 4);
