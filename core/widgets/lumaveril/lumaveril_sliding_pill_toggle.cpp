/*
 * Draws a two-sided toggle and slides its thumb between the two cells. Painting and the public
 * getters compute the thumb's place from two end points and the progress of the slide controller,
 * whose ticks do no more than request a repaint. A click leaves the value alone: it is reported
 * through the signal and the callback, and the thumb moves once the owner calls setValue.
 */
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_animation_controller.h"
#include "core/widgets/lumaveril/lumaveril_curves.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {
// Only a press changes the size: a hover scale of 1.0 and a lift of 0.0 are neutral.
LumaverilInteractiveScaleOptions toggleScaleOptions() {
  LumaverilInteractiveScaleOptions o;
  o.enabled = true;
  o.pressedScale = LumaverilSlidingPillToggle::kPressedScale;
  o.hoverScale = 1.0;
  o.hoverLift = 0.0;
  return o;
}
}  // namespace

LumaverilSlidingPillToggle::LumaverilSlidingPillToggle(LumaverilSlidingPillToggleConfig config, QWidget* parent)
    : LumaverilInteractiveScale(toggleScaleOptions(), parent), config_(std::move(config)) {
  setAttribute(Qt::WA_TranslucentBackground);
  if (!config_.toggleKey.isEmpty()) setObjectName(config_.toggleKey);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::switchControl);
  // With equal end points the eased progress is multiplied by zero, so the thumb rests on its side
  // whatever the controller holds.
  slideFrom_ = slideTo_ = config_.value ? 1.0 : 0.0;
  slide_ = new LumaverilAnimationController(kSlideDurationMs, 1.0, this);
  connect(slide_, &LumaverilAnimationController::valueChanged, this, [this] { update(); });
  lumaverilRepaintOnThemeChange(this);
  setFixedSize(sizeHint());
}

// Two cells plus padding at both ends: 2 × 26 + 2 × 2.5 = 57 by 32 with the default sizes.
QSizeF LumaverilSlidingPillToggle::trackSize() const {
  return {2 * config_.segmentWidth + 2 * kPadding, config_.height};
}

QSize LumaverilSlidingPillToggle::sizeHint() const {
  const QSizeF s = trackSize();
  return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

// Linear between the end points, with the easing applied to the progress alone. From 1 to 0 at an
// eased progress of 0.25 this gives 0.75.
double LumaverilSlidingPillToggle::thumbPosition() const {
  return slideFrom_ + (slideTo_ - slideFrom_) * lumaveril_curves::easeOutQuart(slide_->value());
}

// With the default sizes the left edge runs from 2.5 to 28.5, so the right edge stops at 54.5,
// again 2.5 short of the track's end.
QRectF LumaverilSlidingPillToggle::thumbRect() const {
  return {kPadding + thumbPosition() * config_.segmentWidth, kPadding, config_.segmentWidth,
          config_.height - 2 * kPadding};
}

// Emits nothing, so a tap handler can call it without setting off another tap.
void LumaverilSlidingPillToggle::setValue(bool value) {
  if (value == config_.value) return;
  config_.value = value;
  const double target = value ? 1.0 : 0.0;
  if (!LumaverilMotion::animationsEnabled()) {
    slideFrom_ = slideTo_ = target;
    slide_->setValue(1.0);
    update();
    return;
  }
  // Read before the target and the progress change: a thumb turned back at 0.6 starts from 0.6
  // instead of jumping to an end.
  slideFrom_ = thumbPosition();
  slideTo_ = target;
  slide_->forward(0.0);
  update();
}

// QIcon has no equality operator. Copies share a cache key, while an icon built again from the
// same image has a new one and causes a repaint.
void LumaverilSlidingPillToggle::setIcons(const QIcon& left, const QIcon& right) {
  if (left.cacheKey() == config_.leftIcon.cacheKey() && right.cacheKey() == config_.rightIcon.cacheKey()) return;
  config_.leftIcon = left;
  config_.rightIcon = right;
  update();
}

void LumaverilSlidingPillToggle::hideEvent(QHideEvent* event) {
  LumaverilInteractiveScale::hideEvent(event);
  // Nothing ticks while hidden: the thumb goes straight to its side.
  if (slide_->isAnimating()) {
    slideFrom_ = slideTo_ = config_.value ? 1.0 : 0.0;
    slide_->setValue(1.0);
  }
}

void LumaverilSlidingPillToggle::mousePressEvent(QMouseEvent* event) {
  // An accepted press makes this widget receive the matching release; other buttons pass on to the
  // parent.
  event->setAccepted(event->button() == Qt::LeftButton);
}

void LumaverilSlidingPillToggle::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The release arrives here even when the pointer has left the widget, and out there it cancels
  // the tap.
  if (!rect().contains(event->position().toPoint())) return;
  // Both reports are made for one click, so an owner should flip the value in just one of them.
  emit tapped();
  if (config_.onTap) config_.onTap();
}

void LumaverilSlidingPillToggle::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  // Resolved at each paint, so colours and radii left out of the config follow a theme change.
  const QColor track = config_.trackColor.value_or(tokens.inset);
  const QColor trackBorder = config_.trackBorderColor.value_or(lumaverilWithAlpha(tokens.border, 0.7));
  const QColor thumb = config_.thumbColor.value_or(tokens.controlRaised);
  const QColor thumbShadow = config_.thumbShadowColor.value_or(tokens.shadowSoft);
  const double trackRadius = config_.trackRadius.value_or(tokens.radiusMedium);
  const double thumbRadius = config_.thumbRadius.value_or(tokens.radiusSmall);

  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF trackRect(QPointF(0, 0), trackSize());
  painter.setPen(Qt::NoPen);
  painter.setBrush(track);
  painter.drawRoundedRect(trackRect, trackRadius, trackRadius);

  const QRectF thumbBox = thumbRect();
  QPainterPath thumbPath;
  thumbPath.addRoundedRect(thumbBox, thumbRadius, thumbRadius);
  // Painted before the thumb, which covers all but the soft rim shifted one pixel down.
  lumaverilPaintBlurredPath(painter, thumbPath, thumbShadow, lumaverilBlurRadiusToSigma(3), QPointF(0, 1));
  painter.setPen(Qt::NoPen);
  painter.setBrush(thumb);
  painter.drawPath(thumbPath);

  const double cellHeight = config_.height - 2 * kPadding;
  // Default sizes: the smaller of 26 and 27, times 0.6, is 15.6, floored to 15.
  const double iconSide = std::floor(std::min(config_.segmentWidth, cellHeight) * 0.6);
  const QIcon* icons[2] = {&config_.leftIcon, &config_.rightIcon};
  for (int i = 0; i < 2; ++i) {
    const QRectF cell(kPadding + i * config_.segmentWidth, kPadding, config_.segmentWidth, cellHeight);
    const QRectF iconRect(cell.center() - QPointF(iconSide / 2, iconSide / 2), QSizeF(iconSide, iconSide));
    if (!icons[i]->isNull()) icons[i]->paint(&painter, iconRect.toAlignedRect());
  }

  // The border goes over the content.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(trackBorder, 1));
  // A one-pixel pen straddles its path, so the path moves in by half a pixel and its radius
  // shrinks by as much to stay parallel to the fill.
  painter.drawRoundedRect(trackRect.adjusted(0.5, 0.5, -0.5, -0.5), trackRadius - 0.5, trackRadius - 0.5);
}
