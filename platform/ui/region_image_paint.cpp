/*
 * Intersects the region with the image's logical rectangle, then draws the whole image once for
 * each remaining rectangle, clipped to it.
 */
#include "platform/ui/region_image_paint.h"

#include <QPainter>

namespace platform {

void drawImageInRects(QPainter& painter, const QPoint& at, const QImage& image, const QRegion& region) {
  if (image.isNull()) return;
  const QRegion parts = region & QRect(at, image.deviceIndependentSize().toSize());
  if (parts.isEmpty()) return;
  painter.save();
  const bool clipped = painter.hasClipping();
  const QRegion clip = painter.clipRegion();
  for (const QRect& r : parts) {
    if (clipped) {
      // Setting a clip replaces the old one, so the caller's clip is intersected in again.
      painter.setClipRegion(clip & r);
    } else {
      painter.setClipRect(r);
    }
    painter.drawImage(at, image);
  }
  painter.restore();
}

}  // namespace platform
