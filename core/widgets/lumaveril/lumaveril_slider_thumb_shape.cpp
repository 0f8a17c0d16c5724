/*
 * Draws a slider thumb as three stacked discs and supplies the measure that sliders lay out by.
 * The order of painting matters: the ring covers the middle of the shadow, and the core covers the
 * ring except for its rim.
 */
#include "core/widgets/lumaveril/lumaveril_slider_thumb_shape.h"

#include "core/theme/lumaveril_theme_tokens.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

LumaverilSliderThumbShape LumaverilSliderThumbShape::themed(bool dark) {
  return dark ? LumaverilSliderThumbShape(6.5, QColor::fromRgba(0xD9F5DFC2u), QColor::fromRgba(0x70000000u))
              : LumaverilSliderThumbShape(6.5, QColor::fromRgba(0xFCFFFFFFu), QColor::fromRgba(0x2E202326u));
}

QSizeF LumaverilSliderThumbShape::getPreferredSize() const {
  const double side = 2 * (radius_ + 2);
  return {side, side};
}

QColor LumaverilSliderThumbShape::coreColor(const LumaverilSliderThumbColors& colors, double enableValue) {
  // Without a disabled colour both ends of the blend are the thumb colour, so `enableValue` makes
  // no difference.
  const QColor from = colors.disabledThumbColor.value_or(colors.thumbColor);
  return lumaverilLerpColor(from, colors.thumbColor, std::clamp(enableValue, 0.0, 1.0));
}

void LumaverilSliderThumbShape::paint(QPainter& painter, const QPointF& center,
                                      const LumaverilSliderThumbColors& colors, double enableValue) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shadow;
  shadow.addEllipse(center + QPointF(0, 1.5), radius_ + 0.6, radius_ + 0.6);
  lumaverilPaintBlurredPath(painter, shadow, shadowColor_, 3.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ringColor_);
  // At radius 6.5 the ring reaches 7.6 and the core 6.0, which leaves a rim of 1.6 pixels.
  painter.drawEllipse(center, radius_ + 1.1, radius_ + 1.1);
  painter.setBrush(coreColor(colors, enableValue));
  painter.drawEllipse(center, radius_ - 0.5, radius_ - 0.5);
  painter.restore();
}
