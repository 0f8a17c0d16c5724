#include "core/screens/function_panel_screen.h"

#include "core/screens/bare_screen.h"
#include "core/screens/workstation/workstation_plugin_center_screen.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/providers/provider_scope.h"

#include <QHBoxLayout>
#include <QPointer>

FunctionPanelScreen::FunctionPanelScreen(QWidget* parent) : FunctionPanelScreen(platform::rootContainer(), parent) {}

FunctionPanelScreen::FunctionPanelScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container) {
  setObjectName(QStringLiteral("screen.apps"));
  QPointer<FunctionPanelScreen> self(this);
  LumaverilDialogButtonPrimaryOptions options;
  options.key = QStringLiteral("apps.capabilities");
  auto* open = LumaverilDialogButton::primary(
      QStringLiteral("能力中心"),
      [self] {
        if (!self) return;
        if (PageNavigator* navigator = PageNavigator::of(self)) {
          navigator->push(new WorkstationPluginCenterScreen(self->container_));
        }
      },
      options);
  open->setObjectName(options.key);
  setGuiDiagnosticsRole(open, GuiDiagnosticsRoles::pushButton);
  auto* row = new QWidget();
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 8, 0, 0);
  rowLayout->addStretch(1);
  rowLayout->addWidget(open);
  rowLayout->addStretch(1);
  layOutCentredCard(this, QStringLiteral("应用"), QList<QWidget*>{static_cast<QWidget*>(centredCardLine(QStringLiteral("工作站功能与插件"))), row},
                    QStringLiteral("screen.apps.title"));
}
