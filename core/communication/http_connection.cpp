/*
 * Carries one HTTP request and its response over one socket without ever blocking. The constructor
 * composes the request, hooks the socket's signals to the gate and starts connecting; the signal
 * handlers merely record how the connection ended and wake the caller. The work happens in pump(),
 * which sends the request once the connection is ready, tops up a streamed body and hands received
 * bytes to the parser. The caller repeats wait and pump() until the response is complete or an
 * exception is thrown.
 */
#include "core/communication/http_connection.h"

#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "platform/async/wait_gate.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace core::detail {
namespace {

// "host[:port]" as the Host field writes it (IPv6 literals in brackets, default ports left out).
QByteArray hostField(const QUrl& url, int defaultPort) {
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  // QUrl::host() gives an IPv6 address without brackets, and its colons would run into the port:
  // "::1" with port 8080 becomes "[::1]:8080".
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() >= 0 && url.port() != defaultPort) host += ':' + QByteArray::number(url.port());
  return host;
}

QByteArray requestTarget(const QUrl& url) {
  QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
  return target;
}

// Dynamic properties on the socket, because abortAll() sees just the owner's children and not the
// HttpConnection objects. The first marks a socket as one of ours; the second tells pump() that
// the end was ordered locally.
const char* const kConnectionProperty = "palometHttpConnection";
const char* const kAbortedProperty = "palometHttpAborted";

bool hasField(const HttpConnection::Headers& headers, const QByteArray& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

}  // namespace

// Both address checks throw before a socket exists, so nothing is left behind although the
// destructor does not run. The handlers keep a reference to the gate, which must therefore outlive
// this object. The parser is told about HEAD, as such a response has no body whatever its header
// fields say.
HttpConnection::HttpConnection(const QUrl& url, const QByteArray& method, const Headers& headers,
                               const QByteArray& body, const QNetworkProxy& proxy, const QSslConfiguration& tls,
                               QObject* owner, platform::WaitGate& gate)
    : gate_(&gate), parser_(method == "HEAD") {
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    throw HttpTransportException(QStringLiteral("Unsupported HTTP address: ") + url.toString());
  }
  if (url.host().isEmpty()) throw HttpTransportException(QStringLiteral("HTTP address without a host: ") + url.toString());
  tls_ = scheme == QLatin1String("https");
  const int defaultPort = tls_ ? 443 : 80;

  request_ = method + ' ' + requestTarget(url) + " HTTP/1.1\r\n";
  if (!hasField(headers, "Host")) request_ += "Host: " + hostField(url, defaultPort) + "\r\n";
  for (const auto& [key, value] : headers) request_ += key + ": " + value + "\r\n";
  // An empty POST still announces "Content-Length: 0", while a GET or HEAD without a body
  // announces nothing. A length given by the caller is kept, which a streamed body depends on
  // because `body` is then empty.
  if ((!body.isEmpty() || (method != "GET" && method != "HEAD")) && !hasField(headers, "Content-Length")) {
    request_ += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  }
  request_ += "\r\n" + body;

  QTcpSocket* raw = nullptr;
  if (tls_) {
    auto* socket = new QSslSocket(owner);
    socket->setSslConfiguration(tls);
    // With TLS, connected() fires before the handshake; this signal is the wake-up after which
    // pump() finds the socket ready to take the request.
    connections_.append(QObject::connect(socket, &QSslSocket::encrypted, [&gate] { gate.open(); }));
    raw = socket;
  } else {
    raw = new QTcpSocket(owner);
  }
  socket_ = raw;
  raw->setProperty(kConnectionProperty, true);
  raw->setProxy(proxy);
  connections_.append(QObject::connect(raw, &QTcpSocket::stateChanged, [&gate] { gate.open(); }));
  connections_.append(QObject::connect(raw, &QTcpSocket::connected, [&gate] { gate.open(); }));
  connections_.append(QObject::connect(raw, &QTcpSocket::readyRead, [&gate] { gate.open(); }));
  connections_.append(QObject::connect(raw, &QTcpSocket::disconnected, [this, &gate] {
    ended_ = true;
    gate.open();
  }));
  connections_.append(QObject::connect(raw, &QTcpSocket::errorOccurred, [this, raw, &gate](QAbstractSocket::SocketError error) {
    // The peer closing the connection is the end of the stream: whether that completes the
    // response is the parser's call.
    if (error == QAbstractSocket::RemoteHostClosedError) {
      ended_ = true;
    } else if (!failure_) {
      failure_ = raw->errorString();
      failureKind_ = networkFailureOf(error);
      // A refused certificate says more than "handshake failed".
      if (error == QAbstractSocket::SslHandshakeFailedError) {
        if (auto* tlsSocket = qobject_cast<QSslSocket*>(raw)) failureKind_ = tlsFailureOf(tlsSocket->sslHandshakeErrors());
      }
    }
    gate.open();
  }));
  if (tls_) {
    // Connecting starts last, when every handler is in place, so no event can be missed. An
    // address without a port uses the default one.
    static_cast<QSslSocket*>(raw)->connectToHostEncrypted(url.host(QUrl::FullyEncoded), static_cast<quint16>(url.port(defaultPort)));
  } else {
    raw->connectToHost(url.host(QUrl::FullyEncoded), static_cast<quint16>(url.port(defaultPort)));
  }
}

HttpConnection::~HttpConnection() {
  // The handlers go first: abort() can emit signals at once, and they would write to this
  // half-destroyed object and open a gate whose owner may no longer expect it.
  for (const auto& connection : connections_) QObject::disconnect(connection);
  if (socket_) {
    socket_->abort();
    delete socket_.data();
  }
}

void HttpConnection::setBodySource(std::function<QByteArray(qint64 maxBytes)> read) {
  bodySource_ = std::move(read);
  // Without this signal nothing would wake the caller once the queued pieces have been sent, and
  // the body would stall.
  if (socket_) connections_.append(QObject::connect(socket_.data(), &QTcpSocket::bytesWritten, [gate = gate_] { gate->open(); }));
}

void HttpConnection::setReadBufferSize(qint64 bytes) {
  if (socket_) socket_->setReadBufferSize(bytes);
}

void HttpConnection::abortAll(QObject& owner) {
  for (QTcpSocket* socket : owner.findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
    if (!socket->property(kConnectionProperty).isValid()) continue;
    // Set before abort(), which emits signals that open the gate: the woken pump() must already
    // find the mark and report an ordered end instead of a network failure.
    socket->setProperty(kAbortedProperty, true);
    socket->abort();
  }
}

void HttpConnection::pump(QByteArray& body) {
  if (!socket_) throw HttpTransportException(QStringLiteral("HTTP request was abandoned"), NetworkFailure::clientClosed);
  if (socket_->property(kAbortedProperty).isValid()) {
    throw HttpTransportException(QStringLiteral("HTTP request was aborted"), NetworkFailure::clientClosed);
  }
  if (!sent_) {
    const bool ready = tls_ ? static_cast<QSslSocket*>(socket_.data())->isEncrypted()
                            : socket_->state() == QAbstractSocket::ConnectedState;
    if (ready) {
      socket_->write(request_);
      sent_ = true;
    }
  }
  // A streamed body: keep a few pieces queued, so that the file is read as the peer takes it.
  constexpr qint64 kPiece = 256 * 1024;
  // Refills until 1 MiB (4 × 256 KiB) is waiting. With pieces of the requested size the queue
  // stays below 1.25 MiB, however large the body is.
  while (sent_ && bodySource_ && socket_->bytesToWrite() < 4 * kPiece) {
    const QByteArray piece = bodySource_(kPiece);
    if (piece.isEmpty()) {
      // Dropping the source keeps later calls from reading past the end.
      bodySource_ = nullptr;
      break;
    }
    socket_->write(piece);
  }
  // Received bytes are parsed before failure_ and ended_ are looked at, so a response that arrived
  // whole still counts when the connection broke right after it.
  if (socket_->bytesAvailable() > 0 && !parser_.feed(socket_->readAll(), body)) {
    throw HttpTransportException(parser_.error(), parser_.failureKind());
  }
  if (parser_.complete()) return;
  if (failure_) throw HttpTransportException(QStringLiteral("HTTP connection failed: ") + *failure_, failureKind_);
  // The end of the stream is judged only when no bytes are left to read. finish() then accepts a
  // body delimited by the close and refuses one cut short.
  if ((ended_ || socket_->state() == QAbstractSocket::UnconnectedState) && socket_->bytesAvailable() == 0) {
    if (!parser_.finish()) throw HttpTransportException(parser_.error(), parser_.failureKind());
  }
}

}  // namespace core::detail
