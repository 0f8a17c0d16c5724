/*
 * Reduces the plugin manager's state to pairs of plugin id and status, finds the pair that belongs
 * to one card, and picks a theme colour for a status. The panel hands the provider's list to the
 * lookup when it works out a card.
 */
#include "core/screens/function_panel/function_panel_plugins.h"

#include "core/services/workstation/workstation_plugin_manager_notifier.h"

namespace core {

// Watching the manager's state makes its notifier, which starts the first load.
const platform::Provider<std::vector<FunctionPanelPluginView>> functionPanelPluginViewsProvider{[](platform::Ref& ref) {
  std::vector<FunctionPanelPluginView> views;
  for (const WorkstationPluginView& view : ref.watch(workstationPluginManagerProvider).plugins) {
    views.push_back(FunctionPanelPluginView{view.pluginId(), view.status});
  }
  return views;
}};

std::optional<FunctionPanelPluginView> functionPanelPluginView(const std::vector<FunctionPanelPluginView>& views,
                                                               const std::optional<QString>& pluginId) {
  if (!pluginId) return std::nullopt;
  for (const FunctionPanelPluginView& view : views) {
    // The first match wins: if two packages had the same id, the one earlier in the manager's
    // order would be shown.
    if (view.pluginId == *pluginId) return view;
  }
  return std::nullopt;
}

QColor workstationPluginStatusColor(const LumaverilThemeTokens& tokens, WorkstationPluginRuntimeStatus status) {
  using S = WorkstationPluginRuntimeStatus;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a status is added.
  switch (status) {
    case S::running: return tokens.success;
    case S::updateAvailable: return tokens.warning;
    case S::error: return tokens.danger;
    case S::incompatible: return tokens.accent;
    case S::installing:
    case S::starting:
    case S::stopping:
    case S::uninstalling: return tokens.textPrimary;
    case S::notInstalled:
    case S::installed: return tokens.textMuted;
  }
  return tokens.textMuted;
}

}  // namespace core
