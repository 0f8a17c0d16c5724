/*
 * Paints a 4 × 4 grid of dots whose opacity and radius come from one table. The static functions
 * work out a dot from the side length alone, and paintMark combines them on a given painter, which
 * the widget uses with its own size and the theme's text colour.
 */
#include "core/widgets/lumaveril/lumaveril_dot_matrix_logo.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QPainter>

#include <cmath>

namespace {
constexpr double kOpacities[4][4] = {
    {1.0, 0.96, 0.86, 0.74},
    {0.96, 0.78, 0.56, 0.36},
    {0.88, 0.54, 0.32, 0.18},
    {0.78, 0.36, 0.2, 0.12},
};
}

LumaverilDotMatrixLogo::LumaverilDotMatrixLogo(double size, QWidget* parent) : QWidget(parent), size_(size) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  lumaverilRepaintOnThemeChange(this);
}

double LumaverilDotMatrixLogo::dotOpacity(int row, int column) {
  // An index outside the grid gives a fully transparent dot instead of reading past the table.
  if (row < 0 || row > 3 || column < 0 || column > 3) return 0.0;
  return kOpacities[row][column];
}

QPointF LumaverilDotMatrixLogo::dotCentre(double size, int row, int column) {
  // For a side of 40 the cell is 10, so the dot in row 0, column 1 is centred at (15, 5).
  const double cell = size / 4;
  return {(column + 0.5) * cell, (row + 0.5) * cell};
}

double LumaverilDotMatrixLogo::dotRadius(double size, int row, int column) {
  const double cell = size / 4;
  // Fainter dots are also smaller: opacity 1 gives 0.28 of a cell, opacity 0.12 about 0.226.
  return 0.28 * cell * (0.78 + 0.22 * dotOpacity(row, column));
}

void LumaverilDotMatrixLogo::paintMark(QPainter& painter, const QPointF& origin, double size,
                                       const QColor& color) {
  // The painter belongs to the caller, so its pen, brush and hints are put back at the end.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      QColor c = color;
      // Scales the colour's own alpha, so a translucent colour stays translucent.
      c.setAlphaF(static_cast<float>(color.alphaF() * dotOpacity(row, column)));
      painter.setBrush(c);
      const double r = dotRadius(size, row, column);
      painter.drawEllipse(origin + dotCentre(size, row, column), r, r);
    }
  }
  painter.restore();
}

QSize LumaverilDotMatrixLogo::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_));
  return {side, side};
}

void LumaverilDotMatrixLogo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintMark(painter, QPointF(0, 0), size_, lvTokens(this).textPrimary);
}
