/*
 * Keeps at most one origin with its extra certificate authorities in a single process-wide slot.
 * install() replaces the slot's content and clear() empties it. configurationFor() asks covers()
 * on each call, so a change takes effect from the next configuration made, while those already
 * handed out stay as they are.
 */
#include "core/communication/private_fixture_trust.h"

#include <QSslConfiguration>

#include <optional>

namespace core {
namespace {

struct Installed {
  QUrl origin;
  QList<QSslCertificate> authorities;
};

// Everything runs on the UI event loop; the slot needs no lock.
std::optional<Installed>& slot() {
  static std::optional<Installed> installed;
  return installed;
}

}  // namespace

QString originHost(const QUrl& url) {
  QString host = url.host(QUrl::FullyDecoded).toLower();
  // Without this, "[::1]" and "::1" would compare as different hosts.
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  return host;
}

bool isHttpsUrl(const QUrl& url) { return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }

bool isSameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().toLower() == b.scheme().toLower() && originHost(a) == originHost(b) && a.port(443) == b.port(443);
}

void PrivateFixtureTrust::install(const QUrl& origin, const QList<QSslCertificate>& authorities) {
  slot() = Installed{origin, authorities};
}

void PrivateFixtureTrust::clear() { slot().reset(); }

bool PrivateFixtureTrust::covers(const QUrl& url) {
  const std::optional<Installed>& installed = slot();
  return installed && isHttpsUrl(url) && isSameOrigin(url, installed->origin);
}

QSslConfiguration PrivateFixtureTrust::configurationFor(const QUrl& url, QSslConfiguration configuration) {
  // covers() is true only while the slot is filled, so the dereference here is valid.
  if (covers(url)) configuration.addCaCertificates(slot()->authorities);
  return configuration;
}

}  // namespace core
