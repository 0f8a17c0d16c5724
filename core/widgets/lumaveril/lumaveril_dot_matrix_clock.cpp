/*
 * Turns a text into lit dots by looking its characters up in a small bitmap font, and paints the
 * dots as circles. The static functions hold the geometry: glyph widths and spacing give the
 * column count, the count times the pitch gives the box, and the same widths place the dots, so
 * measuring and painting have to agree on them. The widget fixes its own size from the text. A new
 * text therefore goes through refreshGeometry before the repaint, while a new colour needs just
 * the repaint.
 */
#include "core/widgets/lumaveril/lumaveril_dot_matrix_clock.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

using Rows = std::array<const char*, LumaverilDotMatrixClock::kGlyphRows>;

// A row must hold as many characters as glyphWidth reports, here 5, because dotCentres indexes it
// up to that width without checking its length.
const Rows kDigits[10] = {
    {".XXX.", "X...X", "X..XX", "X.X.X", "XX..X", "X...X", ".XXX."},
    {"..X..", ".XX..", "..X..", "..X..", "..X..", "..X..", ".XXX."},
    {".XXX.", "X...X", "....X", "..XX.", ".X...", "X....", "XXXXX"},
    {".XXX.", "X...X", "....X", "..XX.", "....X", "X...X", ".XXX."},
    {"...X.", "..XX.", ".X.X.", "X..X.", "XXXXX", "...X.", "...X."},
    {"XXXXX", "X....", "XXXX.", "....X", "....X", "X...X", ".XXX."},
    {".XXX.", "X....", "XXXX.", "X...X", "X...X", "X...X", ".XXX."},
    {"XXXXX", "....X", "...X.", "..X..", ".X...", ".X...", ".X..."},
    {".XXX.", "X...X", "X...X", ".XXX.", "X...X", "X...X", ".XXX."},
    {".XXX.", "X...X", "X...X", ".XXXX", "....X", "...X.", ".XX.."},
};
// The second column stays dark, so with the two spacing columns three empty columns follow the
// dots before the next character.
const Rows kColon = {"..", "..", "X.", "..", "X.", "..", ".."};
const Rows kPoint = {"..", "..", "..", "..", "..", "..", "X."};

}  // namespace

LumaverilDotMatrixClock::LumaverilDotMatrixClock(const QString& text, double dotSize, double dotGap,
                                                 const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), dotSize_(dotSize), dotGap_(dotGap), color_(color) {
  setAttribute(Qt::WA_TranslucentBackground);
  refreshGeometry();
}

const Rows& LumaverilDotMatrixClock::glyphRows(QChar c) {
  if (c == QLatin1Char(':')) return kColon;
  if (c == QLatin1Char('.')) return kPoint;
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return kDigits[u - u'0'];
  return kDigits[0];
}

// A character outside the font counts as 5 wide, which matches the "0" that glyphRows gives for
// it.
int LumaverilDotMatrixClock::glyphWidth(QChar c) {
  return (c == QLatin1Char(':') || c == QLatin1Char('.')) ? 2 : 5;
}

int LumaverilDotMatrixClock::columnCount(const QString& text) {
  int columns = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    columns += glyphWidth(text.at(i));
    // No spacing follows the last character: "1:2" takes 5 + 2 + 2 + 2 + 5 = 16 columns, and an
    // empty text takes 0.
    if (i + 1 < text.size()) columns += kGlyphSpacing;
  }
  return columns;
}

QSizeF LumaverilDotMatrixClock::boxSize(const QString& text, double dotSize, double dotGap) {
  const double pitch = dotSize + dotGap;
  // With dots of 3 and a gap of 1 the pitch is 4, so "1:2" is 64 wide and 28 high; an empty text
  // still gets the minimum of 24.
  const double width = std::clamp(columnCount(text) * pitch, kMinWidth, kMaxWidth);
  return {width, kGlyphRows * pitch};
}

QList<QPointF> LumaverilDotMatrixClock::dotCentres(const QString& text, double dotSize, double dotGap) {
  const double pitch = dotSize + dotGap;
  const double radius = dotSize / 2;
  QList<QPointF> centres;
  int offset = 0;
  for (QChar c : text) {
    const Rows& rows = glyphRows(c);
    const int width = glyphWidth(c);
    for (int row = 0; row < kGlyphRows; ++row) {
      for (int column = 0; column < width; ++column) {
        if (rows[row][column] != 'X') continue;
        // The offset is in columns, not pixels. At pitch 4 and radius 1.5, column 1 of a second
        // digit (offset 7) is centred at 8 × 4 + 1.5 = 33.5.
        centres.append(QPointF((column + offset) * pitch + radius, row * pitch + radius));
      }
    }
    offset += width + kGlyphSpacing;
  }
  return centres;
}

void LumaverilDotMatrixClock::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  refreshGeometry();
  update();
}

void LumaverilDotMatrixClock::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

// Reads text_ through sizeHint, so the new text must be stored before this runs. The accessible
// name carries the text that the dots show only as a picture.
void LumaverilDotMatrixClock::refreshGeometry() {
  setAccessibleName(text_);
  setFixedSize(sizeHint());
  updateGeometry();
}

QSize LumaverilDotMatrixClock::sizeHint() const {
  const QSizeF box = boxSize(text_, dotSize_, dotGap_);
  // Rounded up so that a fractional pitch does not cut off the last row or column.
  return {static_cast<int>(std::ceil(box.width())), static_cast<int>(std::ceil(box.height()))};
}

void LumaverilDotMatrixClock::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  // Dots beyond the 400-pixel cap fall outside the box and are clipped, as the box is.
  const double radius = dotSize_ / 2;
  for (const QPointF& centre : dotCentres(text_, dotSize_, dotGap_)) {
    painter.drawEllipse(centre, radius, radius);
  }
}
