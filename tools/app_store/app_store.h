#pragma once

// The application store as a loopback HTTPS peer for tests. It takes "POST <path>/apps" with
// "Content-Type: application/json", keeps each uploaded body as a file of its folder, and answers
// 201 by default. Each upload's answer can be scripted: any status (a redirect with its
// Location), no head at all, a body in pieces with pauses or one that stops, a body of any size
// with or without a Content-Length, a connection reset instead of an answer. It can also present
// another certificate (of another authority) to the connections that follow. Other requests get
// 404 (another path), 405 (another method) or 415 (another content type). Connections close after
// each exchange.

#include "tools/http_peer/http_peer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace tools {

// The store's answer to one upload.
struct AppStoreReply {
  int status = 201;
  QByteArray body = R"({"ok":true})";
  // Sent besides Content-Type, Content-Length or Transfer-Encoding, and Connection.
  HttpHeaderList headers;
  // The body in chunked transfer coding, without a Content-Length.
  bool chunked = false;
  // Takes the upload and never answers.
  bool stallBeforeHead = false;
  // The body in pieces of this many bytes (0: at once), `pause` apart.
  qsizetype pieceSize = 0;
  std::chrono::milliseconds pause{0};
  // The head and this many body bytes, then nothing more (the connection stays open).
  std::optional<qsizetype> stallAfterBytes;
  // Closes the connection at once instead of answering.
  bool reset = false;

  static AppStoreReply withStatus(int status);
  // `status` with a Location header.
  static AppStoreReply redirect(const QString& location, int status = 301);
  // A 200 whose body is one byte over 1 MiB, with its Content-Length or chunked.
  static AppStoreReply oversized(bool withLength);
};

class AppStore : public QObject {
  Q_OBJECT
 public:
  explicit AppStore(QObject* parent = nullptr);

  // Listens on 127.0.0.1 (a free port unless one is given) with the server's certificate and key.
  bool listen(const QSslCertificate& certificate, const QSslKey& key, quint16 port = 0);
  // Connections accepted from now on see this certificate instead.
  void useCertificate(const QSslCertificate& certificate, const QSslKey& key);
  quint16 port() const { return peer_.port(); }
  // https://127.0.0.1:port + path
  QUrl url(const QString& path = QStringLiteral("/")) const { return peer_.url(path); }

  // Uploads go to `path` + "/apps" ("/" by default: "/apps").
  void setPath(const QString& path);
  QString uploadPath() const;
  // Each upload's body is written to `folder` as "upload-<n>.json" (n from 1); none: kept in
  // memory only.
  void setFolder(const QString& folder) { folder_ = folder; }
  // The answer of every upload without a queued one.
  void setDefaultReply(AppStoreReply reply) { defaultReply_ = std::move(reply); }
  // The answer of the next upload (queued answers go in order).
  void queueReply(AppStoreReply reply) { queued_.enqueue(std::move(reply)); }

  // Every request received after a completed handshake, in arrival order.
  const QList<HttpPeerRequest>& requests() const { return peer_.requests(); }
  // The bodies of the uploads taken, in order.
  const QList<QByteArray>& uploads() const { return uploads_; }
  // Connections whose handshake completed.
  int acceptedConnections() const { return peer_.acceptedConnections(); }

  void close() { peer_.close(); }

 private:
  void handle(const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange);
  void answer(const AppStoreReply& reply, const std::shared_ptr<HttpPeerExchange>& exchange);

  HttpPeer peer_;
  QString path_;
  QString folder_;
  AppStoreReply defaultReply_;
  QQueue<AppStoreReply> queued_;
  QList<QByteArray> uploads_;
};

}  // namespace tools
