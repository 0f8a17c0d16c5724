#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"

#include "core/widgets/lumaveril/lumaveril_curves.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_pulse_clock.h"

#include <QPainter>

#include <cmath>
#include <utility>

LumaverilPulseDot::LumaverilPulseDot(const QColor& color, double size, bool active, QWidget* parent)
    : QWidget(parent), color_(color), size_(size), active_(active) {
  setAttribute(Qt::WA_TranslucentBackground);
  connect(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged, this,
          [this] { recomputeAllowed(); });
  setFixedSize(sizeHint());
  recomputeAllowed();
}

LumaverilPulseDot::~LumaverilPulseDot() { LumaverilPulseClock::instance()->remove(this); }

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
    LumaverilPulseClock::instance()->add(this);
  } else {
    LumaverilPulseClock::instance()->remove(this);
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

namespace {

constexpr double kHaloGrowth = 1.15;
constexpr double kHaloAlpha = 0.4;
constexpr double kFaintestHalo = 0.01;

// The halo drawn at an animation value: its radius as a multiple of the dot's and its alpha,
// or nothing once it has faded below what is drawn.
std::optional<std::pair<double, double>> haloAt(double value) {
  const double t = lumaveril_curves::easeOutCubic(value);
  const double alpha = kHaloAlpha * (1 - t);
  if (alpha <= kFaintestHalo) return std::nullopt;
  return std::make_pair(1 + kHaloGrowth * t, alpha);
}

}  // namespace

std::optional<LumaverilPulseDot::HaloLook> LumaverilPulseDot::haloLook(double radius, double value) {
  const auto halo = haloAt(value);
  if (!halo) return std::nullopt;
  // Alpha in the 8-bit steps a pixel holds; the radius in sixteenths of a pixel, finer than the
  // edge's antialiasing shows.
  return HaloLook{static_cast<int>(std::lround(halo->second * 255)),
                  static_cast<int>(std::lround(radius * halo->first * 16))};
}

double LumaverilPulseDot::haloFadedFrom() {
  // alpha = kHaloAlpha * (1 - v)^3 falls to the faintest drawn halo at this value.
  static const double from = 1.0 - std::cbrt(kFaintestHalo / kHaloAlpha);
  return from;
}

void LumaverilPulseDot::stepHalo() {
  // Steps in which the halo's edge moves by less than a step of its own, and those of the
  // faded-out part of the period, change no pixel: they paint nothing.
  if (isPulsing() && painted_ && *painted_ == haloLook(size_ / 2, LumaverilPulseClock::instance()->value())) return;
  update();
}

void LumaverilPulseDot::paintDot(QPainter& painter, const QPointF& centre, const QColor& color, double radius,
                                 bool active, std::optional<double> animationValue) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  if (animationValue) {
    if (const auto halo = haloAt(*animationValue)) {
      QColor fill = color;
      fill.setAlphaF(static_cast<float>(halo->second));
      painter.setBrush(fill);
      const double r = radius * halo->first;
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
  if (isPulsing()) value = LumaverilPulseClock::instance()->value();
  painted_ = value ? std::optional(haloLook(size_ / 2, *value)) : std::nullopt;
  paintDot(painter, centre, color_, size_ / 2, active_, value);
}
