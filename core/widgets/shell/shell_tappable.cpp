/*
 * Turns a left press and a release inside the widget into one call of the tap action, and draws
 * the inset box that chips share. The press handler only records that a tap may follow; the
 * release handler decides, and both pass the event on to the base class, which handles the press
 * animation.
 */
#include "core/widgets/shell/shell_tappable.h"

#include "core/theme/lumaveril_theme_tokens.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"

#include <QMouseEvent>
#include <QPainter>

ShellTappable::ShellTappable(double pressedScale, bool tapEnabled, QWidget* parent)
    : LumaverilInteractiveScale(LumaverilInteractiveScaleOptions{tapEnabled, pressedScale}, parent),
      tapEnabled_(tapEnabled) {
  setAttribute(Qt::WA_Hover);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::inkWell);
  connect(this, &LumaverilInteractiveScale::interactionChanged, this, [this] { update(); });
}

void ShellTappable::setTapEnabled(bool enabled) {
  if (enabled == tapEnabled_) return;
  tapEnabled_ = enabled;
  setScaleEnabled(enabled);
  update();
}

// Each press overwrites the flag, so pressing the right button while the left one is held cancels
// the pending tap.
void ShellTappable::mousePressEvent(QMouseEvent* event) {
  pressedInside_ = tapEnabled_ && event->button() == Qt::LeftButton;
  LumaverilInteractiveScale::mousePressEvent(event);
}

void ShellTappable::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = pressedInside_ && tapEnabled_ && event->button() == Qt::LeftButton &&
                   rect().contains(event->position().toPoint());
  // The flag is cleared and the base class finishes the release first, so the action runs last,
  // with the press already over.
  pressedInside_ = false;
  LumaverilInteractiveScale::mouseReleaseEvent(event);
  if (tap && onTap_) onTap_();
}

void paintShellInsetBox(QPainter& painter, const QRectF& box, double radius, double borderWidth, double borderAlpha,
                        bool hovered, const LumaverilThemeTokens& tokens) {
  QColor border = tokens.border;
  // Scales the token's own alpha instead of replacing it: 0.8 with a borderAlpha of 0.75 gives
  // 0.6.
  border.setAlphaF(static_cast<float>(border.alphaF() * borderAlpha));
  painter.setPen(QPen(border, borderWidth));
  painter.setBrush(tokens.inset);
  painter.drawRoundedRect(box, radius, radius);
  if (!hovered) return;
  painter.setPen(Qt::NoPen);
  painter.setBrush(tokens.hoverOverlay);
  painter.drawRoundedRect(box, radius, radius);
}
