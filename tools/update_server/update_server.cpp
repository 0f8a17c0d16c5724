#include "tools/update_server/update_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>

#include <memory>

namespace tools {
namespace {

// Sends `body` from `offset` in pieces, `response.pause` apart, then ends the exchange (or stops
// where the response stalls).
void sendPieces(const std::shared_ptr<HttpPeerExchange>& exchange, const UpdateServerResponse& response,
                const QByteArray& body, qsizetype offset) {
  const qsizetype end = response.stallAfterBytes ? std::min(*response.stallAfterBytes, body.size()) : body.size();
  const qsizetype piece = response.pieceSize > 0 ? response.pieceSize : end - offset;
  const qsizetype size = std::min(piece, end - offset);
  if (size > 0) exchange->sendBody(body.mid(offset, size));
  const qsizetype next = offset + size;
  if (next >= end) {
    if (!response.stallAfterBytes) exchange->finish();
    return;
  }
  exchange->after(response.pause, [exchange, response, body, next] { sendPieces(exchange, response, body, next); });
}

QByteArray contentTypeFor(const QString& path) {
  return path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive) ? QByteArray("application/json")
                                                                      : QByteArray("application/octet-stream");
}

}  // namespace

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
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
  return peer_.listenTls(configuration, QHostAddress::LocalHost, port);
}

std::optional<UpdateServerResponse> UpdateServer::fileResponse(const QString& path) const {
  if (root_.isEmpty()) return std::nullopt;
  const QString relative = QUrl::fromPercentEncoding(path.toUtf8());
  if (relative.contains(QChar(0)) || relative.contains(QLatin1Char('\\'))) return std::nullopt;
  for (const QString& segment : relative.split(QLatin1Char('/'))) {
    if (segment == QLatin1String("..")) return std::nullopt;
  }
  const QString rootPath = QFileInfo(root_).canonicalFilePath();
  const QFileInfo info(QDir(rootPath).filePath(relative.mid(relative.startsWith(QLatin1Char('/')) ? 1 : 0)));
  const QString filePath = info.canonicalFilePath();
  if (rootPath.isEmpty() || filePath.isEmpty() || !info.isFile() ||
      !filePath.startsWith(rootPath + QLatin1Char('/'))) {
    return std::nullopt;
  }
  QFile file(filePath);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  UpdateServerResponse response;
  response.body = file.readAll();
  response.headers = {{"Content-Type", contentTypeFor(filePath)}};
  return response;
}

void UpdateServer::handle(const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange) {
  const QByteArray target = request.target;
  const QString path = QString::fromUtf8(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
  std::optional<UpdateServerResponse> found;
  if (const auto entry = table_.constFind(path); entry != table_.constEnd()) {
    found = *entry;
  } else if (request.method == "GET" || request.method == "HEAD") {
    found = fileResponse(path);
  }
  if (!found) {
    exchange->respond(404, "not found");
    return;
  }
  const UpdateServerResponse response = *found;
  if (response.stallBeforeHead) return;
  const bool headOnly = request.method == "HEAD";
  std::optional<qint64> length;
  if (!response.chunked) length = response.announcedLength.value_or(response.body.size());
  exchange->sendHead(response.status, response.headers, length, response.chunked);
  if (headOnly) {
    exchange->finish();
    return;
  }
  sendPieces(exchange, response, response.body, 0);
}

}  // namespace tools
