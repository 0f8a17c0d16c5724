/*
 * Joins one build-time base address with fixed paths to form the manifest and catalog addresses,
 * so that another server needs only a different macro value. Of these addresses, only the desktop
 * update manifest is passed through the diagnostics override here.
 */
#include "core/services/update_server_sources.h"

#include "core/services/diagnostics/gui_diagnostic_source.h"

#ifndef PALOMET_UPDATE_SERVER_BASE
#define PALOMET_UPDATE_SERVER_BASE "https://updates.lumaveril.invalid/"
#endif

namespace core {

QString updateServerBaseAddress() {
  QString base = QStringLiteral(PALOMET_UPDATE_SERVER_BASE);
  // The paths are appended as plain text, so a base defined without its final slash would run
  // "host" and "workstation-plugins" together as "hostworkstation-plugins".
  if (!base.endsWith(u'/')) base += u'/';
  return base;
}

QUrl defaultFirmwareManifestUri() {
  return QUrl(updateServerBaseAddress() + QStringLiteral("hardware-halvorn/current/manifest.json"));
}

QUrl defaultGuiUpdateManifestUri(const ProductAppSpec& spec) {
  return QUrl(updateServerBaseAddress() + spec.guiUpdateChannel + QStringLiteral("/current/manifest.json"));
}

QUrl defaultPluginCatalogUri() {
  return QUrl(updateServerBaseAddress() + QStringLiteral("workstation-plugins/current/catalog.json"));
}

QUrl guiUpdateManifestUri(const ProductAppSpec& spec, const QProcessEnvironment& environment) {
  // The built-in address is handed over together with the override variable's name, so the
  // resolver decides between the two.
  return resolveGuiDiagnosticSource(defaultGuiUpdateManifestUri(spec), kGuiUpdateManifestOverrideVariable, environment);
}

ProductAppSpec stationProductAppSpec(const QString& firmwareManifestUrl) {
  return ProductAppSpec{ProductKind::halvorn, QStringLiteral("Lumaveril Halvorn"), QStringLiteral("Lumaveril-Halvorn"),
                        QStringLiteral("gui-halvorn"), firmwareManifestUrl};
}

ProductAppSpec defaultStationProductAppSpec() {
  return stationProductAppSpec(defaultFirmwareManifestUri().toString());
}

const platform::Provider<QProcessEnvironment> diagnosticEnvironmentProvider{
    [](platform::Ref&) { return QProcessEnvironment::systemEnvironment(); }};

}  // namespace core
