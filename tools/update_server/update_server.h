#pragma once

// The maker's update server as a loopback HTTPS peer for tests: it serves manifests and
// packages from a folder and from a table that a test fills, and each table entry can
// misbehave the way a real server or network does: any status, a false Content-Length, a
// stall before the head or in the body, a cut connection, pauses between pieces of the body, a
// redirect.
// Files are streamed from disk as the connection drains. Connections close after each exchange.

#include "tools/http_peer/http_peer.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace tools {

struct UpdateServerResponse {
  int status = 200;
  QByteArray body;
  // The body is read from this file as the connection drains (never held whole), instead of
  // `body`; its size is the true Content-Length. The piece, pause and stall options apply to
  // `body` only.
  QString filePath;
  // Sent besides Content-Length, Transfer-Encoding and Connection.
  HttpHeaderList headers;
  // A Content-Length that need not be the body's size; by default the true one.
  std::optional<qint64> announcedLength;
  // Chunked transfer coding instead of a Content-Length.
  bool chunked = false;
  // Neither: the body ends when the server closes the connection.
  bool closeDelimited = false;
  // The body goes out in pieces of this many bytes (0: at once), `pause` apart.
  qsizetype pieceSize = 0;
  std::chrono::milliseconds pause{0};
  // Takes the request and never answers.
  bool stallBeforeHead = false;
  // Sends the head and this many body bytes, then nothing more (the connection stays open).
  std::optional<qsizetype> stallAfterBytes;
  // Sends the head and this many body bytes, then closes the connection in order (a cut
  // transfer: the body ends short of its Content-Length or its last chunk).
  std::optional<qsizetype> cutAfterBytes;

  static UpdateServerResponse json(const QByteArray& body, int status = 200);
  static UpdateServerResponse redirect(const QString& location, int status = 302);
};

// How the model service misbehaves for one arm model.
enum class UrdfFault {
  None,
  MetadataNotFound,  // "/api/urdf/current" answers 404
  FileNotFound,      // the file answers 404
  FileRedirect,      // the file answers 302 to another path of the server
  LengthPastSize,    // the file's Content-Length is one byte past the metadata's "size"
  WrongSize,         // the metadata's "size" is one byte more than the file's
  WrongHash,         // the metadata's "sha256" is that of other bytes
  HttpDownloadUrl,   // "download_url" is an http address
  Doctype,           // the file carries a DOCTYPE (metadata matching it)
  PrefixedRoot,      // the file's root element is "x:robot" (metadata matching it)
};

// One arm's model on the model service: "/api/urdf/current?sn=" + serial answers its metadata,
// whose "download_url" names the file on this server.
struct UrdfModel {
  QByteArray file;
  QString releaseVersion = QStringLiteral("2026.1.0");
  QString eefName = QStringLiteral("none");
  UrdfFault fault = UrdfFault::None;
  // A "size" to announce instead of the file's own.
  std::optional<qint64> announcedSize;

  // A URDF document of a robot named `name`, padded with a comment to exactly `size` bytes when
  // `size` is larger than the bare document.
  static QByteArray document(const QString& name, qsizetype size = 0);
};

class UpdateServer : public QObject {
  Q_OBJECT
 public:
  explicit UpdateServer(QObject* parent = nullptr);

  // Listens on 127.0.0.1 (a free port unless one is given) over TLS with the server's
  // certificate and key.
  bool listen(const QSslCertificate& certificate, const QSslKey& key, quint16 port = 0);
  quint16 port() const { return peer_.port(); }
  // https://127.0.0.1:port + path
  QUrl url(const QString& path) const { return peer_.url(path); }

  // Files below `folder` are served at their path relative to it (GET and HEAD); a path that
  // leaves the folder is not found. Table entries win over files.
  void setRoot(const QString& folder) { root_ = folder; }
  // Answers requests for `path` (without query) with `response`.
  void setResponse(const QString& path, UpdateServerResponse response) { table_.insert(path, std::move(response)); }
  void clearResponses() { table_.clear(); }
  // Serves the model of `serial` (compared in upper case); table entries win.
  void setUrdfModel(const QString& serial, UrdfModel model) { models_.insert(serial.toUpper(), std::move(model)); }
  void clearUrdfModels() { models_.clear(); }

  // Requests received after a completed handshake, in arrival order.
  const QList<HttpPeerRequest>& requests() const { return peer_.requests(); }
  // Connections whose handshake completed.
  int acceptedConnections() const { return peer_.acceptedConnections(); }
  // The most bytes that ever waited in one connection to be sent.
  qint64 peakQueuedBytes() const { return peer_.peakQueuedBytes(); }

  void close() { peer_.close(); }

 private:
  void handle(const HttpPeerRequest& request, const std::shared_ptr<HttpPeerExchange>& exchange);
  std::optional<UpdateServerResponse> fileResponse(const QString& path) const;
  std::optional<UpdateServerResponse> urdfResponse(const QString& path, const QByteArray& query) const;

  HttpPeer peer_;
  QString root_;
  QMap<QString, UpdateServerResponse> table_;
  QMap<QString, UrdfModel> models_;
};

}  // namespace tools
