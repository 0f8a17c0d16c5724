#pragma once

// What the function panel reads of the workstation's capability packages: for every package the
// plugin manager lists (workstationPluginManagerProvider's views, in its order), its plugin id
// (the catalog manifest's, else the installed record's) and the status it shows. The panel never
// changes a package's state. Until the manager's first local load has succeeded the list is
// empty: the cards show no status pill and give no plugin hint.

#include "core/models/workstation/workstation_plugin.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "platform/providers/provider.h"

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

namespace core {

struct FunctionPanelPluginView {
  QString pluginId;
  WorkstationPluginRuntimeStatus status = WorkstationPluginRuntimeStatus::notInstalled;
  bool operator==(const FunctionPanelPluginView&) const = default;
};

// The packages in the manager's order; watching it starts the manager's first load.
extern const platform::Provider<std::vector<FunctionPanelPluginView>> functionPanelPluginViewsProvider;

// The view whose plugin id is `pluginId`; none when `pluginId` is none or no view has it.
std::optional<FunctionPanelPluginView> functionPanelPluginView(const std::vector<FunctionPanelPluginView>& views,
                                                               const std::optional<QString>& pluginId);

// The colour of a status: running success, update available warning, error danger,
// incompatible accent, an action under way primary text, idle (not installed, installed) muted.
QColor workstationPluginStatusColor(const LumaverilThemeTokens& tokens, WorkstationPluginRuntimeStatus status);

}  // namespace core
