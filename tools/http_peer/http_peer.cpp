/*
 * Accepts plain or TLS connections, gathers the bytes of each until one whole request is there,
 * and passes it to the handler with an exchange for writing the answer. onNewConnection wires a
 * socket to onReadyRead, which parses the request or gives the socket away for an upgrade. The
 * receive buffer and the handled mark are dynamic properties of the socket, so they vanish with
 * it. Exchanges share one peak counter with the peer, which outlives neither side's use of it.
 * Work is driven by socket and timer signals, so the thread needs a running event loop.
 */
#include "tools/http_peer/http_peer.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tools {
namespace {

const char* kBufferProperty = "httpPeerBuffer";
// Set once the request has gone to the handler; later bytes are still read but not parsed as
// another request.
const char* kHandledProperty = "httpPeerHandled";

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Bytes written to the socket and not yet sent: under TLS, the plain text not yet encrypted and
// the encrypted bytes not yet sent.
qint64 queuedBytes(QTcpSocket* socket) {
  qint64 queued = socket->bytesToWrite();
  if (const auto* tls = qobject_cast<QSslSocket*>(socket)) queued += tls->encryptedBytesToWrite();
  return queued;
}

// Writes `bytes` (framed as one chunk when `chunked`) and records the most ever queued.
void writeBody(QTcpSocket* socket, const QByteArray& bytes, bool chunked, qint64* peakQueued) {
  // An empty piece must not be framed: a chunk of size 0 would end the chunked body early.
  if (bytes.isEmpty()) return;
  if (chunked) {
    // Chunk sizes are hexadecimal: 255 bytes are announced as "ff".
    socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
  } else {
    socket->write(bytes);
  }
  if (peakQueued) *peakQueued = std::max(*peakQueued, queuedBytes(socket));
}

}  // namespace

QByteArray HttpPeerRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

HttpPeerExchange::HttpPeerExchange(QTcpSocket* socket, std::shared_ptr<qint64> peakQueued)
    : socket_(socket), peakQueued_(std::move(peakQueued)) {}

bool HttpPeerExchange::isOpen() const {
  // The pointer turns null when the socket is deleted, which happens some time after it
  // disconnects, so both tests are needed.
  return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void HttpPeerExchange::writeRaw(const QByteArray& bytes) {
  if (!isOpen()) return;
  socket_->write(bytes);
  if (peakQueued_) *peakQueued_ = std::max(*peakQueued_, queuedBytes(socket_));
}

void HttpPeerExchange::sendHead(int status, const HttpHeaderList& headers, std::optional<qint64> contentLength,
                                bool chunked) {
  // Remembered because sendBody, streamBody and finish choose their framing by it; the head
  // therefore has to be sent first.
  chunked_ = chunked;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
  for (const auto& [key, value] : headers) head += key + ": " + value + "\r\n";
  if (contentLength) head += "Content-Length: " + QByteArray::number(*contentLength) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  writeRaw(head);
}

void HttpPeerExchange::sendBody(const QByteArray& bytes) {
  if (isOpen()) writeBody(socket_, bytes, chunked_, peakQueued_.get());
}

void HttpPeerExchange::streamBody(std::function<QByteArray(qint64)> source, std::function<void()> done,
                                  qint64 window) {
  if (!isOpen()) return;
  struct Stream {
    std::function<QByteArray(qint64)> source;
    std::function<void()> done;
    QList<QMetaObject::Connection> wakeUps;
    bool ended = false;
  };
  auto stream = std::make_shared<Stream>(Stream{std::move(source), std::move(done), {}, false});
  QPointer<QTcpSocket> socket = socket_;
  // Tops the socket up to the window; a later bytes-written signal calls it again. It outlives
  // this exchange object, so it holds what it needs itself.
  const auto fill = [stream, socket, window, chunked = chunked_, peak = peakQueued_] {
    while (!stream->ended && socket && socket->state() == QAbstractSocket::ConnectedState &&
           queuedBytes(socket) < window) {
      // Asks only for the room left: with a window of 262144 and 200000 bytes queued, the source
      // is asked for at most 62144.
      const QByteArray piece = stream->source(window - queuedBytes(socket));
      if (piece.isEmpty()) {
        // The stream is marked ended and its signals disconnected before done runs, since done may
        // write or close the connection and so cause further signals. Moving done out of the
        // shared state also frees what it captured as soon as it has run.
        stream->ended = true;
        for (const auto& wakeUp : stream->wakeUps) QObject::disconnect(wakeUp);
        const auto done = std::move(stream->done);
        if (done) done();
        return;
      }
      writeBody(socket, piece, chunked, peak.get());
    }
  };
  stream->wakeUps.append(QObject::connect(socket_, &QIODevice::bytesWritten, socket_, fill));
  // Under TLS the queue counts encrypted bytes too, so their departure must also refill it;
  // otherwise the stream could stop with a full window and no signal left to resume it.
  if (auto* tls = qobject_cast<QSslSocket*>(socket_.data())) {
    stream->wakeUps.append(QObject::connect(tls, &QSslSocket::encryptedBytesWritten, tls, fill));
  }
  // The first fill starts the stream. If the source is empty at once, done runs before streamBody
  // returns.
  fill();
}

void HttpPeerExchange::finish() {
  if (chunked_) writeRaw("0\r\n\r\n");
  // Bytes already written are still sent before the connection closes, unlike abort in close(),
  // which discards them.
  if (isOpen()) socket_->disconnectFromHost();
}

void HttpPeerExchange::close() {
  if (socket_) socket_->abort();
}

void HttpPeerExchange::hangUp() {
  if (isOpen()) socket_->disconnectFromHost();
}

void HttpPeerExchange::after(std::chrono::milliseconds delay, std::function<void()> action) {
  if (!socket_) return;
  QPointer<QTcpSocket> socket = socket_;
  // With the socket as its context the timer is dropped when the socket is deleted; the state test
  // covers a socket that is disconnected but not yet deleted.
  QTimer::singleShot(delay, socket_.data(), [socket, action = std::move(action)] {
    if (socket && socket->state() == QAbstractSocket::ConnectedState) action();
  });
}

void HttpPeerExchange::respond(int status, const QByteArray& body, const HttpHeaderList& headers) {
  sendHead(status, headers, body.size());
  sendBody(body);
  finish();
}

HttpPeer::HttpPeer(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
  connect(server_, &QTcpServer::newConnection, this, &HttpPeer::onNewConnection);
  handler_ = [](const HttpPeerRequest&, const std::shared_ptr<HttpPeerExchange>& exchange) {
    exchange->respond(404, "not found");
  };
}

HttpPeer::~HttpPeer() { close(); }

bool HttpPeer::listen(const QHostAddress& address, quint16 port) { return server_->listen(address, port); }

bool HttpPeer::listenTls(const QSslConfiguration& configuration, const QHostAddress& address, quint16 port) {
  // TLS needs another server object, so the plain one is replaced below; that is refused once it
  // is listening.
  if (server_->isListening()) return false;
  auto* server = new QSslServer(this);
  server->setSslConfiguration(configuration);
  // A TLS connection becomes pending only once its handshake is done, after newConnection.
  connect(server, &QTcpServer::pendingConnectionAvailable, this, &HttpPeer::onNewConnection);
  delete server_;
  server_ = server;
  tls_ = true;
  return server_->listen(address, port);
}

void HttpPeer::setTlsConfiguration(const QSslConfiguration& configuration) {
  if (auto* server = qobject_cast<QSslServer*>(server_)) server->setSslConfiguration(configuration);
}

quint16 HttpPeer::port() const { return server_->serverPort(); }

QUrl HttpPeer::url(const QString& path) const {
  QUrl url;
  url.setScheme(tls_ ? QStringLiteral("https") : QStringLiteral("http"));
  // Address and port are those actually bound, so the URL is usable only after a successful
  // listen.
  url.setHost(server_->serverAddress().toString());
  url.setPort(port());
  url.setPath(path);
  return url;
}

void HttpPeer::setHandler(HttpPeerHandler handler) { handler_ = std::move(handler); }

void HttpPeer::setUpgradeHandler(std::function<void(QTcpSocket*)> handler) { upgradeHandler_ = std::move(handler); }

int HttpPeer::openConnections() const {
  int open = 0;
  // Entries stay in the list after their connection ends, so null and disconnected sockets are
  // skipped.
  for (const auto& socket : sockets_) {
    if (socket && socket->state() == QAbstractSocket::ConnectedState) ++open;
  }
  return open;
}

void HttpPeer::close() {
  server_->close();
  for (const auto& socket : sockets_) {
    if (socket) socket->abort();
  }
}

void HttpPeer::onNewConnection() {
  // Several connections may be waiting when the signal arrives, so the queue is emptied.
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    ++accepted_;
    sockets_.append(QPointer<QTcpSocket>(socket));
    // The server hands out sockets as its own children; the peer takes them over.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Bytes that arrived before readyRead was connected would otherwise wait until more data came.
    if (socket->bytesAvailable() > 0) onReadyRead(socket);
  }
}

void HttpPeer::onReadyRead(QTcpSocket* socket) {
  // A non-empty buffer means an earlier call already took bytes as plain HTTP, so the upgrade test
  // is over for this connection.
  if (upgradeHandler_ && socket->property(kBufferProperty).toByteArray().isEmpty()) {
    // Look at the head without taking it: an upgrade leaves with every byte still unread.
    const QByteArray peeked = socket->peek(socket->bytesAvailable());
    const qsizetype end = peeked.indexOf("\r\n\r\n");
    // With the head incomplete nothing is consumed, and the next readyRead looks at all of it
    // again.
    if (end < 0) return;
    // The leading newline ties the match to the start of a header line, so the request line cannot
    // match.
    if (peeked.left(end).toLower().contains("\nupgrade: websocket")) {
      // Every tie to the peer is cut before the handover: its slots, the deletion on disconnect,
      // the list entry that close() would abort, and the parent. From then on the handler is
      // responsible for the socket.
      disconnect(socket, nullptr, this, nullptr);
      disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      sockets_.removeAll(QPointer<QTcpSocket>(socket));
      socket->setParent(nullptr);
      upgradeHandler_(socket);
      return;
    }
  }
  QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
  socket->setProperty(kBufferProperty, buffer);
  if (socket->property(kHandledProperty).toBool()) return;
  const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) return;
  HttpPeerRequest request;
  // Splitting at the newline leaves a carriage return on each line, which trimmed() removes.
  const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  // value() gives an empty array for a missing part, so a short request line leaves the method or
  // target empty.
  const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
  request.method = requestLine.value(0);
  request.target = requestLine.value(1);
  qint64 contentLength = 0;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    // Skips lines without a colon or with nothing before it.
    if (colon <= 0) continue;
    const QByteArray key = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    request.headers.append({key, value});
    if (key.compare("content-length", Qt::CaseInsensitive) == 0) contentLength = value.toLongLong();
  }
  const qsizetype bodyStart = headEnd + 4;
  // Waits for the rest of the body; the head is parsed afresh on the next call. With the head
  // ending at 80 and a length of 10, the buffer must hold 94 bytes.
  if (buffer.size() - bodyStart < contentLength) return;
  request.body = buffer.mid(bodyStart, contentLength);
  // Marked before the handler is called, so bytes arriving during or after it cannot dispatch the
  // request twice.
  socket->setProperty(kHandledProperty, true);
  requests_.append(request);
  // The handler may keep the exchange and answer later. Letting it go closes nothing, so an
  // unanswered connection stays open.
  handler_(request, std::make_shared<HttpPeerExchange>(socket, peakQueued_));
}

}  // namespace tools
