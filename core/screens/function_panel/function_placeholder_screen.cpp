/*
 * Stands in for a feature page with a back button and a centred card that carries the feature's
 * title. functionPlaceholderPage() wraps it as a builder, so the panel opens it like any other
 * page. Whether the back button shows is decided on each show and not in the constructor, which
 * runs before the page is pushed on a navigator.
 */
#include "core/screens/function_panel/function_placeholder_screen.h"

#include "core/screens/bare_screen.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/shell/page_navigator.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

FunctionPlaceholderScreen::FunctionPlaceholderScreen(const QString& id, const QString& title, QWidget* parent)
    : ShellPage(parent), title_(title) {
  // One key names the parts: id "store" gives "app.placeholder.store" for the page, with ".back"
  // and ".title" added for the button and the title.
  const QString key = QStringLiteral("app.placeholder.") + id;
  setObjectName(key);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::pageFrame);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(20, 16, 20, 0);
  QPointer<FunctionPlaceholderScreen> self(this);
  LumaverilDialogButton::IconOptions backOptions;
  backOptions.compact = true;
  backOptions.key = key + QStringLiteral(".back");
  back_ = LumaverilDialogButton::outlined(
      QStringLiteral("返回"),
      [self] {
        if (self) PageNavigator::maybePopRoute(self);
      },
      backOptions);
  bar->addWidget(back_);
  bar->addStretch(1);
  column->addLayout(bar);

  auto* body = new QWidget();
  layOutCentredCard(body, title,
                    {centredCardLine(kNotInThisVersion), centredCardLine(QStringLiteral("返回后可继续使用其他应用"), true)},
                    key + QStringLiteral(".title"));
  column->addWidget(body, 1);
}

void FunctionPlaceholderScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  // Shown on its own there is no route to go back to.
  back_->setVisible(PageNavigator::canPopRoute(this));
}

std::function<QWidget*()> functionPlaceholderPage(const QString& id, const QString& title) {
  // The id and title are captured by value, so the builder can outlive the arguments.
  return [id, title] { return new FunctionPlaceholderScreen(id, title); };
}
