#pragma once

// A camera picture shown whole: fitted into its area with its aspect kept and centred, the rest
// of the area in the panel's colour, so that the operator sees the camera's whole field of view
// (no side of it cut off). Every view of a camera frame paints through this.

#include "core/services/camera/camera_frame_decoder.h"

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>

#include <vector>

class QPainter;

// The fit itself (cameraFrameFitRect and the scaling) is shared with the worker that decodes the
// frames (camera_frame_decoder.h).
using core::cameraFrameFitRect;
using core::cameraFramePixelSize;
using core::scaledCameraFrame;

// Paints frames fitted into an area. The frame is scaled to its place once per frame and size; a
// paint then only fills the bands and copies pixels, with no clip path over the whole area (Qt's
// raster engine hands a clipped or blended fill of 96 lines or more to its thread pool, whose
// wake-ups cost more than the copy itself): only the corner squares go through the rounding.
class FittedCameraFrame {
 public:
  // Paints the area in `panel` with `frame` (when not null) fitted into it, the area's corners
  // rounded by `radius` (left as they were outside); returns where the frame went (empty
  // without one). Kept as lastRect(). `ready` may hold copies of `frame` already scaled
  // (scaledCameraFrame, on a worker): one of the size needed here is drawn as it is.
  QRect paint(QPainter& painter, const QRect& area, const QImage& frame, const QColor& panel, qreal radius = 0,
              const std::vector<QImage>* ready = nullptr);
  QRect lastRect() const { return lastRect_; }

 private:
  // The bands and the frame where they meet `part`, without rounding.
  void paintPart(QPainter& painter, const QRect& part, const QColor& panel) const;

  qint64 frameKey_ = 0;
  QImage scaled_;
  QRect lastRect_;
};
