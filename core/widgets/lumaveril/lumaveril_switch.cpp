/*
 * Paints a checkable button as a rounded track with a round thumb at one end, straight from the
 * checked and enabled state at each repaint. The thumb's box comes from one function, which the
 * painting also uses.
 */
#include "core/widgets/lumaveril/lumaveril_switch.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kWidth = 40;
constexpr int kHeight = 22;
constexpr double kThumbInset = 3;
// Opacity of the track and thumb of a disabled switch.
constexpr double kDisabledOpacity = 0.45;
}  // namespace

LumaverilSwitch::LumaverilSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(kWidth, kHeight);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::switchControl);
  lumaverilRepaintOnThemeChange(this);
}

QRectF LumaverilSwitch::thumbRect() const {
  // With the fixed 40 × 22 size the thumb is 22 - 2 × 3 = 16 across; it stands at x = 3 when off
  // and at 40 - 3 - 16 = 21 when on.
  const double d = height() - 2 * kThumbInset;
  const double x = isChecked() ? width() - kThumbInset - d : kThumbInset;
  return {x, kThumbInset, d, d};
}

void LumaverilSwitch::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(kDisabledOpacity);
  // The half-pixel inset keeps the one-pixel rim whole inside the widget.
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = track.height() / 2;
  p.setPen(isChecked() ? Qt::NoPen : QPen(t.border, 1));
  p.setBrush(isChecked() ? t.accent : t.inset);
  p.drawRoundedRect(track, radius, radius);

  QPainterPath thumb;
  thumb.addEllipse(thumbRect());
  // Painted before the thumb, which then covers the middle of the shadow.
  if (!isChecked()) lumaverilPaintBlurredPath(p, thumb, t.shadowSoft, lumaverilBlurRadiusToSigma(3), QPointF(0, 1));
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? QColor(Qt::white) : t.controlRaised);
  p.drawPath(thumb);
}
