/*
 * Lays out a centred card with two primary buttons, each of which makes a new full page and pushes
 * it on the PageNavigator found from this screen. The container given to the constructor is kept
 * by reference and handed on to both pages, so it has to outlive the screen. Once built, the
 * screen does nothing until a button is pressed.
 */
#include "core/screens/function_panel_screen.h"

#include "core/screens/bare_screen.h"
#include "core/screens/blocks/block_programming_screen.h"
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
  // Both button callbacks hold this guarded pointer instead of `this`, so a press that arrives
  // after the screen is gone does nothing.
  QPointer<FunctionPanelScreen> self(this);
  LumaverilDialogButtonPrimaryOptions options;
  options.key = QStringLiteral("apps.capabilities");
  auto* open = LumaverilDialogButton::primary(
      QStringLiteral("能力中心"),
      [self] {
        if (!self) return;
        // The page is made only once a navigator has been found; without one nothing is allocated
        // and the press has no effect.
        if (PageNavigator* navigator = PageNavigator::of(self)) {
          navigator->push(new WorkstationPluginCenterScreen(self->container_));
        }
      },
      options);
  open->setObjectName(options.key);
  setGuiDiagnosticsRole(open, GuiDiagnosticsRoles::pushButton);
  LumaverilDialogButtonPrimaryOptions blockOptions;
  blockOptions.key = QStringLiteral("apps.blocks");
  auto* blocks = LumaverilDialogButton::primary(
      QStringLiteral("积木编程"),
      [self] {
        if (!self) return;
        if (PageNavigator* navigator = PageNavigator::of(self)) {
          navigator->push(new BlockProgrammingScreen(self->container_, std::nullopt));
        }
      },
      blockOptions);
  blocks->setObjectName(blockOptions.key);
  setGuiDiagnosticsRole(blocks, GuiDiagnosticsRoles::pushButton);
  auto* row = new QWidget();
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 8, 0, 0);
  // This stretch and the one after the buttons share the spare width equally, which keeps the pair
  // centred.
  rowLayout->addStretch(1);
  rowLayout->setSpacing(12);
  rowLayout->addWidget(open);
  rowLayout->addWidget(blocks);
  rowLayout->addStretch(1);
  layOutCentredCard(this, QStringLiteral("应用"), QList<QWidget*>{static_cast<QWidget*>(centredCardLine(QStringLiteral("工作站功能与插件"))), row},
                    QStringLiteral("screen.apps.title"));
}
