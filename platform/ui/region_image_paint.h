#pragma once

// Drawing an image over a region of many rectangles, one rectangle at a time.
//
// Qt's raster engine draws an image clipped to a single rectangle as a plain blit or blend.
// Clipped to a region of several rectangles (what a widget gets when opaque widgets above it
// cut holes into its update) it draws through its span painter instead, which hands every fill
// of 96 lines or more to its thread pool: thread wake-ups at every such draw, many times a
// frame over a live picture. Drawn rectangle by rectangle, each draw is a blit again.

#include <QImage>
#include <QPoint>
#include <QRegion>

class QPainter;

namespace platform {

// Draws `image` with its top left at `at` (logical coordinates) where it meets `region`.
void drawImageInRects(QPainter& painter, const QPoint& at, const QImage& image, const QRegion& region);

}  // namespace platform
