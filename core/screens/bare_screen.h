#pragma once

// A page that so far shows only its title and what it is for, centred on a glass card within the
// shell's safe area. The pages that are not built out yet use it.

#include "core/widgets/shell_page.h"

#include <QString>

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
