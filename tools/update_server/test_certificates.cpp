/*
 * Creates a throwaway certificate authority and a server certificate signed by it by running
 * openssl several times in one folder. Each run leaves files there that a later one reads: first
 * the authority's key and certificate, then the server's key and request, then the signed
 * certificate. The results are finally loaded back into Qt objects, next to their paths. Every
 * step throws on failure, so a caller never receives a half-filled result.
 */
#include "tools/update_server/test_certificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <stdexcept>

namespace tools {
namespace {

// Runs openssl with `folder` as its working directory, which is why create() can pass bare file
// names such as "authority.pem".
void runOpenssl(const QString& folder, const QStringList& arguments) {
  QProcess process;
  process.setWorkingDirectory(folder);
  // openssl reports errors on stderr; merging the channels lets readAll() below put that text into
  // the exception.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("openssl"), arguments);
  if (!process.waitForStarted(10'000)) {
    throw std::runtime_error("openssl could not be started: " + process.errorString().toStdString());
  }
  const bool finished = process.waitForFinished(30'000);
  // The exit code means something only after a normal exit, so a timeout and a crash are tested
  // before it.
  if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    throw std::runtime_error("openssl " + arguments.join(QLatin1Char(' ')).toStdString() + " failed: " +
                             process.readAll().toStdString());
  }
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  return file.readAll();
}

// A short write counts as a failure too. The file is closed on return, so its bytes are on hand
// when the next openssl run opens it.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

}  // namespace

TestCertificates TestCertificates::create(const QString& folder, const QString& authorityName) {
  const QDir dir(folder);
  // Both key pairs use these arguments. -nodes leaves the private keys unencrypted, so openssl
  // asks for no passphrase and QSslKey can read the file without one.
  const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  // The authority: self-signed, allowed to sign certificates and nothing else.
  runOpenssl(folder, QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
                         << ecKey
                         << QStringList{QStringLiteral("-keyout"), QStringLiteral("authority.key"),
                                        QStringLiteral("-out"), QStringLiteral("authority.pem"),
                                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=") + authorityName, QStringLiteral("-addext"),
                                        QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
  // The server: a request, then signed by the authority for the loopback names.
  runOpenssl(folder, QStringList{QStringLiteral("req")}
                         << ecKey
                         << QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                        QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=127.0.0.1")});
  // The extensions go into a file for the signing step, because openssl x509 -req does not take
  // them over from the request by default. Clients check the host they connect to against
  // subjectAltName, so each loopback form needs its own entry, with addresses as IP and the name
  // as DNS.
  writeFile(dir.filePath(QStringLiteral("server.ext")),
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n");
  // Needs the authority's certificate and key, the request and server.ext, so it has to run last.
  // -CAcreateserial makes the serial number file when there is none.
  runOpenssl(folder, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                      QStringLiteral("-CA"), QStringLiteral("authority.pem"), QStringLiteral("-CAkey"),
                      QStringLiteral("authority.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                      QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                      QStringLiteral("-extfile"), QStringLiteral("server.ext")});

  TestCertificates out;
  out.authorityPath = dir.filePath(QStringLiteral("authority.pem"));
  out.certificatePath = dir.filePath(QStringLiteral("server.pem"));
  out.keyPath = dir.filePath(QStringLiteral("server.key"));
  out.authority = QSslCertificate(readFile(out.authorityPath), QSsl::Pem);
  out.certificate = QSslCertificate(readFile(out.certificatePath), QSsl::Pem);
  // The algorithm has to agree with the "ec" in ecKey; with another key type this would give a
  // null key.
  out.key = QSslKey(readFile(out.keyPath), QSsl::Ec, QSsl::Pem);
  // Qt's constructors do not throw on unreadable PEM but give null objects, so this is where bad
  // output is caught.
  if (out.authority.isNull() || out.certificate.isNull() || out.key.isNull()) {
    throw std::runtime_error("openssl wrote certificates that Qt cannot read in " + folder.toStdString());
  }
  return out;
}

}  // namespace tools
