// A loopback HTTPS application store for uploading programs by hand:
//   app_store (--cert server.pem --key server.key | --pki DIR) [--port N] [--path /store/api]
//             [--folder DIR] [--exec "cmd; cmd"]
// With --pki it makes a private authority and a server certificate for 127.0.0.1 in DIR and
// prints the authority's path (the client must trust it). Uploads ("POST <path>/apps") are kept
// as DIR/upload-<n>.json with --folder. Commands on standard input (or --exec), one a line, script
// the answers of the next uploads; "help" lists them.

#include "tools/app_store/app_store.h"
#include "tools/command_lines.h"
#include "tools/update_server/test_certificates.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <exception>

namespace {

// An unreadable file gives the same empty array as an empty one. Callers notice it later, when the
// certificate or key built from it is null.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QSslKey has to be told the algorithm, and a PEM key of another kind comes out null. So EC is
// tried first and RSA second; the result is null when neither fits.
QSslKey readKey(const QString& path) {
  QSslKey key(readAll(path), QSsl::Ec, QSsl::Pem);
  return key.isNull() ? QSslKey(readAll(path), QSsl::Rsa, QSsl::Pem) : key;
}

// This text is kept by hand next to the branches of runCommand, so a new or changed command has to
// be edited in both places.
const char* kHelp =
    "reply STATUS           the next upload is answered with STATUS (e.g. 200, 204, 500)\n"
    "default STATUS         every upload without a scripted answer gets STATUS\n"
    "redirect URL [STATUS]  the next upload is answered with a redirect (301 by default) to URL\n"
    "stall                  the next upload gets no answer at all\n"
    "slow MS                the next answer's body comes one byte every MS milliseconds\n"
    "oversize [chunked]     the next answer's body is 1 MiB + 1 byte (with a Content-Length, or chunked)\n"
    "reset                  the next upload's connection is closed instead of answered\n"
    "cert CERT KEY          connections from now on see this certificate (PEM files)\n"
    "help                   this list\n";

// Runs one command line; false when it is not understood.
bool runCommand(tools::AppStore& store, const QString& line, QTextStream& out) {
  // Words are split at spaces with no quoting, so a file path or URL containing a space cannot be
  // given.
  const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  // A blank line counts as understood, so an empty line on standard input brings no complaint.
  if (words.isEmpty()) return true;
  const QString& command = words[0];
  // Stays true unless a number does not parse, an argument is refused or no branch matches. The
  // store is changed only while it is true, so a rejected line leaves the script as it was.
  bool ok = true;
  // The word count is part of the condition, so "reply" without a status falls through to the last
  // branch and is reported as not understood.
  if (command == QLatin1String("reply") && words.size() == 2) {
    const int status = words[1].toInt(&ok);
    if (ok) store.queueReply(tools::AppStoreReply::withStatus(status));
  } else if (command == QLatin1String("default") && words.size() == 2) {
    const int status = words[1].toInt(&ok);
    if (ok) store.setDefaultReply(tools::AppStoreReply::withStatus(status));
  } else if (command == QLatin1String("redirect") && (words.size() == 2 || words.size() == 3)) {
    // Without a third word toInt is not called, and ok keeps its initial true.
    const int status = words.size() == 3 ? words[2].toInt(&ok) : 301;
    if (ok) store.queueReply(tools::AppStoreReply::redirect(words[1], status));
  } else if (command == QLatin1String("stall") && words.size() == 1) {
    tools::AppStoreReply reply;
    reply.stallBeforeHead = true;
    store.queueReply(reply);
  } else if (command == QLatin1String("slow") && words.size() == 2) {
    const int ms = words[1].toInt(&ok);
    if (ok) {
      tools::AppStoreReply reply;
      // One byte per piece: "slow 100" sends the first of the default body's 11 bytes at once and
      // the other 10 after a pause each, about one second in all.
      reply.pieceSize = 1;
      reply.pause = std::chrono::milliseconds(ms);
      store.queueReply(reply);
    }
  } else if (command == QLatin1String("oversize") && words.size() <= 2) {
    ok = words.size() == 1 || words[1] == QLatin1String("chunked");
    // A lone "oversize" passes true and announces the length; "oversize chunked" passes false and
    // leaves it out.
    if (ok) store.queueReply(tools::AppStoreReply::oversized(words.size() == 1));
  } else if (command == QLatin1String("reset") && words.size() == 1) {
    tools::AppStoreReply reply;
    reply.reset = true;
    store.queueReply(reply);
  } else if (command == QLatin1String("cert") && words.size() == 3) {
    const QSslCertificate certificate(readAll(words[1]), QSsl::Pem);
    const QSslKey key = readKey(words[2]);
    // Both files must load before the store is touched, so a wrong path leaves the current
    // certificate in use.
    ok = !certificate.isNull() && !key.isNull();
    if (ok) store.useCertificate(certificate, key);
  } else if (command == QLatin1String("help") && words.size() == 1) {
    out << kHelp << Qt::flush;
  } else {
    ok = false;
  }
  return ok;
}

}  // namespace

// Settles the certificate and key first, then sets up the store, runs the --exec commands,
// listens, and reads further commands while the event loop runs. Returns 2 when the certificate or
// key is not given or not usable, and 1 when the port cannot be opened.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Loopback HTTPS application store"));
  parser.addHelpOption();
  const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."), QStringLiteral("file"));
  const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Server private key (PEM)."), QStringLiteral("file"));
  const QCommandLineOption pki(QStringLiteral("pki"),
                               QStringLiteral("Make a private authority and a server certificate in this folder."),
                               QStringLiteral("dir"));
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (default: a free one)."), QStringLiteral("n"),
                                QStringLiteral("0"));
  const QCommandLineOption path(QStringLiteral("path"), QStringLiteral("Base path of the store (uploads go to <path>/apps)."),
                                QStringLiteral("path"), QStringLiteral("/"));
  const QCommandLineOption folder(QStringLiteral("folder"), QStringLiteral("Folder for the uploaded programs."),
                                  QStringLiteral("dir"));
  const QCommandLineOption exec(QStringLiteral("exec"), QStringLiteral("Commands to run at start, separated by ';'."),
                                QStringLiteral("commands"));
  parser.addOptions({cert, key, pki, port, path, folder, exec});
  // Prints the help or an error for unknown options and ends the program itself, so the code below
  // sees only options that parsed.
  parser.process(app);
  QTextStream err(stderr);
  QTextStream out(stdout);

  QSslCertificate certificate;
  QSslKey privateKey;
  // --pki wins when --cert and --key are given as well.
  if (parser.isSet(pki)) {
    try {
      const tools::TestCertificates made = tools::TestCertificates::create(parser.value(pki));
      certificate = made.certificate;
      privateKey = made.key;
      // Printed for the user to pass on to the client, which rejects the server until it trusts
      // this authority.
      out << "app_store: trust the authority " << made.authorityPath << Qt::endl;
    } catch (const std::exception& error) {
      err << "app_store: cannot make the certificates: " << error.what() << '\n';
      return 2;
    }
  } else if (parser.isSet(cert) && parser.isSet(key)) {
    certificate = QSslCertificate(readAll(parser.value(cert)), QSsl::Pem);
    privateKey = readKey(parser.value(key));
  } else {
    err << "app_store: --cert and --key, or --pki, are required\n";
    return 2;
  }
  // Also catches files that could not be opened, since readAll turned them into empty data.
  if (certificate.isNull() || privateKey.isNull()) {
    err << "app_store: cannot read the certificate or the key\n";
    return 2;
  }

  tools::AppStore store;
  store.setPath(parser.value(path));
  if (parser.isSet(folder)) store.setFolder(parser.value(folder));
  // Shared by --exec and standard input. Trimming lets "stall; reset" work, where the second part
  // starts with a space. A line that is not understood is reported and the program goes on.
  const auto run = [&](const QString& line) {
    if (!runCommand(store, line.trimmed(), out)) err << "app_store: not understood: " << line << Qt::endl;
  };
  // Runs before listening, so the scripted answers are queued by the time the first upload can
  // arrive. Without --exec the value is empty and splits into no lines.
  for (const QString& line : parser.value(exec).split(QLatin1Char(';'), Qt::SkipEmptyParts)) run(line);
  // Port 0, the default, lets the system choose a free port.
  if (!store.listen(certificate, privateKey, static_cast<quint16>(parser.value(port).toUInt()))) {
    err << "app_store: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // Comes after listen because a free port is known only then; the printed address is the one to
  // give to the client.
  out << "app_store taking uploads at " << store.url(store.uploadPath()).toString() << Qt::endl;
  // The result is held until the event loop ends. `run` refers to the store and both streams,
  // which are locals of main declared earlier and so are destroyed after it.
  const auto commands = tools::readCommandLines(&app, run);
  return app.exec();
}
