#pragma once

// The page that stands in for a feature page this build does not have yet, so that every card of
// the function panel can be tried through its gate: a back button, and a centred card with the
// feature's title saying that its page is not part of this version. It does nothing else.

#include "core/widgets/shell/shell_page.h"

#include <QString>

#include <functional>

class QAbstractButton;

class FunctionPlaceholderScreen : public ShellPage {
  Q_OBJECT

 public:
  static inline const QString kNotInThisVersion = QStringLiteral("该功能的页面尚未包含在当前版本中");

  // Keyed "app.placeholder.<id>"; its title "app.placeholder.<id>.title", its back button
  // "app.placeholder.<id>.back".
  FunctionPlaceholderScreen(const QString& id, const QString& title, QWidget* parent = nullptr);

  QString title() const { return title_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString title_;
  QAbstractButton* back_ = nullptr;
};

// Makes the placeholder of the feature `id` titled `title`.
std::function<QWidget*()> functionPlaceholderPage(const QString& id, const QString& title);
