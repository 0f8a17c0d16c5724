/*
 * Answers HTTPS requests on loopback from three sources, tried in order: the table of prepared
 * responses, the arm models, and the files below the root folder. Each source yields an
 * UpdateServerResponse, a plain description of status, headers, body and misbehaviour, and
 * handle() alone turns it into calls on the exchange. A body held in memory goes out through
 * sendPieces(), which can pause, stall or cut it, while a file is streamed as the connection takes
 * it. An arm model is reached in two steps, since its metadata names the URL of its file, and one
 * fault setting shapes both answers.
 */
#include "tools/update_server/update_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <memory>

namespace tools {
namespace {

// Sends `body` from `offset` in pieces, `response.pause` apart, then ends the exchange (or stops
// where the response stalls).
void sendPieces(const std::shared_ptr<HttpPeerExchange>& exchange, const UpdateServerResponse& response,
                const QByteArray& body, qsizetype offset) {
  // `end` is where sending stops: the smallest of the body size, the stall point and the cut
  // point. With a 10-byte body, pieces of 4 and a cut after 6, the calls send 4 bytes, then 2, and
  // then hang up.
  qsizetype end = response.stallAfterBytes ? std::min(*response.stallAfterBytes, body.size()) : body.size();
  if (response.cutAfterBytes) end = std::min(end, *response.cutAfterBytes);
  const qsizetype piece = response.pieceSize > 0 ? response.pieceSize : end - offset;
  const qsizetype size = std::min(piece, end - offset);
  if (size > 0) exchange->sendBody(body.mid(offset, size));
  const qsizetype next = offset + size;
  if (next >= end) {
    // A cut wins over a stall when both are set. A stall alone neither finishes nor hangs up,
    // which is what leaves the client waiting.
    if (response.cutAfterBytes) {
      exchange->hangUp();
    } else if (!response.stallAfterBytes) {
      exchange->finish();
    }
    return;
  }
  // The lambda holds its own copies and a share of the exchange, so the pending piece does not
  // depend on the caller's variables or on later changes to the table.
  exchange->after(response.pause, [exchange, response, body, next] { sendPieces(exchange, response, body, next); });
}

QByteArray contentTypeFor(const QString& path) {
  return path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive) ? QByteArray("application/json")
                                                                      : QByteArray("application/octet-stream");
}

const QString kUrdfMetadataPath = QStringLiteral("/api/urdf/current");
// urdfResponse() both builds download URLs from this prefix and takes the serial out of request
// paths with it, so the two uses have to stay in step.
const QString kUrdfFilePrefix = QStringLiteral("/urdf/files/");

// The file a model's fault serves in place of its own.
QByteArray servedFile(const UrdfModel& model) {
  switch (model.fault) {
    case UrdfFault::Doctype: {
      QByteArray file = model.file;
      // An XML declaration must stay first in a document, so the DOCTYPE goes right behind its
      // "?>", or at the very start when there is no declaration.
      const qsizetype at = file.startsWith("<?xml") ? file.indexOf("?>") + 2 : 0;
      file.insert(at, "<!DOCTYPE robot [<!ENTITY e \"e\">]>");
      return file;
    }
    // The model's own bytes are ignored here; a fixed document takes their place.
    case UrdfFault::PrefixedRoot:
      return QByteArray(R"(<?xml version="1.0"?><x:robot xmlns:x="urn:x" name="arm"><link name="base"/></x:robot>)");
    default:
      return model.file;
  }
}

}  // namespace

QByteArray UrdfModel::document(const QString& name, qsizetype size) {
  const QByteArray head = "<?xml version=\"1.0\"?>\n<robot name=\"" + name.toUtf8() + "\">\n  <link name=\"base_link\"/>\n";
  const QByteArray tail = "</robot>\n";
  QByteArray doc = head + tail;
  // The 8 bytes are the comment's markers. For the name "arm" the bare document has 77 bytes, so a
  // size of 200 needs 200 - 77 - 8 = 115 filler bytes.
  const qsizetype padding = size - doc.size() - 8;  // "<!--" + "-->\n"
  if (padding > 0) doc = head + "<!--" + QByteArray(padding, 'p') + "-->\n" + tail;
  return doc;
}

UpdateServerResponse UpdateServerResponse::json(const QByteArray& body, int status) {
  UpdateServerResponse response;
  response.status = status;
  response.body = body;
  response.headers = {{"Content-Type", "application/json"}};
  return response;
}

UpdateServerResponse UpdateServerResponse::redirect(const QString& location, int status) {
  UpdateServerResponse response;
  response.status = status;
  response.headers = {{"Location", location.toUtf8()}};
  return response;
}

UpdateServer::UpdateServer(QObject* parent) : QObject(parent) {
  peer_.setHandler([this](const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange) {
    handle(request, exchange);
  });
}

bool UpdateServer::listen(const QSslCertificate& certificate, const QSslKey& key, quint16 port) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificate(certificate);
  configuration.setPrivateKey(key);
  // Without this a server socket may ask the client for a certificate.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
  return peer_.listenTls(configuration, QHostAddress::LocalHost, port);
}

std::optional<UpdateServerResponse> UpdateServer::fileResponse(const QString& path) const {
  if (root_.isEmpty()) return std::nullopt;
  // Decoding comes before the checks, so that an encoded "%2e%2e" is recognised as ".." too.
  const QString relative = QUrl::fromPercentEncoding(path.toUtf8());
  if (relative.contains(QChar(0)) || relative.contains(QLatin1Char('\\'))) return std::nullopt;
  for (const QString& segment : relative.split(QLatin1Char('/'))) {
    if (segment == QLatin1String("..")) return std::nullopt;
  }
  const QString rootPath = QFileInfo(root_).canonicalFilePath();
  // One leading slash is removed because QDir::filePath() returns an absolute path unchanged
  // instead of placing it below the root.
  const QFileInfo info(QDir(rootPath).filePath(relative.mid(relative.startsWith(QLatin1Char('/')) ? 1 : 0)));
  const QString filePath = info.canonicalFilePath();
  // canonicalFilePath() resolves symbolic links and is empty for a missing file, so a link that
  // leads out of the root fails the prefix test. The added slash keeps "/srv/up-old/a" from
  // passing for the root "/srv/up".
  if (rootPath.isEmpty() || filePath.isEmpty() || !info.isFile() ||
      !filePath.startsWith(rootPath + QLatin1Char('/'))) {
    return std::nullopt;
  }
  UpdateServerResponse response;
  response.filePath = filePath;
  response.headers = {{"Content-Type", contentTypeFor(filePath)}};
  return response;
}

std::optional<UpdateServerResponse> UpdateServer::urdfResponse(const QString& path, const QByteArray& query) const {
  QString serial;
  bool metadata = false;
  if (path == kUrdfMetadataPath) {
    metadata = true;
    // Models are stored under upper-case serials, so the query value is raised to match. The
    // download URL below carries this form, which is why the file branch can look it up as it
    // stands.
    serial = QUrlQuery(QString::fromUtf8(query)).queryItemValue(QStringLiteral("sn"), QUrl::FullyDecoded).toUpper();
  } else if (path.startsWith(kUrdfFilePrefix) && path.endsWith(QLatin1String(".urdf"))) {
    // chopped(5) removes ".urdf", so "/urdf/files/AB12.urdf" gives "AB12".
    serial = QUrl::fromPercentEncoding(path.mid(kUrdfFilePrefix.size()).chopped(5).toUtf8());
  } else {
    return std::nullopt;
  }
  const auto found = models_.constFind(serial);
  // An unknown serial is not an error yet: handle() goes on to look for a file at that path before
  // it answers 404.
  if (found == models_.constEnd()) return std::nullopt;
  const UrdfModel& model = *found;
  // Metadata and file requests both start from these bytes, so the size and hash describe the
  // altered file for the Doctype and PrefixedRoot faults.
  const QByteArray file = servedFile(model);
  if (metadata) {
    if (model.fault == UrdfFault::MetadataNotFound) return UpdateServerResponse::json("{}", 404);
    QUrl download = url(kUrdfFilePrefix + QString::fromLatin1(QUrl::toPercentEncoding(serial)) + QStringLiteral(".urdf"));
    if (model.fault == UrdfFault::HttpDownloadUrl) download.setScheme(QStringLiteral("http"));
    qint64 size = model.announcedSize.value_or(file.size());
    // WrongSize replaces an announcedSize as well, counting from the bytes actually served.
    if (model.fault == UrdfFault::WrongSize) size = file.size() + 1;
    const QByteArray hashed = model.fault == UrdfFault::WrongHash ? file + "other" : file;
    const QString body =
        QStringLiteral(R"({"full_sn":"%1","short_sn":"%2","size":%3,"sha256":"%4","download_url":"%5","release_version":"%6","eef_name":"%7"})")
            .arg(serial, serial.left(8), QString::number(size),
                 QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Sha256).toHex()),
                 download.toString(QUrl::FullyEncoded), model.releaseVersion, model.eefName);
    return UpdateServerResponse::json(body.toUtf8());
  }
  switch (model.fault) {
    case UrdfFault::FileNotFound:
      return UpdateServerResponse::json("{}", 404);
    case UrdfFault::FileRedirect:
      return UpdateServerResponse::redirect(QStringLiteral("/urdf/moved.urdf"));
    case UrdfFault::LengthPastSize: {
      UpdateServerResponse response;
      // handle() takes Content-Length from this body, so a 500-byte file goes out as 501 bytes,
      // with a length that is true for the transfer but past the metadata's 500.
      response.body = file + "\n";
      response.headers = {{"Content-Type", "application/xml"}};
      return response;
    }
    default: {
      UpdateServerResponse response;
      response.body = file;
      response.headers = {{"Content-Type", "application/xml"}};
      return response;
    }
  }
}

void UpdateServer::handle(const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange) {
  const QByteArray target = request.target;
  const QString path = QString::fromUtf8(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
  std::optional<UpdateServerResponse> found;
  // The table is searched with the path as it was sent, still percent-encoded, and answers every
  // method; models and files answer only GET and HEAD.
  if (const auto entry = table_.constFind(path); entry != table_.constEnd()) {
    found = *entry;
  } else if (request.method == "GET" || request.method == "HEAD") {
    const qsizetype mark = target.indexOf('?');
    found = urdfResponse(path, mark < 0 ? QByteArray() : target.mid(mark + 1));
    if (!found) found = fileResponse(path);
  }
  if (!found) {
    exchange->respond(404, "not found");
    return;
  }
  const UpdateServerResponse response = *found;
  // Returning without touching the exchange is the stall: no head is sent.
  if (response.stallBeforeHead) return;
  std::shared_ptr<QFile> file;
  if (!response.filePath.isEmpty()) {
    file = std::make_shared<QFile>(response.filePath);
    if (!file->open(QIODevice::ReadOnly)) {
      exchange->respond(404, "not found");
      return;
    }
  }
  const bool headOnly = request.method == "HEAD";
  std::optional<qint64> length;
  // The length stays unset for chunked and close-delimited bodies, whose end is marked in another
  // way. Otherwise announcedLength replaces the true size here without changing the bytes sent.
  if (!response.chunked && !response.closeDelimited) length = response.announcedLength.value_or(file ? file->size() : response.body.size());
  exchange->sendHead(response.status, response.headers, length, response.chunked);
  // HEAD gets the same status, headers and length as GET, but the exchange ends before the body.
  if (headOnly) {
    exchange->finish();
  } else if (file) {
    // The reader shares ownership of the file, which keeps it open after handle() returns. Each
    // read is capped at 1 MiB, so a large package is not held in memory whole.
    exchange->streamBody([file](qint64 maxBytes) { return file->read(std::min<qint64>(maxBytes, 1 << 20)); },
                         [exchange] { exchange->finish(); });
  } else {
    sendPieces(exchange, response, response.body, 0);
  }
}

}  // namespace tools
