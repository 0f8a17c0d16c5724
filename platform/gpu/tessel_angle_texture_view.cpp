#include "platform/gpu/tessel_angle_texture_view.h"

#include <QPainter>

namespace platform {

TesselAngleTextureView::TesselAngleTextureView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TesselAngleTextureView::showFrame(const QImage& frame, std::optional<QRect> change) {
  const bool sameSize = !frame_.isNull() && !frame.isNull() && frame.size() == frame_.size();
  frame_ = frame;
  ++framesShown_;
  if (!change || !sameSize) {
    update();
    return;
  }
  if (change->isEmpty()) return;
  // From the frame's pixels to this widget's, grown by a pixel for the smoothing of a scaled
  // picture, which reads its neighbours.
  const double sx = double(width()) / frame_.width(), sy = double(height()) / frame_.height();
  const QRectF mapped(change->x() * sx, change->y() * sy, change->width() * sx, change->height() * sy);
  update(mapped.toAlignedRect().adjusted(-1, -1, 1, 1));
}

void TesselAngleTextureView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (frame_.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect(), frame_);
}

}  // namespace platform
