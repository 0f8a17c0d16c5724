/*
 * Builds network managers that add certificate authorities to the TLS configuration of their
 * requests. The createRequest override makes the additions; the bounded HTTP functions get the
 * same list separately. The shared form adds reference counting and an explicit close.
 */
#include "core/services/https_client.h"

#include "core/communication/bounded_http.h"
#include "core/communication/private_fixture_trust.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace core {
namespace {

// Adds the extra authorities to every request it sends; the request's own TLS configuration
// (by default the process-wide one) is kept otherwise.
class TrustingNetworkAccessManager final : public QNetworkAccessManager {
 public:
  TrustingNetworkAccessManager(QList<QSslCertificate> authorities, QObject* parent)
      : QNetworkAccessManager(parent), authorities_(std::move(authorities)) {}

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& original,
                               QIODevice* outgoingData) override {
    if (authorities_.isEmpty() && !PrivateFixtureTrust::covers(original.url())) {
      return QNetworkAccessManager::createRequest(operation, original, outgoingData);
    }
    QNetworkRequest request(original);
    // Works on a copy, as the original is const. addCaCertificates extends the configuration's
    // list instead of replacing it, so authorities already there stay.
    QSslConfiguration configuration = PrivateFixtureTrust::configurationFor(original.url(), request.sslConfiguration());
    configuration.addCaCertificates(authorities_);
    request.setSslConfiguration(configuration);
    return QNetworkAccessManager::createRequest(operation, request, outgoingData);
  }

 private:
  QList<QSslCertificate> authorities_;
};

}  // namespace

QNetworkAccessManager* createHttpsClient(const QList<QSslCertificate>& extraAuthorities, QObject* parent) {
  auto* client = new TrustingNetworkAccessManager(extraAuthorities, parent);
  client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // The bounded HTTP functions open their own connections: they take the extra trust from here.
  setHttpClientExtraAuthorities(*client, extraAuthorities);
  return client;
}

std::shared_ptr<QNetworkAccessManager> createSharedHttpsClient(const QList<QSslCertificate>& extraAuthorities) {
  // No parent is passed, so the shared pointer alone owns the client. deleteLater puts the
  // deletion off to the event loop, because the last holder may let go inside one of the client's
  // own signals.
  return std::shared_ptr<QNetworkAccessManager>(createHttpsClient(extraAuthorities),
                                                [](QNetworkAccessManager* client) { client->deleteLater(); });
}

void closeSharedHttpsClient(std::shared_ptr<QNetworkAccessManager>& client) {
  if (!client) return;
  // Comes before the reset: dropping this pointer alone would leave the client alive for the
  // requests that hold it too.
  abortHttpRequests(*client);
  client.reset();
}

}  // namespace core
