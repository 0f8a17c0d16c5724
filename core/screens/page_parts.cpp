/*
 * Builds the shared pieces of the feature pages: line icons, a back button, a titled card and a
 * captioned input. The icons are painted from coordinates in a unit square, so one description
 * serves every size, and the back button uses the same painter. The two builder functions return a
 * ready widget for the caller to place in a layout.
 */
#include "core/screens/page_parts.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

void paintPageGlyph(QPainter& p, PageGlyph glyph, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  const QRectF b(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  // Maps the unit square to the box: with a 20 pixel square at (6, 6), the point (0.62, 0.2) lands
  // on (18.4, 10).
  const auto at = [&](double x, double y) { return QPointF(b.left() + x * s, b.top() + y * s); };
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The line grows with the icon but never gets thinner than 1.3: a size of 20 gives 1.8, while a
  // size of 10 would give 0.9 and is raised.
  p.setPen(QPen(color, std::max(1.3, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (glyph) {
    case PageGlyph::chevronLeft:
      path.moveTo(at(0.62, 0.2));
      path.lineTo(at(0.34, 0.5));
      path.lineTo(at(0.62, 0.8));
      p.drawPath(path);
      break;
    case PageGlyph::health:
      path.moveTo(at(0.08, 0.55));
      path.lineTo(at(0.3, 0.55));
      path.lineTo(at(0.4, 0.3));
      path.lineTo(at(0.55, 0.78));
      path.lineTo(at(0.66, 0.5));
      path.lineTo(at(0.92, 0.5));
      p.drawPath(path);
      break;
    case PageGlyph::focus:
      // Each entry is a corner and the directions that lead inwards from it. The first draws from
      // (0.12, 0.12) to (0.34, 0.12) and to (0.12, 0.34).
      for (const auto& [x, y, dx, dy] : {std::array<double, 4>{0.12, 0.12, 1, 1}, {0.88, 0.12, -1, 1},
                                         {0.12, 0.88, 1, -1}, {0.88, 0.88, -1, -1}}) {
        p.drawLine(at(x, y), at(x + dx * 0.22, y));
        p.drawLine(at(x, y), at(x, y + dy * 0.22));
      }
      p.drawEllipse(at(0.5, 0.5), s * 0.14, s * 0.14);
      break;
    case PageGlyph::layers:
      for (int i = 0; i < 3; ++i) {
        // The plates are centred at 0.3, 0.5 and 0.7 and reach 0.14 up and down, so neighbours
        // overlap: the first ends at 0.44, the second begins at 0.36.
        const double y = 0.3 + i * 0.2;
        path.moveTo(at(0.5, y - 0.14));
        path.lineTo(at(0.88, y));
        path.lineTo(at(0.5, y + 0.14));
        path.lineTo(at(0.12, y));
        path.closeSubpath();
      }
      p.drawPath(path);
      break;
    case PageGlyph::target:
      p.drawEllipse(b.adjusted(s * 0.12, s * 0.12, -s * 0.12, -s * 0.12));
      p.drawEllipse(at(0.5, 0.5), s * 0.16, s * 0.16);
      // The strokes cross the outer ring, at 0.12 and 0.88, and stop at 0.24 and 0.76, short of
      // the inner ring, which spans 0.34 to 0.66.
      p.drawLine(at(0.5, 0.02), at(0.5, 0.24));
      p.drawLine(at(0.5, 0.76), at(0.5, 0.98));
      break;
  }
  p.restore();
}

PageBackButton::PageBackButton(const QString& key, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(key);
  setToolTip(QStringLiteral("返回"));
  setCursor(Qt::PointingHandCursor);
  setFixedSize(32, 32);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::iconButton);
}

void PageBackButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The 32 pixel button less 6 on each side leaves a 20 pixel icon. The colour is looked up at
  // each paint rather than stored.
  paintPageGlyph(p, PageGlyph::chevronLeft, QRectF(rect()).adjusted(6, 6, -6, -6), lvTokens(this).textPrimary);
}

// `column` is an output: whatever it held is replaced. It already contains the title row, so
// widgets the caller adds go below the title.
QWidget* pageCard(const QString& key, const QString& title, QVBoxLayout*& column, QWidget* leading) {
  auto* content = new QWidget();
  column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  if (leading != nullptr) titleRow->addWidget(leading);
  // The stretch gives the title all the width that `leading` does not need.
  titleRow->addWidget(new LumaverilLabel(title, lumaverilFont(16, lumaverilEmphasisWeight()), LumaverilLabel::primary()), 1);
  column->addLayout(titleRow);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(16, 14, 16, 16);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(key);
  return surface;
}

// `input` must not be null. Adding it to the layout makes the returned box its parent, so it is
// deleted with the box. An accessible name set beforehand is kept.
QWidget* labelledInput(const QString& label, QWidget* input) {
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(new LumaverilLabel(label, lumaverilFont(12, QFont::Medium), LumaverilLabel::secondary()));
  column->addWidget(input);
  // The caption names the input for assistive tools and the UI snapshot.
  if (input->accessibleName().isEmpty()) input->setAccessibleName(label);
  return box;
}
