/*
 * Fills a page with one glass card held in the middle by equal stretches above and below it.
 * BareScreen turns its description into a line with centredCardLine and hands itself to
 * layOutCentredCard, which other pages can call with lines of their own.
 */
#include "core/screens/bare_screen.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QVBoxLayout>

// Creates the page's top-level layout, so `page` must not have one yet: Qt refuses a second. The
// widgets in `lines` pass to the card, which deletes them with itself.
void layOutCentredCard(QWidget* page, const QString& title, const QList<QWidget*>& lines, const QString& titleKey) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->addStretch(1);

  auto* card = new QWidget();
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(0, 0, 0, 0);
  cardColumn->setSpacing(8);
  auto* heading = new LumaverilLabel(title, lumaverilFont(20, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  // Without a key the heading stays unnamed.
  if (!titleKey.isEmpty()) heading->setObjectName(titleKey);
  heading->setAlignment(Qt::AlignHCenter);
  cardColumn->addWidget(heading);
  for (QWidget* line : lines) cardColumn->addWidget(line);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(40, 28, 40, 30);
  // Stretch 0 with AlignHCenter keeps the card at its own width.
  column->addWidget(new LumaverilGlassSurface(card, options), 0, Qt::AlignHCenter);
  column->addStretch(1);
}

LumaverilLabel* centredCardLine(const QString& text, bool muted) {
  auto* line = new LumaverilLabel(text, lumaverilFont(muted ? 13 : 14),
                                  muted ? LumaverilLabel::muted() : LumaverilLabel::secondary());
  line->setAlignment(Qt::AlignHCenter);
  return line;
}

BareScreen::BareScreen(const QString& key, const QString& title, const QString& description, QWidget* parent)
    : ShellPage(parent), title_(title), description_(description) {
  setObjectName(key);
  layOutCentredCard(this, title, {centredCardLine(description)}, key + QStringLiteral(".title"));
}
