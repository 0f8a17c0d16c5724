/*
 * Decides whether a download address comes from the built-in default or from an environment
 * variable. The override is parsed and tested on its own, then compared with the configured
 * origin; one failed test leads to the StateError, with no fallback to the default.
 */
#include "core/services/gui_diagnostic_source.h"

#include "core/communication/io_errors.h"

namespace core {

namespace {

QString trimmedValue(const QProcessEnvironment& environment, const QString& name) {
  return environment.value(name).trimmed();
}

// The host as compared: lower case, without the brackets of an IPv6 literal.
QString plainHost(const QUrl& url) {
  QString host = url.host(QUrl::FullyDecoded).toLower();
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  return host;
}

bool isLoopbackHost(const QString& host) {
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

bool isHttps(const QUrl& url) { return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }

bool hasUserInfo(const QUrl& url) { return url.authority(QUrl::FullyEncoded).contains(u'@'); }

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().toLower() == b.scheme().toLower() && plainHost(a) == plainHost(b) &&
         a.port(443) == b.port(443);
}

}  // namespace

QUrl resolveGuiDiagnosticSource(const QUrl& defaultUri, const QString& variableName,
                                const QProcessEnvironment& environment) {
  const QString override = trimmedValue(environment, variableName);
  if (override.isEmpty()) return defaultUri;

  const bool runConfigured = !trimmedValue(environment, kDiagnosticsDirVariable).isEmpty() &&
                             !trimmedValue(environment, kDiagnosticsCaCertVariable).isEmpty();
  const QUrl source(override, QUrl::StrictMode);
  // A query is allowed here, unlike in the origin below.
  const bool sourceAccepted = source.isValid() && isHttps(source) && isLoopbackHost(plainHost(source)) &&
                              !hasUserInfo(source) && !source.hasFragment();
  // An unset variable gives an empty URL, which is not valid, so an override without a configured
  // origin is refused.
  const QUrl origin(environment.value(kDiagnosticsHttpsOriginVariable), QUrl::StrictMode);
  const bool originAccepted = origin.isValid() && isHttps(origin) && !hasUserInfo(origin) && !origin.hasQuery() &&
                              !origin.hasFragment() && (origin.path().isEmpty() || origin.path() == QLatin1String("/")) &&
                              sourceAccepted && sameOrigin(origin, source);
  if (runConfigured && sourceAccepted && originAccepted) return source;
  throw StateError(QStringLiteral("Private fixture source requires an explicit diagnostic HTTPS loopback origin and CA"));
}

}  // namespace core
