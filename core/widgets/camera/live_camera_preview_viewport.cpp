#include "core/widgets/camera/live_camera_preview_viewport.h"

#include "core/services/camera/camera_preview_controller.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "platform/providers/provider_listener.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

LiveCameraPreviewViewport::LiveCameraPreviewViewport(platform::ProviderContainer& container, bool compact,
                                                     double radius, QWidget* parent)
    : QWidget(parent), compact_(compact), radius_(radius) {
  setObjectName(QStringLiteral("camera.preview.viewport"));
  setCursor(Qt::PointingHandCursor);
  lumaverilRepaintOnThemeChange(this);
  auto* providers = new platform::ProviderListener(this);
  providers->watch(container, core::cameraPreviewControllerProvider, [this](const core::CameraPreviewViewState& view) {
    QImage frame;
    if (view.frameBytes) frame.loadFromData(*view.frameBytes);
    frame_ = frame;
    status_ = view.statusMessage.isEmpty() ? QStringLiteral("等待相机画面") : view.statusMessage;
    update();
  });
}

void LiveCameraPreviewViewport::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(clip);
  p.fillRect(rect(), QColor(12, 14, 18));
  if (!frame_.isNull()) {
    QSizeF fitted = QSizeF(frame_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.drawImage(target, frame_);
    return;
  }
  p.setPen(lumaverilWithAlpha(QColor(Qt::white), 0.72));
  p.setFont(lumaverilFont(compact_ ? 12 : 14));
  p.drawText(QRectF(rect()).adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, status_);
  p.setClipping(false);
  p.setPen(QPen(t.border, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

void LiveCameraPreviewViewport::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
  event->accept();
}

void LiveCameraPreviewViewport::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (tap) emit tapped();
}
