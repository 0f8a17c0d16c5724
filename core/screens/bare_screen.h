#pragma once

// A page that so far shows only its title and what it is for, centred on a card within the
// shell's safe area. The pages that are not built out yet use it.

#include "core/widgets/shell/shell_page.h"

#include <QList>
#include <QString>

class LumaverilLabel;

// Lays `page` out as a card centred in it: the title (keyed titleKey when given) above the
// given lines.
void layOutCentredCard(QWidget* page, const QString& title, const QList<QWidget*>& lines,
                       const QString& titleKey = QString());

// A centred line of the card in the body size and the secondary or muted colour.
LumaverilLabel* centredCardLine(const QString& text, bool muted = false);

class BareScreen : public ShellPage {
  Q_OBJECT

 public:
  BareScreen(const QString& key, const QString& title, const QString& description, QWidget* parent = nullptr);

  QString title() const { return title_; }
  QString description() const { return description_; }

 private:
  QString title_;
  QString description_;
};
