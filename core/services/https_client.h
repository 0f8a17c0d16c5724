#pragma once

// The HTTP client of services that talk to the update server. It trusts what the process
// trusts (the system's authorities), a diagnostics run's private authority for requests to that
// run's own loopback origin only (PrivateFixtureTrust), and, besides, the authorities handed to
// it, for this client only. It never follows redirects on its own.

#include <QList>
#include <QSslCertificate>

#include <memory>

class QNetworkAccessManager;
class QObject;

namespace core {

QNetworkAccessManager* createHttpsClient(const QList<QSslCertificate>& extraAuthorities = {},
                                         QObject* parent = nullptr);

// The client of a service whose running requests hold it too: it is deleted (later) once the
// service and every request have let go of it.
std::shared_ptr<QNetworkAccessManager> createSharedHttpsClient(const QList<QSslCertificate>& extraAuthorities = {});
// Ends every request running on `client` (they fail with a transport failure) and lets go of it;
// nothing when it is already gone.
void closeSharedHttpsClient(std::shared_ptr<QNetworkAccessManager>& client);

}  // namespace core
