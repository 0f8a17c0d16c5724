#pragma once

// A camera picture shown whole: fitted into its area with its aspect kept and centred, the rest
// of the area in the panel's colour, so that the operator sees the camera's whole field of view
// (no side of it cut off). Every view of a camera frame paints through this.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>

class QPainter;

// The largest rectangle of `frame`'s aspect inside `area`, centred (to the pixel: each side
// rounded to whole pixels, so the aspect holds within one pixel). Empty when either is empty.
QRect cameraFrameFitRect(const QSize& frame, const QRect& area);

// Paints frames fitted into an area. The picture is drawn at its final size from a copy scaled
// once per frame and size (a repaint of the same frame only copies pixels; no scaling while
// painting), and only the bands beside it are filled.
class FittedCameraFrame {
 public:
  // Fills `area` with `panel` and draws `frame` (when not null) fitted into it; returns where
  // the frame went (empty without one). Kept as lastRect().
  QRect paint(QPainter& painter, const QRect& area, const QImage& frame, const QColor& panel);
  QRect lastRect() const { return lastRect_; }

 private:
  qint64 frameKey_ = 0;
  QImage scaled_;
  QRect lastRect_;
};
