// Serves a folder of update manifests and packages over HTTPS on 127.0.0.1, for running the
// application against a local update server:
//   update_server --root DIR --cert server.pem --key server.key [--port N]

#include "tools/update_server/update_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Loopback HTTPS update server"));
  parser.addHelpOption();
  const QCommandLineOption root(QStringLiteral("root"), QStringLiteral("Folder to serve."), QStringLiteral("dir"));
  const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."),
                                QStringLiteral("file"));
  const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Server private key (PEM)."),
                               QStringLiteral("file"));
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (default: a free one)."),
                                QStringLiteral("n"), QStringLiteral("0"));
  parser.addOptions({root, cert, key, port});
  parser.process(app);
  QTextStream err(stderr);
  if (!parser.isSet(root) || !parser.isSet(cert) || !parser.isSet(key)) {
    err << "update_server: --root, --cert and --key are required\n";
    return 2;
  }
  const QSslCertificate certificate(readAll(parser.value(cert)), QSsl::Pem);
  QSslKey privateKey(readAll(parser.value(key)), QSsl::Ec, QSsl::Pem);
  if (privateKey.isNull()) privateKey = QSslKey(readAll(parser.value(key)), QSsl::Rsa, QSsl::Pem);
  if (certificate.isNull() || privateKey.isNull()) {
    err << "update_server: cannot read the certificate or the key\n";
    return 2;
  }
  tools::UpdateServer server;
  server.setRoot(parser.value(root));
  if (!server.listen(certificate, privateKey, static_cast<quint16>(parser.value(port).toUInt()))) {
    err << "update_server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  QTextStream(stdout) << "update_server listening on " << server.url(QStringLiteral("/")).toString() << Qt::endl;
  return app.exec();
}
