#include "core/screens/bare_screen.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril_label.h"

#include <QVBoxLayout>

BareScreen::BareScreen(const QString& key, const QString& title, const QString& description, QWidget* parent)
    : ShellPage(parent), title_(title), description_(description) {
  setObjectName(key);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addStretch(1);

  auto* card = new QWidget();
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(0, 0, 0, 0);
  cardColumn->setSpacing(8);
  auto* heading = new LumaverilLabel(title, lumaverilFont(20, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  heading->setObjectName(key + QStringLiteral(".title"));
  heading->setAlignment(Qt::AlignHCenter);
  cardColumn->addWidget(heading);
  auto* line = new LumaverilLabel(description, lumaverilFont(14), LumaverilLabel::secondary());
  line->setAlignment(Qt::AlignHCenter);
  cardColumn->addWidget(line);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(36, 26, 36, 28);
  auto* surface = new LumaverilGlassSurface(card, options);
  column->addWidget(surface, 0, Qt::AlignHCenter);
  column->addStretch(1);
}
