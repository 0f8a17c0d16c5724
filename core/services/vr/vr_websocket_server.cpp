/*
 * Accepts TCP connections, peeks at each one's request head and publishes it as a request that a
 * listener answers or upgrades. An upgrade passes the same TCP socket to Qt's WebSocket server and
 * parks a pending entry; when Qt reports the finished WebSocket, the entry with the same peer
 * address and port is found and its waiter gets the client. A connection is thus tracked first in
 * heads_, then in upgrades_, and finally by its client object. Time limits cover the head, the
 * handshake and the closing of a dropped client.
 */
#include "core/services/vr/vr_websocket_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <chrono>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace core {

namespace {

using UpgradeResult = platform::SharedResult<std::shared_ptr<VrClientSocket>>;

// A connection that sends no complete head within this time is dropped.
constexpr std::chrono::milliseconds kHeadTimeout{10000};
// How long a dropped client's closing handshake may take before its connection is cut.
constexpr std::chrono::milliseconds kCloseGrace{5000};

QByteArray lower(QByteArray text) { return text.trimmed().toLower(); }

}  // namespace

// ---- VrClientSocket --------------------------------------------------------------------------

VrClientSocket::VrClientSocket(QWebSocket* socket) : socket_(socket) {
  // The handlers hold a bare pointer to this member, so they must be disconnected before the
  // object goes; connections_ is kept for that.
  auto* stream = &messages_;
  connections_.push_back(QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                                          [stream](const QString& text) { stream->add(VrClientMessage{false, text, {}}); }));
  connections_.push_back(QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [stream](const QByteArray& bytes) {
    stream->add(VrClientMessage{true, {}, bytes});
  }));
  // (The connections end with this object, so the handler may mark it.)
  connections_.push_back(QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                                          [this, stream, socket](QAbstractSocket::SocketError) {
                                            failed_ = true;
                                            stream->addError(std::make_exception_ptr(
                                                std::runtime_error(socket->errorString().toStdString())));
                                          }));
  connections_.push_back(QObject::connect(socket, &QWebSocket::disconnected, socket, [stream] { stream->close(); }));
  // A socket deleted with its server ends the stream as well.
  connections_.push_back(QObject::connect(socket, &QObject::destroyed, [stream] { stream->close(); }));
}

// The socket may outlive this object: the destructor detaches the handlers, then leaves the socket
// to delete itself once it is disconnected. It sends no close frame of its own, so a closing
// handshake must have been started by close() beforehand.
VrClientSocket::~VrClientSocket() {
  for (const QMetaObject::Connection& connection : connections_) QObject::disconnect(connection);
  // The pointer is already null when the server deleted the socket first.
  if (!socket_) return;
  QWebSocket* socket = socket_;
  if (socket->state() == QAbstractSocket::UnconnectedState) {
    socket->deleteLater();
    return;
  }
  // A closing handshake under way is let finish (the peer gets its close frame), for at most
  // kCloseGrace; then the connection is dropped.
  auto grace = std::make_shared<platform::Timer>();
  // The timer may fire after the socket was deleted elsewhere, so it holds a guarded pointer.
  QPointer<QWebSocket> guarded(socket);
  grace->start(kCloseGrace, [guarded] {
    if (guarded) guarded->abort();
  });
  // This handler's copy of `grace` keeps the timer alive after the destructor returns. An abort by
  // the timer also ends in `disconnected`, so both ways lead to the deletion here.
  QObject::connect(socket, &QWebSocket::disconnected, socket, [grace, socket] {
    grace->stop();
    socket->deleteLater();
  });
}

bool VrClientSocket::isOpen() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

bool VrClientSocket::sendText(const QString& text) {
  if (!isOpen()) return false;
  // The call returns the number of bytes sent, so an empty message that gives 0 still counts as
  // sent.
  return socket_->sendTextMessage(text) >= 0;
}

bool VrClientSocket::sendBinary(const QByteArray& bytes) {
  if (!isOpen()) return false;
  return socket_->sendBinaryMessage(bytes) >= 0;
}

void VrClientSocket::close(int code, const QString& reason) {
  if (!socket_) return;
  // A close frame written to a failed connection reaches the toolkit's socket after its
  // descriptor is gone ("QSocketNotifier: Invalid socket specified").
  if (failed_) {
    socket_->abort();
    return;
  }
  socket_->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

// ---- VrHttpRequest ---------------------------------------------------------------------------

VrHttpRequest::VrHttpRequest(VrWebSocketServer* server, QTcpSocket* socket, QString method, QString path,
                             std::vector<std::pair<QByteArray, QByteArray>> headers)
    : server_(server),
      socket_(socket),
      peerAddress_(socket->peerAddress()),
      peerPort_(socket->peerPort()),
      method_(std::move(method)),
      path_(std::move(path)),
      headers_(std::move(headers)) {}

// Because of this, a listener may simply let go of a request it does not want, and the peer still
// gets a response.
VrHttpRequest::~VrHttpRequest() {
  // A request that nobody answered gets the plain answer.
  if (!handled_) respondBadRequest();
}

// When a header is repeated, the first one in the order received is returned.
std::optional<QByteArray> VrHttpRequest::header(const QByteArray& name) const {
  const QByteArray wanted = lower(name);
  for (const auto& [key, value] : headers_) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

bool VrHttpRequest::isWebSocketUpgrade() const {
  if (method_ != QLatin1String("GET")) return false;
  bool connectionUpgrade = false;
  for (const auto& [key, value] : headers_) {
    if (lower(key) != "connection") continue;
    // Connection is a comma-separated list and may be repeated, so the tokens of all its lines
    // count: "keep-alive, Upgrade" yields "keep-alive" and "upgrade" and passes.
    for (const QByteArray& token : value.split(',')) connectionUpgrade = connectionUpgrade || lower(token) == "upgrade";
  }
  const std::optional<QByteArray> upgrade = header("upgrade");
  return connectionUpgrade && upgrade && lower(*upgrade) == "websocket";
}

void VrHttpRequest::respondBadRequest() {
  // Set before anything else, so that the destructor does not answer a second time.
  handled_ = true;
  if (!socket_) return;
  // After an oversized head the connection is still in heads_ and still listening for bytes; this
  // ends both. For a request already delivered it changes nothing.
  if (server_) server_->dropHead(socket_);
  socket_->write("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  // The disconnect waits until the buffered answer is written, which abort() would discard.
  socket_->disconnectFromHost();
}

QCoro::Task<std::shared_ptr<VrClientSocket>> VrHttpRequest::upgrade() {
  if (handled_) throw VrUpgradeError("the request was answered already");
  // Set before the checks, so a failed attempt uses up the request too. It also keeps the
  // destructor from writing a 400 into a connection that the handshake now reads and writes.
  handled_ = true;
  if (!server_ || !socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
    throw VrUpgradeError("the connection is gone");
  }
  // The server keeps only a weak reference to this result; the waiting coroutine is what holds it
  // alive.
  auto result = std::make_shared<UpgradeResult>(platform::Resume::NextTurn);
  server_->startUpgrade(this, result);
  co_return co_await result->wait();
}

// ---- VrWebSocketServer -----------------------------------------------------------------------

VrWebSocketServer::VrWebSocketServer(QObject* parent)
    : QObject(parent),
      tcp_(new QTcpServer(this)),
      ws_(new QWebSocketServer(QStringLiteral("palomet-vr"), QWebSocketServer::NonSecureMode, this)) {
  // This limit starts anew for the handshake, after the time already spent on reading the head.
  ws_->setHandshakeTimeout(kHeadTimeout);
  connect(tcp_, &QTcpServer::newConnection, this, &VrWebSocketServer::onNewTcpConnection);
  connect(ws_, &QWebSocketServer::newConnection, this, &VrWebSocketServer::onWebSocketConnection);
  connect(ws_, &QWebSocketServer::originAuthenticationRequired, this, [](QWebSocketCorsAuthenticator* authenticator) {
    authenticator->setAllowed(!isBrowserOrigin(authenticator->origin()));
  });
}

VrWebSocketServer::~VrWebSocketServer() { close(); }

// Trimming and lowering make the test independent of case and stray spaces. An empty Origin
// matches none of the forms and is let through.
bool VrWebSocketServer::isBrowserOrigin(const QString& origin) {
  const QString value = origin.trimmed().toLower();
  return value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")) ||
         value == QLatin1String("null");
}

bool VrWebSocketServer::listen(const QHostAddress& address, quint16 port, QString* error) {
  if (tcp_->listen(address, port)) return true;
  if (error != nullptr) *error = tcp_->errorString();
  return false;
}

quint16 VrWebSocketServer::port() const { return tcp_->serverPort(); }
bool VrWebSocketServer::isListening() const { return tcp_->isListening(); }

// New connections are stopped first. Each list is emptied by the exchange before it is walked, so
// that handlers run by an abort or a failed result cannot change the container under the loop.
// Waiting upgrades are failed before the sockets are cut, so the server's closing is the first
// cause they are given.
void VrWebSocketServer::close() {
  tcp_->close();
  for (auto& [socket, timer] : std::exchange(heads_, {})) {
    timer->stop();
    if (socket) socket->abort();
  }
  for (const PendingUpgrade& pending : std::exchange(upgrades_, {})) {
    if (auto result = pending.result.lock()) result->fail(std::make_exception_ptr(VrUpgradeError("the server was closed")));
  }
  ws_->close();
  // Upgraded sockets are children of ws_ and are found there, even when a client object outside
  // still refers to them.
  for (QWebSocket* socket : ws_->findChildren<QWebSocket*>()) socket->abort();
  for (QTcpSocket* socket : findChildren<QTcpSocket*>()) socket->abort();
}

void VrWebSocketServer::onNewTcpConnection() {
  // One signal can stand for several waiting connections, so the queue is drained.
  while (tcp_->hasPendingConnections()) {
    QTcpSocket* socket = tcp_->nextPendingConnection();
    QPointer<QTcpSocket> guarded(socket);
    auto timer = std::make_shared<platform::Timer>();
    timer->start(kHeadTimeout, [guarded] {
      if (guarded) guarded->abort();
    });
    // The entry must exist before readHead runs below, as that call may already remove it.
    heads_.emplace_back(guarded, timer);
    keepLowLatency(socket);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] { dropHead(socket); });
    // Bytes may have arrived before the readyRead connection was made, and no signal would
    // announce those again.
    readHead(socket);
  }
}

void VrWebSocketServer::keepLowLatency(QTcpSocket* socket) {
  // Our small frames go out at once.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
#ifdef Q_OS_LINUX
  // Every arrival is acknowledged at once. With delayed acknowledgements (the kernel's default once
  // the page answers the headset) a headset whose socket holds small frames until the last one is
  // acknowledged (Nagle) would send its hand frames in bursts, tens of milliseconds late. The
  // kernel leaves quick-acknowledgement mode by itself, so it is asked for again on every arrival.
  const auto quickAck = [socket] {
    const qintptr descriptor = socket->socketDescriptor();
    // A closed socket has the descriptor -1, and there is nothing to set on it.
    if (descriptor < 0) return;
    const int on = 1;
    ::setsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  };
  quickAck();
  connect(socket, &QTcpSocket::readyRead, socket, quickAck);
#endif
}

void VrWebSocketServer::dropHead(QTcpSocket* socket) {
  // When `destroyed` is emitted the guarded pointers are already null, so such entries are
  // recognised by being empty rather than by comparison.
  std::erase_if(heads_, [socket](const auto& entry) { return !entry.first || entry.first == socket; });
  // Only this server's own handler is removed; the quick-acknowledgement handler has the socket as
  // its receiver and stays.
  if (socket != nullptr) disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
}

// Runs again on each arrival and peeks from the start until the blank line is there, so no partial
// state is kept. One byte beyond the limit is requested to tell a full head from an oversized one:
// 16384 bytes without a blank line keep waiting, 16385 are answered 400.
void VrWebSocketServer::readHead(QTcpSocket* socket) {
  const QByteArray bytes = socket->peek(kMaxHeadBytes + 1);
  const qsizetype end = bytes.indexOf("\r\n\r\n");
  if (end < 0) {
    if (bytes.size() > kMaxHeadBytes) {
      VrHttpRequest(this, socket, {}, {}, {}).respondBadRequest();
    }
    return;
  }
  // The head is complete: its time limit and the readyRead handler must go before a listener can
  // start an upgrade, or later bytes would be parsed as another head.
  dropHead(socket);
  // Splitting at the line feed leaves a carriage return on each line, which the trimming below
  // removes.
  const QList<QByteArray> lines = bytes.left(end).split('\n');
  const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    // Only the first colon separates, so "Host: headset:8899" keeps "headset:8899" as its value.
    // Lines without a colon or without a name are skipped.
    if (colon > 0) headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
  }
  // "GET /vr HTTP/1.1" has three parts; any other count is malformed.
  if (requestLine.size() != 3) {
    VrHttpRequest(this, socket, {}, {}, {}).respondBadRequest();
    return;
  }
  auto request = std::make_shared<VrHttpRequest>(this, socket, QString::fromLatin1(requestLine[0]),
                                                 QString::fromLatin1(requestLine[1]), std::move(headers));
  requests_.add(request);
  // A request that no listener took is answered when its last holder lets it go.
}

void VrWebSocketServer::startUpgrade(VrHttpRequest* request, const std::shared_ptr<UpgradeResult>& result) {
  QTcpSocket* socket = request->socket_;
  // Stored before the handshake starts, so that its completion finds the entry. Qt hands back a
  // new QWebSocket without a link to the request, which leaves the peer's address and port to join
  // the two.
  upgrades_.push_back(PendingUpgrade{request->peerAddress_, request->peerPort_, result});
  // A strong reference in the handlers would keep the result for the connection's whole life. With
  // a weak one, a disconnect long after the upgrade finds no result to fail.
  std::weak_ptr<UpgradeResult> weak = result;
  auto refused = [weak] {
    if (auto pending = weak.lock()) {
      pending->fail(std::make_exception_ptr(VrUpgradeError("the WebSocket handshake was refused or cut")));
    }
  };
  connect(socket, &QTcpSocket::disconnected, this, refused);
  connect(socket, &QObject::destroyed, this, refused);
  ws_->handleConnection(socket);
  // The head is already buffered: the handshake would otherwise wait for more bytes that never come.
  QMetaObject::invokeMethod(
      socket,
      [socket] {
        // Peeking left the head unread in the socket, so the signal is raised by hand. With the
        // socket as context, the queued call is dropped if the socket is deleted first.
        if (socket->bytesAvailable() > 0) emit socket->readyRead();
      },
      Qt::QueuedConnection);
}

void VrWebSocketServer::onWebSocketConnection() {
  while (ws_->hasPendingConnections()) {
    QWebSocket* socket = ws_->nextPendingConnection();
    if (socket == nullptr) continue;
    socket->setMaxAllowedIncomingMessageSize(kQtMessageCap);
    socket->setMaxAllowedIncomingFrameSize(kQtMessageCap);
    auto client = std::make_shared<VrClientSocket>(socket);
    std::shared_ptr<UpgradeResult> result;
    for (auto it = upgrades_.begin(); it != upgrades_.end(); ++it) {
      if (it->address == socket->peerAddress() && it->port == socket->peerPort()) {
        result = it->result.lock();
        // Each entry serves one handshake, and the loop must end here because erasing invalidates
        // the iterator.
        upgrades_.erase(it);
        break;
      }
    }
    // Entries whose waiter is gone are swept here, as a refused handshake never reaches the
    // matching above.
    std::erase_if(upgrades_, [](const PendingUpgrade& pending) { return pending.result.expired(); });
    if (result) result->complete(client);  // otherwise `client` goes and drops the socket
  }
}

}  // namespace core
