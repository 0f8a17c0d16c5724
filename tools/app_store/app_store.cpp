/*
 * Plays an application store that records uploads and gives scripted answers. A request arrives
 * from the HttpPeer at handle, which turns away a wrong path, method or content type before
 * anything is recorded. An accepted upload is stored and then takes the next queued reply, or the
 * default one when the queue is empty. answer sends the head and hands the body to sendPieces,
 * which reschedules itself through the exchange until the body ends or stalls.
 */
#include "tools/app_store/app_store.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

namespace tools {
namespace {

// Sends `body` from `offset` in the reply's pieces, `pause` apart, then ends the exchange (or
// stops where the reply stalls).
void sendPieces(const std::shared_ptr<HttpPeerExchange>& exchange, const AppStoreReply& reply, qsizetype offset) {
  // With the default 11-byte body and a pieceSize of 4, the calls send 4, 4 and 3 bytes and then
  // finish. With stallAfterBytes at 5 they send 4 and 1 and leave the exchange unfinished.
  const qsizetype end =
      reply.stallAfterBytes ? std::min(*reply.stallAfterBytes, reply.body.size()) : reply.body.size();
  const qsizetype piece = reply.pieceSize > 0 ? reply.pieceSize : end - offset;
  const qsizetype size = std::min(piece, end - offset);
  if (size > 0) exchange->sendBody(reply.body.mid(offset, size));
  const qsizetype next = offset + size;
  if (next >= end) {
    if (!reply.stallAfterBytes) exchange->finish();
    return;
  }
  // The lambda holds its own copy of the reply and a share of the exchange, so both outlive the
  // caller during the pause.
  exchange->after(reply.pause, [exchange, reply, next] { sendPieces(exchange, reply, next); });
}

QSslConfiguration serverConfiguration(const QSslCertificate& certificate, const QSslKey& key) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificate(certificate);
  configuration.setPrivateKey(key);
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
  return configuration;
}

}  // namespace

// A 204 response carries no body, so the default JSON is dropped, and answer then adds no
// Content-Type either.
AppStoreReply AppStoreReply::withStatus(int status) {
  AppStoreReply reply;
  reply.status = status;
  if (status == 204) reply.body.clear();
  return reply;
}

AppStoreReply AppStoreReply::redirect(const QString& location, int status) {
  AppStoreReply reply;
  reply.status = status;
  reply.body.clear();
  reply.headers = {{"Location", location.toUtf8()}};
  return reply;
}

AppStoreReply AppStoreReply::oversized(bool withLength) {
  AppStoreReply reply;
  reply.status = 200;
  reply.body = QByteArray(1048576 + 1, 'x');
  reply.chunked = !withLength;
  return reply;
}

AppStore::AppStore(QObject* parent) : QObject(parent) {
  peer_.setHandler([this](const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange) {
    handle(request, exchange);
  });
}

bool AppStore::listen(const QSslCertificate& certificate, const QSslKey& key, quint16 port) {
  return peer_.listenTls(serverConfiguration(certificate, key), QHostAddress::LocalHost, port);
}

void AppStore::useCertificate(const QSslCertificate& certificate, const QSslKey& key) {
  peer_.setTlsConfiguration(serverConfiguration(certificate, key));
}

void AppStore::setPath(const QString& path) {
  // Trailing slashes go so that uploadPath can append "/apps": "/store/api/" gives
  // "/store/api/apps", and "/" becomes empty and gives "/apps".
  path_ = path;
  while (path_.endsWith(QLatin1Char('/'))) path_.chop(1);
}

QString AppStore::uploadPath() const { return path_ + QStringLiteral("/apps"); }

void AppStore::handle(const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange) {
  const QByteArray target = request.target;
  const QString path = QString::fromUtf8(target.left(target.indexOf('?') >= 0 ? target.indexOf('?') : target.size()));
  if (path != uploadPath()) {
    exchange->respond(404, R"({"error":"not_found"})", {{"Content-Type", "application/json"}});
    return;
  }
  if (request.method != "POST") {
    exchange->respond(405, R"({"error":"method_not_allowed"})", {{"Content-Type", "application/json"}});
    return;
  }
  // The comparison is exact, so a value with parameters such as "application/json; charset=utf-8"
  // gets 415.
  if (request.header("Content-Type") != "application/json") {
    exchange->respond(415, R"({"error":"unsupported_media_type"})", {{"Content-Type", "application/json"}});
    return;
  }
  uploads_.append(request.body);
  if (!folder_.isEmpty()) {
    // The body was appended just above, so the size is already this upload's number, starting at
    // 1. An existing file of that name is overwritten.
    QFile file(QDir(folder_).filePath(QStringLiteral("upload-%1.json").arg(uploads_.size())));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(request.body);
  }
  answer(queued_.isEmpty() ? defaultReply_ : queued_.dequeue(), exchange);
}

void AppStore::answer(const AppStoreReply& reply, const std::shared_ptr<HttpPeerExchange>& exchange) {
  if (reply.reset) {
    exchange->close();
    return;
  }
  if (reply.stallBeforeHead) return;  // the exchange stays open with the connection
  HttpHeaderList headers = reply.headers;
  if (!reply.body.isEmpty()) headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  // The announced length is that of the whole body even when the reply stalls earlier, so the
  // client keeps waiting for the remainder.
  exchange->sendHead(reply.status, headers, reply.chunked ? std::nullopt : std::optional<qint64>(reply.body.size()),
                     reply.chunked);
  sendPieces(exchange, reply, 0);
}

}  // namespace tools
