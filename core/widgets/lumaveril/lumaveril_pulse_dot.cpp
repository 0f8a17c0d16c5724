#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"

#include "core/widgets/lumaveril/lumaveril_animation_controller.h"
#include "core/widgets/lumaveril/lumaveril_curves.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"

#include <QPainter>

#include <cmath>

LumaverilPulseDot::LumaverilPulseDot(const QColor& color, double size, bool active, QWidget* parent)
    : QWidget(parent), color_(color), size_(size), active_(active) {
  setAttribute(Qt::WA_TranslucentBackground);
  controller_ = new LumaverilAnimationController(kPeriodMs, 0.0, this);
  connect(controller_, &LumaverilAnimationController::valueChanged, this, [this] { update(); });
  connect(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged, this,
          [this] { recomputeAllowed(); });
  setFixedSize(sizeHint());
  recomputeAllowed();
}

QSize LumaverilPulseDot::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_ + 4));
  return {side, side};
}

void LumaverilPulseDot::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void LumaverilPulseDot::setDotSize(double size) {
  if (size == size_) return;
  size_ = size;
  setFixedSize(sizeHint());
  update();
}

void LumaverilPulseDot::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  syncAnimation();
  update();
}

bool LumaverilPulseDot::isPulsing() const { return active_ && allowed_; }

void LumaverilPulseDot::recomputeAllowed() {
  allowed_ = LumaverilMotion::animationsEnabled() && isVisible();
  syncAnimation();
  update();
}

void LumaverilPulseDot::syncAnimation() {
  if (active_ && allowed_) {
    if (!controller_->isAnimating()) controller_->repeat();
  } else {
    controller_->setValue(0.0);
  }
}

void LumaverilPulseDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  recomputeAllowed();
}

void LumaverilPulseDot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  recomputeAllowed();
}

void LumaverilPulseDot::paintDot(QPainter& painter, const QPointF& centre, const QColor& color, double radius,
                                 bool active, std::optional<double> animationValue) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  if (animationValue) {
    const double t = lumaveril_curves::easeOutCubic(*animationValue);
    const double alpha = 0.4 * (1 - t);
    if (alpha > 0.01) {
      QColor halo = color;
      halo.setAlphaF(static_cast<float>(alpha));
      painter.setBrush(halo);
      const double r = radius * (1 + 1.15 * t);
      painter.drawEllipse(centre, r, r);
    }
  } else if (active) {
    QColor halo = color;
    halo.setAlphaF(0.24f);
    painter.setBrush(halo);
    painter.drawEllipse(centre, radius * 1.35, radius * 1.35);
  }
  painter.setBrush(color);
  painter.drawEllipse(centre, radius, radius);
  painter.restore();
}

void LumaverilPulseDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPointF centre(width() / 2.0, height() / 2.0);
  std::optional<double> value;
  if (isPulsing()) value = controller_->value();
  paintDot(painter, centre, color_, size_ / 2, active_, value);
}
