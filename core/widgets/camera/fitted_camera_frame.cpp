#include "core/widgets/camera/fitted_camera_frame.h"

#include <QPaintDevice>
#include <QPainter>
#include <QRegion>

#include <algorithm>

QRect cameraFrameFitRect(const QSize& frame, const QRect& area) {
  if (frame.isEmpty() || area.isEmpty()) return QRect();
  const qint64 fw = frame.width();
  const qint64 fh = frame.height();
  const qint64 aw = area.width();
  const qint64 ah = area.height();
  qint64 w = aw;
  qint64 h = ah;
  if (fw * ah <= fh * aw) {
    // Taller than the area (or the same shape): full height, the width rounded.
    w = std::clamp<qint64>((2 * fw * ah + fh) / (2 * fh), 1, aw);
  } else {
    h = std::clamp<qint64>((2 * fh * aw + fw) / (2 * fw), 1, ah);
  }
  return QRect(area.left() + static_cast<int>((aw - w) / 2), area.top() + static_cast<int>((ah - h) / 2),
               static_cast<int>(w), static_cast<int>(h));
}

QRect FittedCameraFrame::paint(QPainter& painter, const QRect& area, const QImage& frame, const QColor& panel) {
  lastRect_ = frame.isNull() ? QRect() : cameraFrameFitRect(frame.size(), area);
  if (lastRect_.isEmpty()) {
    scaled_ = QImage();
    frameKey_ = 0;
    painter.fillRect(area, panel);
    return lastRect_;
  }
  for (const QRect& band : QRegion(area).subtracted(QRegion(lastRect_))) painter.fillRect(band, panel);
  const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatio() : 1.0;
  const QSize pixels = (QSizeF(lastRect_.size()) * ratio).toSize();
  if (frame.cacheKey() != frameKey_ || scaled_.size() != pixels || scaled_.devicePixelRatio() != ratio) {
    scaled_ = frame.size() == pixels ? frame : frame.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaled_.setDevicePixelRatio(ratio);
    frameKey_ = frame.cacheKey();
  }
  painter.drawImage(lastRect_.topLeft(), scaled_);
  return lastRect_;
}
