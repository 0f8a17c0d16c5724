/*
 * Decides whether the environment may replace a download address, and registers a diagnostics
 * run's certificate authority for its loopback origin. Both functions read the same directory,
 * certificate and origin variables and share the origin check. Settings that do not fit together
 * end in a StateError and not in a quiet fall back to the default. The authority is installed only
 * after the other checks have passed, so a refused configuration leaves the process's trust as it
 * was.
 */
#include "core/services/diagnostics/gui_diagnostic_source.h"

#include "core/communication/io_errors.h"
#include "core/communication/private_fixture_trust.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

namespace core {

namespace {

QString trimmedValue(const QProcessEnvironment& environment, const QString& name) {
  return environment.value(name).trimmed();
}

bool isLoopbackHost(const QString& host) {
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

bool hasUserInfo(const QUrl& url) { return url.authority(QUrl::FullyEncoded).contains(u'@'); }

// A run's HTTPS origin: https on a loopback host, nothing but scheme, host, port and "/".
bool isAcceptedOrigin(const QUrl& origin) {
  return origin.isValid() && isHttpsUrl(origin) && isLoopbackHost(originHost(origin)) && !hasUserInfo(origin) &&
         !origin.hasQuery() && !origin.hasFragment() &&
         (origin.path().isEmpty() || origin.path() == QLatin1String("/"));
}

// "https://host[:port]", the port only when it is not the scheme's default.
QString originText(const QUrl& origin) {
  const QString host = originHost(origin);
  QString text = origin.scheme().toLower() + QStringLiteral("://") +
                 (host.contains(u':') ? u'[' + host + u']' : host);
  if (origin.port(443) != 443) text += u':' + QString::number(origin.port());
  return text;
}

}  // namespace

QUrl resolveGuiDiagnosticSource(const QUrl& defaultUri, const QString& variableName,
                                const QProcessEnvironment& environment) {
  const QString override = trimmedValue(environment, variableName);
  // Without an override the other variables are not looked at, so a half-configured run does not
  // disturb the default.
  if (override.isEmpty()) return defaultUri;

  const bool runConfigured = !trimmedValue(environment, kDiagnosticsDirVariable).isEmpty() &&
                             !trimmedValue(environment, kDiagnosticsCaCertVariable).isEmpty();
  const QUrl source(override, QUrl::StrictMode);
  // Unlike the origin, the source may carry a path and a query, since it names a document on that
  // server.
  const bool sourceAccepted = source.isValid() && isHttpsUrl(source) && isLoopbackHost(originHost(source)) &&
                              !hasUserInfo(source) && !source.hasFragment();
  const QUrl origin(environment.value(kDiagnosticsHttpsOriginVariable), QUrl::StrictMode);
  // (The source's origin is loopback, so an origin equal to it is too.)
  const bool originAccepted = isAcceptedOrigin(origin) && sourceAccepted && isSameOrigin(origin, source);
  if (runConfigured && sourceAccepted && originAccepted) return source;
  throw StateError(QStringLiteral("Private fixture source requires an explicit diagnostic HTTPS loopback origin and CA"));
}

QCoro::Task<std::optional<platform::ordered_json>> configureGuiDiagnosticTls(const QProcessEnvironment& environment,
                                                                              const QList<QUrl>& sources) {
  const QString certificatePath = trimmedValue(environment, kDiagnosticsCaCertVariable);
  if (certificatePath.isEmpty()) co_return std::nullopt;
  if (trimmedValue(environment, kDiagnosticsDirVariable).isEmpty()) {
    throw StateError(QStringLiteral("Private fixture TLS requires an explicit diagnostics run"));
  }
  const QUrl origin(environment.value(kDiagnosticsHttpsOriginVariable), QUrl::StrictMode);
  bool served = false;
  // One https source at the origin is enough; sources elsewhere do not prevent the set-up.
  for (const QUrl& source : sources) served = served || (isHttpsUrl(source) && isSameOrigin(source, origin));
  if (!isAcceptedOrigin(origin) || !served) {
    throw StateError(QStringLiteral("Private fixture TLS requires a configured HTTPS loopback origin"));
  }
  const QFileInfo info(certificatePath);
  if (!info.isAbsolute() || !info.isFile() || info.size() > kPrivateFixtureCaMaxBytes) {
    throw StateError(QStringLiteral("Private fixture CA must be an existing absolute certificate file"));
  }
  QFile file(certificatePath);
  // Read with the cap as well: the file may have grown since it was looked at.
  QByteArray bytes;
  // Asks for one byte more than the cap: a result of 1,048,577 bytes shows a file that is too
  // large, while one of exactly 1,048,576 passes.
  if (file.open(QIODevice::ReadOnly)) bytes = file.read(kPrivateFixtureCaMaxBytes + 1);
  if (!file.isOpen() || file.error() != QFileDevice::NoError || bytes.size() > kPrivateFixtureCaMaxBytes) {
    throw StateError(QStringLiteral("Private fixture CA must be an existing absolute certificate file"));
  }
  // The format is found by trying: PEM first, then DER when PEM yields no certificate.
  QList<QSslCertificate> authorities = QSslCertificate::fromData(bytes, QSsl::Pem);
  if (authorities.isEmpty()) authorities = QSslCertificate::fromData(bytes, QSsl::Der);
  if (authorities.isEmpty()) throw StateError(QStringLiteral("Private fixture CA file holds no certificate"));
  PrivateFixtureTrust::install(origin, authorities);
  // The hash covers the file's bytes as read, not the decoded certificate, so the same certificate
  // stored as PEM and as DER gives two different values.
  co_return platform::ordered_json{
      {"origin", originText(origin).toStdString()},
      {"ca_sha256", QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString()},
      {"scope", "gui_process"}};
}

}  // namespace core
