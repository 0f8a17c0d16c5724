#pragma once

// The addresses that a diagnostics run may point at its own loopback HTTPS server (the update
// manifests, the plugin catalog and the application store). Outside such a run every address is its built-in default;
// an override that does not name a loopback HTTPS origin with its own certificate authority is
// refused, so that no environment variable alone can redirect what the application downloads.

#include "platform/text/json.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

namespace core {

inline const QString kDiagnosticsDirVariable = QStringLiteral("KESTRIX_GUI_DIAGNOSTICS_DIR");
inline const QString kDiagnosticsCaCertVariable = QStringLiteral("KESTRIX_HIL_CA_CERT");
inline const QString kDiagnosticsHttpsOriginVariable = QStringLiteral("KESTRIX_HIL_HTTPS_ORIGIN");
inline const QString kFirmwareManifestOverrideVariable = QStringLiteral("KESTRIX_HIL_FIRMWARE_MANIFEST_URL");
inline const QString kGuiUpdateManifestOverrideVariable = QStringLiteral("KESTRIX_HIL_GUI_UPDATE_MANIFEST_URL");
inline const QString kPluginCatalogOverrideVariable = QStringLiteral("KESTRIX_HIL_PLUGIN_CATALOG_URL");
inline const QString kAppStoreOverrideVariable = QStringLiteral("KESTRIX_HIL_APP_STORE_URL");

// `defaultUri` unchanged when `variableName` is unset or blank; otherwise the override, when the
// diagnostics directory and certificate variables are both set (not blank), the override is an
// https address on localhost, 127.0.0.1 or ::1 without user information or fragment, and the
// configured HTTPS origin is an https address with the same origin and no user information,
// query, fragment or path other than "/". Anything else fails with StateError "Private fixture
// source requires an explicit diagnostic HTTPS loopback origin and CA".
QUrl resolveGuiDiagnosticSource(const QUrl& defaultUri, const QString& variableName,
                                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// Lets a diagnostics run trust its own certificate authority ("KESTRIX_HIL_CA_CERT", a PEM or
// DER file) for its loopback HTTPS origin ("KESTRIX_HIL_HTTPS_ORIGIN"), and for nothing else:
// only requests to that origin carry it (PrivateFixtureTrust); every other HTTPS request keeps
// the system's trust. None, and nothing changes, when the certificate variable is unset or
// blank. Otherwise fails with a StateError when
// - the diagnostics directory variable is unset or blank: "Private fixture TLS requires an
//   explicit diagnostics run";
// - the origin is not an https address on localhost, 127.0.0.1 or ::1 without user
//   information, query, fragment or a path other than "/", or no https source in `sources` has
//   its origin: "Private fixture TLS requires a configured HTTPS loopback origin";
// - the certificate path is not absolute, names no file or a file over 1,048,576 bytes:
//   "Private fixture CA must be an existing absolute certificate file";
// - the file holds no certificate: "Private fixture CA file holds no certificate".
// The result: {"origin": scheme://host[:port], "ca_sha256": lower-case hex of the file,
// "scope": "gui_process"}.
QCoro::Task<std::optional<platform::ordered_json>> configureGuiDiagnosticTls(const QProcessEnvironment& environment,
                                                                              const QList<QUrl>& sources);

// The largest certificate file accepted.
inline constexpr qint64 kPrivateFixtureCaMaxBytes = 1048576;

}  // namespace core
