#pragma once

// The state of WorkstationPluginManagerService that its detached steps (exit watchers, shared
// terminations) hold on to: they may outlive the service object, never this state.

#include "core/communication/bounded_file_log_writer.h"
#include "core/services/workstation/plugin_process.h"
#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/shared_result.h"

#include <QNetworkAccessManager>
#include <QProcessEnvironment>

#include <map>
#include <memory>

namespace core {

// One run of a package: its process and its runtime log. Runs are told apart by identity: a
// late callback acts only while its run is the one stored for the id.
struct PluginRun {
  QString pluginId;
  std::shared_ptr<PluginProcess> process;
  std::shared_ptr<BoundedFileLogWriter> log;
};

struct WorkstationPluginManagerService::State {
  WorkstationPluginArchiveLimits limits;
  QString platformKey;
  QString archKey;
  QString dataRoot;
  QProcessEnvironment environment;
  std::shared_ptr<QNetworkAccessManager> client;  // downloads
  std::unique_ptr<QNetworkAccessManager> healthClient;  // direct: no proxy, no redirects

  // ---- runtime ----
  std::map<QString, std::shared_ptr<PluginRun>> processes;
  std::map<const PluginRun*, std::shared_ptr<platform::SharedResult<void>>> stoppingProcesses;
  std::map<QString, QString> runtimeErrors;
  platform::BroadcastStream<QString> changes;

  bool isCurrent(const QString& pluginId, const std::shared_ptr<PluginRun>& run) const {
    const auto it = processes.find(pluginId);
    return it != processes.end() && it->second == run;
  }
  void announce(const QString& pluginId) {
    if (!changes.isClosed()) changes.add(pluginId);
  }
};

// Helpers of the service's two halves (registry and runtime).
namespace plugin_detail {

[[noreturn]] inline void fail(const QString& message) { throw WorkstationPluginManagerException(message); }

inline const QString kRegistryItemError = QStringLiteral("插件注册表项目格式错误");

// Ids name folders that uninstall deletes: they must be plugin ids, whoever gives them.
inline void requirePluginId(const QString& pluginId) {
  if (!isValidWorkstationPluginId(pluginId)) fail(kRegistryItemError + QStringLiteral(": pluginId 无效: ") + pluginId);
}

inline const InstalledWorkstationPluginRecord* findRecord(const WorkstationPluginRegistry& registry,
                                                          const QString& id) {
  for (const auto& [key, record] : registry) {
    if (key == id) return &record;
  }
  return nullptr;
}

inline void putRecord(WorkstationPluginRegistry& registry, const InstalledWorkstationPluginRecord& record) {
  for (auto& [key, existing] : registry) {
    if (key == record.pluginId) {
      existing = record;
      return;
    }
  }
  registry.emplace_back(record.pluginId, record);
}

}  // namespace plugin_detail

}  // namespace core
