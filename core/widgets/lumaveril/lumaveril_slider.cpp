/*
 * Replaces the mouse handling and drawing of a horizontal QSlider while leaving range, value and
 * signals to the base class. Pointer positions go through valueAt() into the slider position, and
 * painting goes back from the value through thumbCentre(). Both directions share travelStart() and
 * travelLength(), so they must change together or the thumb would drift from the pointer.
 */
#include "core/widgets/lumaveril/lumaveril_slider.h"

#include "core/theme/lumaveril_theme.h"
#include "core/theme/lumaveril_theme_builder.h"
#include "core/widgets/lumaveril/lumaveril_slider_thumb_shape.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {
// Both theme sets use radius 6.5, so the dark one serves for measuring in either: 2 * (6.5 + 2) =
// 17.
double thumbSide() { return LumaverilSliderThumbShape::themed(true).getPreferredSize().width(); }
}  // namespace

LumaverilSlider::LumaverilSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  lumaverilRepaintOnThemeChange(this);
}

// High enough for the round overlay (radius 14) that a pressed thumb wears.
QSize LumaverilSlider::sizeHint() const { return {160, 32}; }
QSize LumaverilSlider::minimumSizeHint() const {
  const int side = static_cast<int>(std::ceil(thumbSide()));
  return {2 * side, 28};
}

double LumaverilSlider::travelStart() const { return thumbSide() / 2; }
double LumaverilSlider::travelLength() const { return std::max(0.0, width() - thumbSide()); }

// At width 160 the centre travels 143 pixels from 8.5, so value 25 of 0 to 100 stands at 8.5 +
// 0.25 * 143 = 44.25, or at 115.75 when inverted. An empty range counts as fraction 0.
QPointF LumaverilSlider::thumbCentre() const {
  const int span = maximum() - minimum();
  const double fraction = span > 0 ? static_cast<double>(value() - minimum()) / span : 0.0;
  const double f = invertedAppearance() ? 1.0 - fraction : fraction;
  return {travelStart() + f * travelLength(), height() / 2.0};
}

// Inverse of thumbCentre(): at width 160 and range 0 to 100, x = 80 gives 71.5 / 143 = 0.5, hence
// 50. Positions beyond the ends are clamped, so a drag may leave the widget.
int LumaverilSlider::valueAt(double x) const {
  const double length = travelLength();
  double f = length > 0 ? (x - travelStart()) / length : 0.0;
  f = std::clamp(f, 0.0, 1.0);
  if (invertedAppearance()) f = 1.0 - f;
  return minimum() + static_cast<int>(std::lround(f * (maximum() - minimum())));
}

void LumaverilSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  dragging_ = true;
  // Down before the move, because QAbstractSlider emits sliderMoved only while the slider is down.
  setSliderDown(true);
  setSliderPosition(valueAt(event->position().x()));
  event->accept();
}

void LumaverilSlider::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) {
    event->ignore();
    return;
  }
  setSliderPosition(valueAt(event->position().x()));
  event->accept();
}

void LumaverilSlider::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  dragging_ = false;
  // The final position is set before letting go: with tracking off, setSliderDown(false) is what
  // turns the pending position into the value.
  setSliderPosition(valueAt(event->position().x()));
  setSliderDown(false);
  event->accept();
}

void LumaverilSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }

void LumaverilSlider::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  const LumaverilSliderTheme theme = LumaverilSliderTheme::forTokens(t);
  const bool enabled = isEnabled();
  const QPointF centre = thumbCentre();
  const double y = height() / 2.0;
  const double left = travelStart();
  const double right = travelStart() + travelLength();
  const double r = theme.trackHeight / 2;

  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Two segments that meet under the thumb, so that the faded active colour of a disabled
  // slider is not drawn over the inactive one.
  auto segment = [&](double from, double to, const QColor& colour) {
    if (to <= from) return;
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(from, y - r, to - from, theme.trackHeight), r, r);
  };
  const QColor active = enabled ? theme.activeTrack : theme.disabledActiveTrack;
  const QColor inactive = enabled ? theme.inactiveTrack : theme.disabledInactiveTrack;
  // When inverted the minimum lies at the right, so the active part runs from the thumb to the
  // right end.
  segment(left, centre.x(), invertedAppearance() ? inactive : active);
  segment(centre.x(), right, invertedAppearance() ? active : inactive);

  if (enabled && isSliderDown()) {
    painter.setBrush(theme.pressedOverlay);
    painter.drawEllipse(centre, theme.overlayRadius, theme.overlayRadius);
  }
  const LumaverilSliderThumbShape thumb(theme.thumbRadius, theme.thumbRing, theme.thumbShadow);
  thumb.paint(painter, centre, {theme.thumb, theme.disabledThumb}, enabled ? 1.0 : 0.0);
}
