/*
 * Draws a centred column of link glyph, title and hint with the painter alone, without child
 * widgets. sizeHint() and paintEvent() both take their sizes from metrics(), so layout and drawing
 * follow the same screen scale. The hint measures the title on one line, while painting wraps it
 * in the width the widget really has.
 */
#include "core/widgets/shell/placeholder_screen.h"

#include "core/theme/lumaveril_screen_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

PlaceholderScreen::PlaceholderScreen(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(title);
  lumaverilRepaintOnThemeChange(this);
  // A new scale changes the size hint as well as the look, so the layout is told before the
  // repaint.
  connect(&LumaverilScreenScale::instance(), &LumaverilScreenScale::changed, this, [this] {
    updateGeometry();
    update();
  });
}

PlaceholderScreen::Metrics PlaceholderScreen::metrics(const LumaverilScreenScale& scale) {
  // Filled by position in the order of the Metrics fields; as all are doubles, a swap would still
  // compile.
  return {scale.sp(52), scale.h(18), scale.sp(20), scale.h(10), scale.sp(14)};
}

QSize PlaceholderScreen::sizeHint() const {
  const Metrics m = metrics(LumaverilScreenScale::instance());
  QFontMetricsF titleMetrics(lumaverilFont(m.titleFontSize, QFont::DemiBold));
  QFontMetricsF hintMetrics(lumaverilFont(m.hintFontSize));
  const double w = std::max({m.iconSize, titleMetrics.horizontalAdvance(title_), hintMetrics.horizontalAdvance(kHint)});
  const double h = m.iconSize + m.iconGap + titleMetrics.height() + m.titleGap + hintMetrics.height();
  // Rounded up so that a fraction is not cut off: 120.2 becomes 121.
  return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))};
}

void PlaceholderScreen::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& tokens = lvTokens(this);
  const Metrics m = metrics(LumaverilScreenScale::instance());
  const QFont titleFont = lumaverilFont(m.titleFontSize, QFont::DemiBold);
  const QFont hintFont = lumaverilFont(m.hintFontSize);
  QFontMetricsF titleMetrics(titleFont);
  QFontMetricsF hintMetrics(hintFont);
  // The title wraps in the page's width when it is too long for one line.
  const QRectF titleBounds = titleMetrics.boundingRect(QRectF(0, 0, width(), 1e6),
                                                       Qt::AlignHCenter | Qt::TextWordWrap, title_);
  const double columnHeight = m.iconSize + m.iconGap + titleBounds.height() + m.titleGap + hintMetrics.height();
  // Equal space above and below: a column of 160 in a height of 400 starts at 120. A column taller
  // than the widget starts above it and is cut at both ends.
  double y = (height() - columnHeight) / 2;

  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  paintLumaverilGlyph(painter, LumaverilGlyph::link, QRectF((width() - m.iconSize) / 2, y, m.iconSize, m.iconSize),
                      tokens.textMuted);
  y += m.iconSize + m.iconGap;
  painter.setFont(titleFont);
  painter.setPen(tokens.textPrimary);
  // Width and flags match those titleBounds was measured with; otherwise the lines could break
  // differently and run into the hint.
  painter.drawText(QRectF(0, y, width(), titleBounds.height()), Qt::AlignHCenter | Qt::TextWordWrap, title_);
  y += titleBounds.height() + m.titleGap;
  painter.setFont(hintFont);
  painter.setPen(tokens.textSecondary);
  painter.drawText(QRectF(0, y, width(), hintMetrics.height()), Qt::AlignHCenter | Qt::TextSingleLine, kHint);
}
