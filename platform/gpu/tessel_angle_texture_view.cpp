#include "platform/gpu/tessel_angle_texture_view.h"

#include "platform/ui/region_image_paint.h"

#include <QPaintEvent>
#include <QPainter>

namespace platform {

TesselAngleFrames& TesselAngleFrames::instance() {
  static TesselAngleFrames frames;
  return frames;
}

TesselAngleTextureView::TesselAngleTextureView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TesselAngleTextureView::showFrame(const QImage& frame, std::optional<QRect> change) {
  const bool sameSize = !frame_.isNull() && !frame.isNull() && frame.size() == frame_.size();
  frame_ = frame;
  ++framesShown_;
  if (!sameSize) emit TesselAngleFrames::instance().replaced(this);
  if (!change || !sameSize) {
    update();
    emit TesselAngleFrames::instance().shown(this);
    return;
  }
  if (change->isEmpty()) return;
  // From the frame's pixels to this widget's, grown by a pixel for the smoothing of a scaled
  // picture, which reads its neighbours.
  const double sx = double(width()) / frame_.width(), sy = double(height()) / frame_.height();
  const QRectF mapped(change->x() * sx, change->y() * sy, change->width() * sx, change->height() * sy);
  update(mapped.toAlignedRect().adjusted(-1, -1, 1, 1));
  emit TesselAngleFrames::instance().shown(this);
}

void TesselAngleTextureView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (frame_.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  if (frame_.deviceIndependentSize() == QSizeF(size())) {
    // Around opaque widgets over the picture (cards whose inside is opaque) the update is a
    // region of many rectangles: blitted one at a time.
    drawImageInRects(painter, QPoint(0, 0), frame_, event->region());
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect(), frame_);
}

}  // namespace platform
