#include "platform/gpu/tessel_angle_texture_view.h"

#include <QPainter>

namespace platform {

TesselAngleTextureView::TesselAngleTextureView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TesselAngleTextureView::showFrame(const QImage& frame) {
  frame_ = frame;
  ++framesShown_;
  update();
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
