/*
 * Draws a rounded, tone-coloured panel around at most one child widget. The options supply the
 * layout's padding and the painted radius and tone, while colours are looked up from the theme at
 * each paint, so a brightness change needs only an update().
 */
#include "core/widgets/lumaveril/lumaveril_inset_box.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"

#include <QPainter>
#include <QVBoxLayout>

LumaverilInsetBox::LumaverilInsetBox(QWidget* child, Options options, QWidget* parent)
    : QWidget(parent), options_(options) {
  setAttribute(Qt::WA_NoSystemBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(options_.padding);
  layout_->setSpacing(0);
  if (child != nullptr) setChild(child);
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { update(); });
}

void LumaverilInsetBox::setChild(QWidget* child) {
  // Setting the current child again must return here, or the widget would be deleted and then
  // added back. Otherwise the old child is destroyed at once, and null leaves the box empty.
  if (child_ == child) return;
  delete child_.data();
  child_ = child;
  if (child != nullptr) layout_->addWidget(child);
}

QColor LumaverilInsetBox::fillColor() const { return lumaverilToneSoftColor(lvTokens(this), options_.tone); }

QColor LumaverilInsetBox::borderColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (options_.tone == LumaverilTone::neutral) return lumaverilWithAlpha(t.border, t.isDark() ? 0.55 : 0.45);
  return lumaverilWithAlpha(lumaverilToneColor(t, options_.tone), t.isDark() ? 0.3 : 0.24);
}

void LumaverilInsetBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel of inset puts the 1 pixel outline on whole pixels and inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(borderColor(), 1));
  p.setBrush(fillColor());
  p.drawRoundedRect(box, options_.radius, options_.radius);
}
