#pragma once

// The headset's HTTP and WebSocket port. Every connection's request head is read first (peeked,
// so that the WebSocket handshake can still read it): an upgrade request can be handed to Qt's
// WebSocket handshake, any other request is answered 400 with no body. (Qt 6.4's own server
// would close a plain request without any answer.)
//
// A browser page can reach a port on 127.0.0.1 as well as the headset can; the handshake refuses
// an upgrade whose Origin is an http or https origin, or the opaque origin "null" that browsers
// send from files and sandboxes (Qt answers 403). Native clients send no Origin.
//
//   VrWebSocketServer server;
//   if (!server.listen(QHostAddress::AnyIPv4, 8899, &error)) ...
//   platform::Subscription requests = server.requests().listen([](std::shared_ptr<VrHttpRequest> r) {
//     if (!r->isWebSocketUpgrade()) return r->respondBadRequest();
//     std::shared_ptr<VrClientSocket> client = co_await r->upgrade();  ...
//   });
//   server.close();   // forcibly: open connections are dropped

#include "platform/async/broadcast_stream.h"
#include "platform/async/shared_result.h"
#include "platform/async/timer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QWebSocket>

class QTcpServer;
class QTcpSocket;
class QWebSocketServer;

namespace core {

// The WebSocket handshake did not give a socket (refused, malformed, the peer or the server gone).
class VrUpgradeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VrWebSocketServer;

// One message of a client: a text frame's text or a binary frame's bytes.
struct VrClientMessage {
  bool binary = false;
  QString text;
  QByteArray bytes;
};

// An upgraded connection. Its messages are held until the first listener takes them (on a later
// turn), so that nothing the headset sends right after the handshake is lost while the page is
// still busy; the stream closes when the connection ends and reports the socket's errors.
class VrClientSocket {
 public:
  explicit VrClientSocket(QWebSocket* socket);
  ~VrClientSocket();
  VrClientSocket(const VrClientSocket&) = delete;
  VrClientSocket& operator=(const VrClientSocket&) = delete;

  platform::BroadcastStream<VrClientMessage>& messages() { return messages_; }
  bool isOpen() const;
  // Sends a text or binary frame; false when the socket is not open or did not take it.
  bool sendText(const QString& text);
  bool sendBinary(const QByteArray& bytes);
  // Starts the closing handshake with `code` and `reason` (1000 and no reason by default); a
  // connection that already failed (reset, closed by the peer) is only cut, as nothing can be
  // sent on it any more.
  void close(int code = 1000, const QString& reason = {});
  QWebSocket* socket() const { return socket_; }

 private:
  QPointer<QWebSocket> socket_;
  bool failed_ = false;
  platform::BroadcastStream<VrClientMessage> messages_{platform::Delivery::Synchronous, true};
  std::vector<QMetaObject::Connection> connections_;
};

// One request head on the port; the connection stays open until it is answered or upgraded.
class VrHttpRequest {
 public:
  VrHttpRequest(VrWebSocketServer* server, QTcpSocket* socket, QString method, QString path,
                std::vector<std::pair<QByteArray, QByteArray>> headers);
  ~VrHttpRequest();

  const QString& method() const { return method_; }
  const QString& path() const { return path_; }
  // The value of a header (name compared without regard to case), or none.
  std::optional<QByteArray> header(const QByteArray& name) const;
  // A GET whose Connection header holds the token "upgrade" and whose Upgrade is "websocket".
  bool isWebSocketUpgrade() const;

  // Answers 400 with an empty body and closes the connection.
  void respondBadRequest();
  // Hands the connection to the WebSocket handshake and waits for its end: the open connection
  // (its socket a child of the server, dropped with it) or VrUpgradeError. Once only.
  QCoro::Task<std::shared_ptr<VrClientSocket>> upgrade();

 private:
  friend class VrWebSocketServer;
  QPointer<VrWebSocketServer> server_;
  QPointer<QTcpSocket> socket_;
  QHostAddress peerAddress_;
  quint16 peerPort_ = 0;
  QString method_;
  QString path_;
  std::vector<std::pair<QByteArray, QByteArray>> headers_;
  bool handled_ = false;
};

class VrWebSocketServer : public QObject {
  Q_OBJECT

 public:
  // A request head larger than this is answered 400.
  static constexpr qsizetype kMaxHeadBytes = 16384;
  // Qt's own cap on an incoming message and frame: above the link's 1 MiB, so that the link's own
  // limits decide (and close with their own reason) for every message up to it.
  static constexpr qint64 kQtMessageCap = 4 * 1024 * 1024;

  explicit VrWebSocketServer(QObject* parent = nullptr);
  ~VrWebSocketServer() override;

  // Listens on `address` and `port` (0: a free one); false with the system's text in `error`.
  bool listen(const QHostAddress& address, quint16 port, QString* error);
  quint16 port() const;
  bool isListening() const;

  // Each request head, delivered synchronously as it completes.
  platform::BroadcastStream<std::shared_ptr<VrHttpRequest>>& requests() { return requests_; }

  // Stops listening and drops every connection (heads being read, handshakes, open sockets).
  void close();

  // Whether an upgrade with this Origin header value is refused.
  static bool isBrowserOrigin(const QString& origin);

 private:
  friend class VrHttpRequest;
  void onNewTcpConnection();
  void readHead(QTcpSocket* socket);
  void onWebSocketConnection();
  void startUpgrade(VrHttpRequest* request, const std::shared_ptr<platform::SharedResult<std::shared_ptr<VrClientSocket>>>& result);
  // Small frames out at once, every arrival acknowledged at once.
  void keepLowLatency(QTcpSocket* socket);
  void dropHead(QTcpSocket* socket);

  QTcpServer* tcp_ = nullptr;
  QWebSocketServer* ws_ = nullptr;
  platform::BroadcastStream<std::shared_ptr<VrHttpRequest>> requests_;
  // Handshakes under way: the socket's peer and the request's result.
  struct PendingUpgrade {
    QHostAddress address;
    quint16 port = 0;
    std::weak_ptr<platform::SharedResult<std::shared_ptr<VrClientSocket>>> result;
  };
  std::vector<PendingUpgrade> upgrades_;
  // Connections whose head is still being read, with their time limits.
  std::vector<std::pair<QPointer<QTcpSocket>, std::shared_ptr<platform::Timer>>> heads_;
};

}  // namespace core
