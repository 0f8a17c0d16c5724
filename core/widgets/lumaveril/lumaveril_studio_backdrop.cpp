/*
 * Paints the theme's canvas and glow behind a single child that a marginless layout stretches over
 * the whole area.
 */
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

LumaverilStudioBackdrop::LumaverilStudioBackdrop(QWidget* child, QWidget* parent) : QWidget(parent) {
  // Promises Qt that paintEvent covers every pixel; the plain canvas fill keeps that promise under
  // the gradient.
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  lumaverilRepaintOnThemeChange(this);
  setChild(child);
}

void LumaverilStudioBackdrop::setChild(QWidget* child) {
  if (child == child_) return;
  if (child_ != nullptr) {
    layout()->removeWidget(child_);
    // The backdrop disposes of a replaced child. Deferring it lets the old child's own handler ask
    // for the swap.
    child_->deleteLater();
  }
  child_ = child;
  if (child_ != nullptr) layout()->addWidget(child_);
}

QRadialGradient LumaverilStudioBackdrop::gradient(const QSizeF& size, const LumaverilThemeTokens& tokens) {
  // At a height of 100 the centre lies at 47, three above the middle.
  const QPointF centre(size.width() / 2, size.height() / 2 * (1 - 0.06));
  const double radius = 0.88 * std::min(size.width(), size.height());
  // Keeps the radius above zero for an empty widget.
  QRadialGradient g(centre, std::max(radius, 0.001));
  g.setColorAt(0.0, tokens.backdropCenter);
  g.setColorAt(0.45, tokens.backdropMid);
  g.setColorAt(0.85, tokens.canvas);
  g.setColorAt(1.0, tokens.canvas);
  return g;
}

void LumaverilStudioBackdrop::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  QPainter painter(this);
  painter.fillRect(rect(), tokens.canvas);
  painter.fillRect(rect(), gradient(size(), tokens));
}
