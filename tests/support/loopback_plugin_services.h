#pragma once

// The capability packages' services aimed at a loopback update server: the catalog client reads
// the catalog at `server`'s "/workstation-plugins/current/catalog.json" as a diagnostics run
// points it there, and both it and the plugin manager (platform "linux") trust the server's
// test authority. The manager is disposed, its packages stopped, when the container is.

#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "platform/providers/providers.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>

#include <memory>
#include <vector>

namespace testing_support {

inline const QString kPluginCatalogPath = QStringLiteral("/workstation-plugins/current/catalog.json");

inline QCoro::Task<void> disposePluginManager(std::shared_ptr<core::WorkstationPluginManagerService> service) {
  co_await service->dispose();
}

// `origin` is the server's "https://127.0.0.1:<port>" (an update server in this process or one
// run as a program); `diagnosticsDir` is the diagnostics run's folder the catalog client is told of.
inline std::vector<platform::Override> loopbackPluginServices(const QUrl& origin,
                                                              const tools::TestCertificates& certificates,
                                                              const QString& diagnosticsDir) {
  QProcessEnvironment environment;
  environment.insert(core::kDiagnosticsDirVariable, diagnosticsDir);
  environment.insert(core::kDiagnosticsCaCertVariable, certificates.authorityPath);
  environment.insert(core::kDiagnosticsHttpsOriginVariable, origin.resolved(QUrl(QStringLiteral("/"))).toString());
  environment.insert(core::kPluginCatalogOverrideVariable, origin.resolved(QUrl(kPluginCatalogPath)).toString());
  const QSslCertificate authority = certificates.authority;
  return {
      core::workstationPluginCatalogServiceProvider.overrideWith([environment, authority](platform::Ref& ref) {
        auto service = std::make_shared<core::WorkstationPluginCatalogService>(environment, QList{authority});
        ref.onDispose([service] { service->dispose(); });
        return service;
      }),
      core::workstationPluginManagerServiceProvider.overrideWith([authority](platform::Ref& ref) {
        core::WorkstationPluginManagerService::Options options;
        options.trustedAuthorities = {authority};
        options.platformKey = QStringLiteral("linux");
        auto service = std::make_shared<core::WorkstationPluginManagerService>(options);
        ref.onDispose([service] { return disposePluginManager(service); });
        return service;
      }),
  };
}

inline std::vector<platform::Override> loopbackPluginServices(const tools::UpdateServer& server,
                                                              const tools::TestCertificates& certificates,
                                                              const QString& diagnosticsDir) {
  return loopbackPluginServices(server.url(QStringLiteral("/")), certificates, diagnosticsDir);
}

}  // namespace testing_support
