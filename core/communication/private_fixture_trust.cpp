#include "core/communication/private_fixture_trust.h"

#include <QSslConfiguration>

#include <optional>

namespace core {
namespace {

struct Installed {
  QString host;
  int port = 443;
  QList<QSslCertificate> authorities;
};

// Everything runs on the UI event loop; the slot needs no lock.
std::optional<Installed>& slot() {
  static std::optional<Installed> installed;
  return installed;
}

QString plainHost(const QUrl& url) {
  QString host = url.host(QUrl::FullyDecoded).toLower();
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  return host;
}

bool isHttps(const QUrl& url) { return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }

}  // namespace

void PrivateFixtureTrust::install(const QUrl& origin, const QList<QSslCertificate>& authorities) {
  slot() = Installed{plainHost(origin), origin.port(443), authorities};
}

void PrivateFixtureTrust::clear() { slot().reset(); }

bool PrivateFixtureTrust::covers(const QUrl& url) {
  const std::optional<Installed>& installed = slot();
  return installed && isHttps(url) && plainHost(url) == installed->host && url.port(443) == installed->port;
}

QSslConfiguration PrivateFixtureTrust::configurationFor(const QUrl& url, QSslConfiguration configuration) {
  if (covers(url)) configuration.addCaCertificates(slot()->authorities);
  return configuration;
}

}  // namespace core
