#pragma once

// A small HTTP/1.1 server on loopback for tests. Each request goes to a handler that answers
// through an Exchange: it can send a head with any Content-Length (true or not), send the body
// in chunks with pauses between them, never answer at all, or drop the connection. Connections
// are closed after each exchange. A handler that never answers also serves as a peer that
// accepts TCP connections but never completes a WebSocket upgrade.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QSslConfiguration;
class QTcpServer;
class QTcpSocket;

namespace tools {

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpPeerRequest {
  QByteArray method;
  QByteArray target;  // path and query as sent
  HttpHeaderList headers;
  QByteArray body;
  // Value of the first header of that name (case-insensitive), or an empty array.
  QByteArray header(const QByteArray& name) const;
};

class HttpPeerExchange {
 public:
  // `peakQueued`, when given, takes the most bytes that ever waited in a socket to be sent.
  explicit HttpPeerExchange(QTcpSocket* socket, std::shared_ptr<qint64> peakQueued = nullptr);

  // Status line and headers. With `contentLength` a Content-Length header is sent (whatever the
  // body really holds); with `chunked` the body uses chunked transfer coding; with neither the
  // body ends when the connection closes.
  void sendHead(int status, const HttpHeaderList& headers = {}, std::optional<qint64> contentLength = std::nullopt,
                bool chunked = false);
  // One piece of the body (framed as one chunk when the head said chunked).
  void sendBody(const QByteArray& bytes);
  // Sends the body as the connection drains: `source(maxBytes)` gives the next piece, empty at
  // the end; no more than `window` bytes wait in the socket at once. Then `done` runs (unless the
  // connection has gone). For bodies too large to hold.
  void streamBody(std::function<QByteArray(qint64 maxBytes)> source, std::function<void()> done,
                  qint64 window = 256 * 1024);
  // Ends the body (the terminating chunk when chunked) and closes the connection.
  void finish();
  // Closes the connection at once (a reset).
  void close();
  // Closes the connection in order after the bytes written so far, without ending the body:
  // no terminating chunk, and a Content-Length that said more stays unfulfilled.
  void hangUp();
  // Bytes written as they are.
  void writeRaw(const QByteArray& bytes);
  // Runs `action` after `delay`, unless the connection has gone by then.
  void after(std::chrono::milliseconds delay, std::function<void()> action);
  bool isOpen() const;

  // Convenience: a complete response with a true Content-Length.
  void respond(int status, const QByteArray& body, const HttpHeaderList& headers = {});

 private:
  QPointer<QTcpSocket> socket_;
  std::shared_ptr<qint64> peakQueued_;
  bool chunked_ = false;
};

using HttpPeerHandler = std::function<void(const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>&)>;

class HttpPeer : public QObject {
  Q_OBJECT
 public:
  explicit HttpPeer(QObject* parent = nullptr);
  ~HttpPeer() override;

  // Listens on `address` (loopback by default) and a free port unless one is given.
  bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
  // The same over TLS with `configuration` (certificate and key of the server): requests reach
  // the handler only after a completed handshake, and url() gives https addresses.
  bool listenTls(const QSslConfiguration& configuration, const QHostAddress& address = QHostAddress::LocalHost,
                 quint16 port = 0);
  // Connections accepted from now on use `configuration` (a listener of listenTls only).
  void setTlsConfiguration(const QSslConfiguration& configuration);
  quint16 port() const;
  QUrl url(const QString& path = QStringLiteral("/")) const;

  void setHandler(HttpPeerHandler handler);
  // Connections whose first request asks for a WebSocket upgrade ("Upgrade: websocket") go to
  // `handler` with their request still unread (for QWebSocketServer::handleConnection), so that
  // a WebSocket path and HTTP paths share one port. Without a handler they are HTTP requests.
  void setUpgradeHandler(std::function<void(QTcpSocket*)> handler);

  // Requests fully received so far, in arrival order.
  const QList<HttpPeerRequest>& requests() const { return requests_; }
  // TCP connections accepted so far, and those the client has not closed yet.
  int acceptedConnections() const { return accepted_; }
  int openConnections() const;
  // The most bytes that ever waited in one connection to be sent (what the peer held queued).
  qint64 peakQueuedBytes() const { return *peakQueued_; }

  // Closes the listener and every connection.
  void close();

 private:
  void onNewConnection();
  void onReadyRead(QTcpSocket* socket);

  QTcpServer* server_;
  bool tls_ = false;
  HttpPeerHandler handler_;
  std::function<void(QTcpSocket*)> upgradeHandler_;
  QList<HttpPeerRequest> requests_;
  QList<QPointer<QTcpSocket>> sockets_;
  int accepted_ = 0;
  std::shared_ptr<qint64> peakQueued_ = std::make_shared<qint64>(0);
};

}  // namespace tools
