#pragma once

// One HTTP/1.1 exchange on a connection of its own (plain TCP or TLS): the request is written
// once the connection is up, the response is read through HttpResponseParser, which tells a
// complete body from one cut off with its connection. Waiting is left to the caller: every socket
// event opens the given gate, and the caller calls pump() after each wake-up.

#include "core/communication/http_response_parser.h"
#include "core/communication/network_failure_text.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace platform {
class WaitGate;
}

namespace core::detail {

class HttpConnection {
 public:
  using Headers = QList<QPair<QByteArray, QByteArray>>;

  // Starts connecting to `url` (http or https) through `proxy`; TLS connections use `tls`. An
  // address of another scheme or without a host is an HttpTransportException. The socket is a
  // child of `owner` (the client), so that abortAll() of the owner reaches it.
  HttpConnection(const QUrl& url, const QByteArray& method, const Headers& headers, const QByteArray& body,
                 const QNetworkProxy& proxy, const QSslConfiguration& tls, QObject* owner, platform::WaitGate& gate);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Writes the request once the connection is ready, reads what has arrived and appends body
  // bytes to `body`. Throws HttpTransportException when the connection failed, the response is
  // malformed, or the connection ended before the response did.
  void pump(QByteArray& body);

  const HttpResponseParser& response() const { return parser_; }

  // Streams the request body from `read` after the head instead of sending it with the head:
  // pump() asks for the next piece (at most the given byte count) while less than a few pieces
  // wait in the socket; an empty piece ends the body. The caller sends its own Content-Length.
  // Set before the first pump(). Only a streamed body wakes the gate as the socket writes.
  void setBodySource(std::function<QByteArray(qint64 maxBytes)> read);

  // Bounds what the socket reads ahead of pump() to `bytes`: past it the peer waits (TCP flow
  // control) instead of the response piling up in memory. For large streamed bodies.
  void setReadBufferSize(qint64 bytes);

  // Ends every connection that is a child of `owner`: their exchanges fail with
  // "HTTP request was aborted".
  static void abortAll(QObject& owner);

 private:
  QPointer<QTcpSocket> socket_;  // the owner may delete it first
  QList<QMetaObject::Connection> connections_;
  QByteArray request_;
  bool tls_ = false;
  bool sent_ = false;
  bool ended_ = false;
  std::function<QByteArray(qint64)> bodySource_;
  platform::WaitGate* gate_ = nullptr;
  std::optional<QString> failure_;
  std::optional<NetworkFailure> failureKind_;
  HttpResponseParser parser_;
};

}  // namespace core::detail
