#pragma once

// The addresses on the maker's update server that the application reads: the controller
// firmware manifest, the desktop update manifest and the workstation plugin catalog. The
// server's base address is a build setting; a diagnostics run may point each address at its
// own loopback server (resolveGuiDiagnosticSource).

#include "core/models/product_profile.h"
#include "platform/providers/provider.h"

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

namespace core {

// The update server's base address: an https origin followed by "/".
QString updateServerBaseAddress();

// base + "hardware-halvorn/current/manifest.json"
QUrl defaultFirmwareManifestUri();
// base + the specification's desktop update channel + "/current/manifest.json"
QUrl defaultGuiUpdateManifestUri(const ProductAppSpec& spec);
// base + "workstation-plugins/current/catalog.json"
QUrl defaultPluginCatalogUri();

// The desktop update manifest of `spec`, resolved against the diagnostics overrides of
// `environment` (fails as resolveGuiDiagnosticSource fails).
QUrl guiUpdateManifestUri(const ProductAppSpec& spec,
                          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// The station's specification with a firmware manifest address (text): product halvorn,
// "Lumaveril Halvorn", "Lumaveril-Halvorn", channel "gui-halvorn".
ProductAppSpec stationProductAppSpec(const QString& firmwareManifestUrl);
// The same with the built-in firmware manifest address.
ProductAppSpec defaultStationProductAppSpec();

// The process environment that the address overrides are read from (tests override it).
extern const platform::Provider<QProcessEnvironment> diagnosticEnvironmentProvider;

}  // namespace core
