/*
 * Draws one camera frame whole inside an area. paint() finds the fitted rectangle, renews the
 * cached scaled copy when needed, then paints the body as plain rectangles and the four corner
 * squares through a clip. paintPart() reads lastRect_ and scaled_, so paint() has to settle both
 * before it calls it.
 */
#include "core/widgets/camera/fitted_camera_frame.h"

#include "platform/ui/region_image_paint.h"

#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <cmath>

void FittedCameraFrame::paintPart(QPainter& painter, const QRect& part, const QColor& panel) const {
  for (const QRect& band : QRegion(part).subtracted(QRegion(lastRect_))) painter.fillRect(band, panel);
  if (!scaled_.isNull() && part.intersects(lastRect_)) {
    platform::drawImageInRects(painter, lastRect_.topLeft(), scaled_, QRegion(part & lastRect_));
  }
}

QRect FittedCameraFrame::paint(QPainter& painter, const QRect& area, const QImage& frame, const QColor& panel,
                               qreal radius, const std::vector<QImage>* ready) {
  lastRect_ = frame.isNull() ? QRect() : cameraFrameFitRect(frame.size(), area);
  if (area.isEmpty()) return lastRect_;
  if (lastRect_.isEmpty()) {
    scaled_ = QImage();
    frameKey_ = 0;
  } else {
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatio() : 1.0;
    const QSize pixels = (QSizeF(lastRect_.size()) * ratio).toSize();
    // The key catches a new frame; size and ratio catch a resize or a change of pixel density. A
    // place of 320 x 180 at ratio 1.5 needs 480 x 270 pixels.
    if (frame.cacheKey() != frameKey_ || scaled_.size() != pixels || scaled_.devicePixelRatio() != ratio) {
      const auto made = ready == nullptr ? std::vector<QImage>::const_iterator() :
          std::find_if(ready->begin(), ready->end(), [&](const QImage& copy) {
            return copy.size() == pixels && copy.devicePixelRatio() == ratio;
          });
      scaled_ = ready != nullptr && made != ready->end() ? *made : scaledCameraFrame(frame, pixels, ratio);
      frameKey_ = frame.cacheKey();
    }
  }
  // Rounded up so that the square holds the whole arc, and held to half the area so that the
  // squares don't overlap: radius 7.5 gives 8, but 5 in an area 10 wide.
  const int r = radius <= 0 ? 0 : std::min({static_cast<int>(std::ceil(radius)), area.width() / 2, area.height() / 2});
  if (r == 0) {
    paintPart(painter, area, panel);
    return lastRect_;
  }
  // The body in plain fills and copies; each corner square through the rounding of its own
  // corner only.
  const QRect corners[] = {QRect(area.topLeft(), QSize(r, r)), QRect(area.right() - r + 1, area.top(), r, r),
                           QRect(area.left(), area.bottom() - r + 1, r, r),
                           QRect(area.right() - r + 1, area.bottom() - r + 1, r, r)};
  QRegion body(area);
  for (const QRect& corner : corners) body -= corner;
  for (const QRect& part : body) paintPart(painter, part, panel);
  for (const QRect& corner : corners) {
    // The rounded rectangle of twice the corner's size has the area's arc there.
    QRectF arc(corner);
    arc.setSize(QSizeF(2 * r, 2 * r));
    // QRect::right() is the last pixel, QRectF's right is the edge, hence the + 1. In an area from
    // 0 to 99 with r 8 the arc's rectangle spans 84 to 100.
    if (corner.left() > area.left()) arc.moveRight(area.right() + 1);
    if (corner.top() > area.top()) arc.moveBottom(area.bottom() + 1);
    QPainterPath rounded;
    rounded.addRoundedRect(arc, radius, radius);
    painter.save();
    painter.setClipRect(corner);
    painter.setClipPath(rounded, Qt::IntersectClip);
    for (const QRect& band : QRegion(corner).subtracted(QRegion(lastRect_))) painter.fillRect(band, panel);
    if (!scaled_.isNull() && corner.intersects(lastRect_)) painter.drawImage(lastRect_.topLeft(), scaled_);
    painter.restore();
  }
  return lastRect_;
}
