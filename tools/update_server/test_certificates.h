#pragma once

// A private certificate authority and one server certificate for loopback (127.0.0.1, ::1 and
// localhost), made with the openssl program in a folder of the caller (a test's temporary
// folder). Nothing of it is kept anywhere else; a test trusts the authority only in its own
// process, by handing `authority` to the client it tests.

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace tools {

struct TestCertificates {
  QString authorityPath;    // PEM certificate of the authority
  QString certificatePath;  // PEM certificate of the server, signed by the authority
  QString keyPath;          // PEM private key of the server
  QSslCertificate authority;
  QSslCertificate certificate;
  QSslKey key;

  // Makes a fresh authority named `authorityName` and a server certificate under `folder`
  // (which must exist). Throws std::runtime_error with openssl's own report on failure.
  static TestCertificates create(const QString& folder,
                                 const QString& authorityName = QStringLiteral("palomet test authority"));
};

}  // namespace tools
