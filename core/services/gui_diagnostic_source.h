#pragma once

// The addresses that a diagnostics run may point at its own loopback HTTPS server (the update
// manifests and the plugin catalog). Outside such a run every address is its built-in default;
// an override that does not name a loopback HTTPS origin with its own certificate authority is
// refused, so that no environment variable alone can redirect what the application downloads.

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

namespace core {

inline const QString kDiagnosticsDirVariable = QStringLiteral("KESTRIX_GUI_DIAGNOSTICS_DIR");
inline const QString kDiagnosticsCaCertVariable = QStringLiteral("KESTRIX_HIL_CA_CERT");
inline const QString kDiagnosticsHttpsOriginVariable = QStringLiteral("KESTRIX_HIL_HTTPS_ORIGIN");
inline const QString kFirmwareManifestOverrideVariable = QStringLiteral("KESTRIX_HIL_FIRMWARE_MANIFEST_URL");
inline const QString kGuiUpdateManifestOverrideVariable = QStringLiteral("KESTRIX_HIL_GUI_UPDATE_MANIFEST_URL");
inline const QString kPluginCatalogOverrideVariable = QStringLiteral("KESTRIX_HIL_PLUGIN_CATALOG_URL");

// `defaultUri` unchanged when `variableName` is unset or blank; otherwise the override, when the
// diagnostics directory and certificate variables are both set (not blank), the override is an
// https address on localhost, 127.0.0.1 or ::1 without user information or fragment, and the
// configured HTTPS origin is an https address with the same origin and no user information,
// query, fragment or path other than "/". Anything else fails with StateError "Private fixture
// source requires an explicit diagnostic HTTPS loopback origin and CA".
QUrl resolveGuiDiagnosticSource(const QUrl& defaultUri, const QString& variableName,
                                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

}  // namespace core
