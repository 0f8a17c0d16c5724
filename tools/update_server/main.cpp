// Serves a folder of update manifests and packages over HTTPS on 127.0.0.1, for running the
// application against a local update server:
//   update_server --root DIR --cert server.pem --key server.key [--port N] [--urdf DIR]
// With --urdf, each "<serial>.urdf" file of DIR is served as that arm's model
// ("/api/urdf/current?sn=<serial>" and the file it names).

#include "tools/update_server/update_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

namespace {

// A file that cannot be opened gives empty bytes, from which Qt builds a null certificate or key,
// so the null check in main also covers a wrong path.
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
  const QCommandLineOption urdf(QStringLiteral("urdf"), QStringLiteral("Folder of <serial>.urdf arm models."),
                                QStringLiteral("dir"));
  parser.addOptions({root, cert, key, port, urdf});
  // process() ends the program itself on --help or an unknown option, so the code below sees only
  // options that parsed.
  parser.process(app);
  QTextStream err(stderr);
  if (!parser.isSet(root) || !parser.isSet(cert) || !parser.isSet(key)) {
    err << "update_server: --root, --cert and --key are required\n";
    return 2;
  }
  const QSslCertificate certificate(readAll(parser.value(cert)), QSsl::Pem);
  // QSslKey has to be told the algorithm and comes out null when the PEM does not fit it, so EC is
  // tried first and RSA second.
  QSslKey privateKey(readAll(parser.value(key)), QSsl::Ec, QSsl::Pem);
  if (privateKey.isNull()) privateKey = QSslKey(readAll(parser.value(key)), QSsl::Rsa, QSsl::Pem);
  if (certificate.isNull() || privateKey.isNull()) {
    err << "update_server: cannot read the certificate or the key\n";
    return 2;
  }
  tools::UpdateServer server;
  server.setRoot(parser.value(root));
  if (parser.isSet(urdf)) {
    const QDir models(parser.value(urdf));
    // The models are registered before the server listens, so the first request already finds
    // them.
    for (const QFileInfo& info : models.entryInfoList({QStringLiteral("*.urdf")}, QDir::Files)) {
      tools::UrdfModel model;
      model.file = readAll(info.filePath());
      // completeBaseName() drops only the last suffix, so "ab.1.urdf" registers as "ab.1", which
      // setUrdfModel then stores as "AB.1".
      server.setUrdfModel(info.completeBaseName(), model);
    }
  }
  // Without --port the value is "0", which leaves the choice of a free port to the system.
  if (!server.listen(certificate, privateKey, static_cast<quint16>(parser.value(port).toUInt()))) {
    err << "update_server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // The URL is printed only after listen() succeeded, since a free port is not known earlier.
  // Qt::endl flushes, so a process reading this output through a pipe gets the line at once.
  QTextStream(stdout) << "update_server listening on " << server.url(QStringLiteral("/")).toString() << Qt::endl;
  return app.exec();
}
