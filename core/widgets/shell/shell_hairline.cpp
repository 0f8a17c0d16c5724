/*
 * Fills a fixed strip, one pixel wide and as high as the caller asks, with the theme's border
 * colour, and repaints on theme change.
 */
#include "core/widgets/shell/shell_hairline.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QPainter>

ShellHairline::ShellHairline(int height, QWidget* parent) : QWidget(parent) {
  setFixedSize(1, height);
  lumaverilRepaintOnThemeChange(this);
}

void ShellHairline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), lvTokens(this).border);
}
