#pragma once

// The HTTP client of services that talk to the update server. It trusts what the process
// trusts (the system's authorities, and a diagnostics run's private authority, which is added
// to the process-wide TLS configuration) and, besides, the authorities handed to it, for this
// client only. It never follows redirects on its own.

#include <QList>
#include <QSslCertificate>

class QNetworkAccessManager;
class QObject;

namespace core {

QNetworkAccessManager* createHttpsClient(const QList<QSslCertificate>& extraAuthorities = {},
                                         QObject* parent = nullptr);

}  // namespace core
