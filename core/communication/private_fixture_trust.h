#pragma once

// The private certificate authority of a diagnostics run. It is trusted for one origin only,
// the run's loopback HTTPS server: a request to that origin gets a TLS configuration that adds
// the authority, every other HTTPS request keeps the system's trust. Set once at start-up.

#include <QList>
#include <QSslCertificate>
#include <QUrl>

class QSslConfiguration;

namespace core {

// The host as origins compare it: lower case, without the brackets of an IPv6 literal.
QString originHost(const QUrl& url);
bool isHttpsUrl(const QUrl& url);
// The same scheme (in any case), host (as above) and port (443 when none is given).
bool isSameOrigin(const QUrl& a, const QUrl& b);

class PrivateFixtureTrust {
 public:
  // Trusts `authorities` for requests to `origin` (scheme, host and port) from now on, in place
  // of whatever was trusted this way before.
  static void install(const QUrl& origin, const QList<QSslCertificate>& authorities);
  static void clear();

  // Whether `url` is an https address of the installed origin.
  static bool covers(const QUrl& url);

  // `configuration` with the authorities added when `url` is covered; unchanged otherwise.
  static QSslConfiguration configurationFor(const QUrl& url, QSslConfiguration configuration);
};

}  // namespace core
