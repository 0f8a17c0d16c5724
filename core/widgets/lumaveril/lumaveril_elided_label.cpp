/*
 * Replaces the base label's painting with a single line elided to the present width, and lowers
 * the minimum width so that a layout can squeeze it.
 */
#include "core/widgets/lumaveril/lumaveril_elided_label.h"

#include <QPainter>

#include <algorithm>

LumaverilElidedLabel::LumaverilElidedLabel(const QString& text, QFont font, ColorRole color, QWidget* parent)
    : LumaverilLabel(text, std::move(font), std::move(color), parent) {
  setWordWrap(false);
  setToolTip(text);
}

QString LumaverilElidedLabel::shownText() const {
  return QFontMetrics(font()).elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize LumaverilElidedLabel::minimumSizeHint() const {
  const QSize base = LumaverilLabel::minimumSizeHint();
  // Room for four ellipses is enough; a text that needs less keeps its own smaller minimum.
  const int few = QFontMetrics(font()).horizontalAdvance(QStringLiteral("…")) * 4;
  return QSize(std::min(base.width(), few), base.height());
}

void LumaverilElidedLabel::paintEvent(QPaintEvent*) {
  // The tool tip follows the text, which may have changed since.
  if (toolTip() != text()) setToolTip(text());
  QPainter p(this);
  p.setFont(font());
  p.setPen(currentColor());
  // Draws into the same contentsRect that shownText measured, so the elided text fits.
  p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shownText());
}
