/*
 * Paints a ring whose arc follows a repeating controller that runs while the widget is visible and
 * animations are enabled. Showing, hiding and the motion setting all lead to one recomputation
 * that starts or stops the controller, and its ticks request repaints. The drawing is a static
 * function fed with geometry, colours and progress, so it also works on another widget's painter.
 */
#include "core/widgets/lumaveril/lumaveril_spinner.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_animation_controller.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QPainter>

#include <cmath>
#include <numbers>

LumaverilSpinner::LumaverilSpinner(double size, double strokeWidth, const QColor& color, QWidget* parent)
    : QWidget(parent), size_(size), strokeWidth_(strokeWidth), color_(color) {
  setAttribute(Qt::WA_TranslucentBackground);
  controller_ = new LumaverilAnimationController(kPeriodMs, 0.0, this);
  connect(controller_, &LumaverilAnimationController::valueChanged, this, [this] { update(); });
  connect(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged, this,
          [this] { recomputeAllowed(); });
  lumaverilRepaintOnThemeChange(this);
  setFixedSize(sizeHint());
  // A new widget is not visible yet, so this leaves the arc still; the first show event starts it.
  recomputeAllowed();
}

QSize LumaverilSpinner::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_));
  return {side, side};
}

void LumaverilSpinner::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

bool LumaverilSpinner::isTurning() const { return allowed_ && controller_->isAnimating(); }

void LumaverilSpinner::recomputeAllowed() {
  // Qt updates isVisible() before it sends show and hide events, so both handlers read the new
  // state here.
  allowed_ = LumaverilMotion::animationsEnabled() && isVisible();
  if (allowed_) {
    // A rotation already running is left alone, so a repeated call does not make the arc jump.
    if (!controller_->isAnimating()) controller_->repeat();
  } else {
    controller_->stop();
  }
  update();
}

void LumaverilSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  recomputeAllowed();
}

void LumaverilSpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  recomputeAllowed();
}

QColor LumaverilSpinner::trackColor(bool dark) {
  // fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb would ignore: 0x24
  // is about 14 % and 0x18 about 9 %.
  return dark ? QColor::fromRgba(0x24FFFFFFu) : QColor::fromRgba(0x18141517u);
}

// 0 is the top, 0.25 is 3 o'clock and 0.5 is 6 o'clock.
double LumaverilSpinner::arcStartRadians(double value) { return value * 2 * std::numbers::pi - std::numbers::pi / 2; }

void LumaverilSpinner::paintSpinner(QPainter& painter, const QRectF& box, const QColor& color, const QColor& track,
                                    double strokeWidth, std::optional<double> animationValue) {
  const double half = strokeWidth / 2;
  // Half the stroke falls outside its path: a box of 20 with a stroke of 2 gets a path 18 wide and
  // fills the box exactly.
  const QRectF rect = box.adjusted(half, half, -half, -half);
  if (rect.width() <= 0 || rect.height() <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(track, strokeWidth));
  painter.drawEllipse(rect);
  painter.setPen(QPen(color, strokeWidth, Qt::SolidLine, Qt::RoundCap));
  // Qt measures angles counter-clockwise in 1/16 degrees; the arc turns clockwise on screen.
  const double start = arcStartRadians(animationValue.value_or(kStillValue));
  const double toSixteenths = 180.0 / std::numbers::pi * 16.0;
  // Hence both signs are flipped: at progress 0.5 the start is −90° or −1440, and the sweep of
  // 1.85 radians is about −1696.
  painter.drawArc(rect, static_cast<int>(std::lround(-start * toSixteenths)),
                  static_cast<int>(std::lround(-kSweepRadians * toSixteenths)));
  painter.restore();
}

void LumaverilSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  std::optional<double> value;
  // Left empty when not turning, so a stopped controller's last value does not set the angle.
  if (isTurning()) value = controller_->value();
  paintSpinner(painter, QRectF(0, 0, size_, size_), color_, trackColor(lvTokens(this).isDark()), strokeWidth_, value);
}
