#pragma once

// The capability packages as the user sees them, for the whole application: the remote catalog,
// the local snapshot of installed and running packages, and one view per known package saying
// which status to show and which actions are possible now. The notifier runs the actions through
// WorkstationPluginManagerService, one at a time per package, and reloads the snapshot after
// each; no operation of it fails (every failure ends up in the state, and a failed action also
// in the application log, with the failure's own text).
//
//   auto plugins = container.notifier(workstationPluginManagerProvider);
//   platform::detach(plugins->startPlugin(QStringLiteral("demo-plugin")));
//   container.read(workstationPluginManagerProvider).plugins;   // the views

#include "core/models/workstation/workstation_plugin.h"
#include "core/services/workstation/workstation_plugin_catalog_service.h"
#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "platform/async/durations.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider_core.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace core {

class AppLogService;

// One package as the UI sees it.
struct WorkstationPluginView {
  std::optional<WorkstationPluginManifest> manifest;  // none: only installed
  WorkstationPluginRuntimeStatus status = WorkstationPluginRuntimeStatus::notInstalled;
  std::optional<InstalledWorkstationPluginRecord> record;  // none: not installed
  bool healthy = false;
  std::optional<QString> errorMessage;
  bool canInstall = false;
  bool canStart = false;
  bool canStop = false;       // also restart
  bool canUninstall = false;  // also roll back
  bool canUpdate = false;

  // The manifest's id, else the record's.
  QString pluginId() const;

  bool operator==(const WorkstationPluginView&) const = default;
};

struct WorkstationPluginManagerState {
  bool isLoading = true;  // until the first local load has ended
  std::optional<QString> guiVersion;
  std::optional<WorkstationPluginCatalog> catalog;  // the last good one; never cleared
  std::vector<WorkstationPluginView> plugins;
  std::optional<QString> errorMessage;  // the last failed catalog fetch or local load
  // The registry's members that the last local load left out, named with the file's path (the
  // snapshot's registryProblem); none when every member was read.
  std::optional<QString> registryProblem;

  // Tells an omitted errorMessage from an explicit none.
  struct KeepError {};
  using ErrorUpdate = std::variant<KeepError, std::optional<QString>>;
  WorkstationPluginManagerState copyWith(std::optional<bool> isLoading = std::nullopt,
                                         std::optional<QString> guiVersion = std::nullopt,
                                         std::optional<WorkstationPluginCatalog> catalog = std::nullopt,
                                         std::optional<std::vector<WorkstationPluginView>> plugins = std::nullopt,
                                         ErrorUpdate errorMessage = KeepError{}) const;

  bool operator==(const WorkstationPluginManagerState&) const = default;
};

// Status colours of the badge (design tokens): success, warning, danger, accent, primary text,
// muted text.
enum class WorkstationPluginStatusTone { success, warning, danger, accent, primaryText, mutedText };
WorkstationPluginStatusTone statusTone(WorkstationPluginRuntimeStatus status);

// What the views are built from besides the catalog and the snapshot.
struct WorkstationPluginViewInputs {
  QString guiVersion;
  QString archKey;
  QString platformKey;
  std::map<QString, WorkstationPluginRuntimeStatus> busy;  // the action running per id
  std::map<QString, QString> errors;                       // the last failed action per id
};

// The views: the catalog's ids in catalog order (a repeated id keeps the later manifest at the
// place of the first), then the registered ids the catalog lacks, in registry order.
std::vector<WorkstationPluginView> buildWorkstationPluginViews(const std::optional<WorkstationPluginCatalog>& catalog,
                                                               const WorkstationPluginManagerSnapshot& snapshot,
                                                               const WorkstationPluginViewInputs& inputs);

class WorkstationPluginManagerNotifier : public platform::Notifier<WorkstationPluginManagerState>,
                                         public std::enable_shared_from_this<WorkstationPluginManagerNotifier> {
 public:
  WorkstationPluginManagerState build(platform::Ref& ref) override;

  // Reloads the local snapshot and, with `reloadCatalog`, the catalog (then the snapshot again).
  QCoro::Task<void> refresh(bool reloadCatalog = true);
  QCoro::Task<void> installPlugin(WorkstationPluginManifest manifest);
  QCoro::Task<void> startPlugin(QString pluginId);
  QCoro::Task<void> stopPlugin(QString pluginId);
  QCoro::Task<void> restartPlugin(QString pluginId);
  QCoro::Task<void> uninstallPlugin(QString pluginId);
  QCoro::Task<void> rollbackPlugin(QString pluginId);

 private:
  using Action = std::function<QCoro::Task<void>(std::shared_ptr<WorkstationPluginManagerService>)>;

  bool isMounted() const;
  QCoro::Task<void> refreshLocal();
  void markBusy(const QString& pluginId, WorkstationPluginRuntimeStatus status);
  QCoro::Task<void> runPluginMutation(QString pluginId, WorkstationPluginRuntimeStatus status, Action action);

  std::shared_ptr<WorkstationPluginManagerService> service_;
  std::shared_ptr<WorkstationPluginCatalogService> catalogService_;
  std::shared_ptr<AppLogService> log_;  // a failed action is written there beside the card's text
  bool started_ = false;
  int catalogGeneration_ = 0;
  int localGeneration_ = 0;
  std::map<QString, WorkstationPluginRuntimeStatus> busy_;
  std::map<QString, QString> errors_;
};

// How long the application's exit waits for its packages to stop (they stop together).
inline constexpr platform::NamedDuration kPluginExitStopLimit{"workstation.plugin_exit_stop", std::chrono::seconds(7)};

// The exit's step: when the container has a plugin manager, its dispose within
// kPluginExitStopLimit (a platform::TimeoutError after it; the packages left then still end
// with the application through the parent-death signal). Nothing when no manager was made.
QCoro::Task<void> stopWorkstationPluginsForExit(platform::ProviderContainer& container);

// One catalog client and one manager for the application; the manager's dispose stops every
// package it runs when the provider is discarded (awaited by ProviderContainer::disposeAsync).
extern const platform::Provider<std::shared_ptr<WorkstationPluginCatalogService>> workstationPluginCatalogServiceProvider;
extern const platform::Provider<std::shared_ptr<WorkstationPluginManagerService>> workstationPluginManagerServiceProvider;
extern const platform::NotifierProvider<WorkstationPluginManagerNotifier> workstationPluginManagerProvider;

}  // namespace core
