#pragma once

// Network and TLS failures in the operator's words. The network stack describes its failures in
// English ("Connection refused", "Host unreachable", "SSL handshake failed"); the texts shown in
// the interface ("网络连接失败：…", "下载 OTA 包失败：…", an update check's detail) use the
// words of the failure's kind instead (error_kind_text.h holds the one table), while the
// exceptions keep the stack's own text for the log.
//
//   const std::optional<NetworkFailure> kind = networkFailureOf(reply->error());
//   throw HttpTransportException(QStringLiteral("HTTP response failed: ") + reply->errorString(), kind);
//   ...
//   label + QStringLiteral("：") + networkFailureTextOf(error)   // "连接被拒绝", or the error's text

#include <QAbstractSocket>
#include <QNetworkReply>
#include <QSslError>
#include <QString>

#include <exception>
#include <optional>

namespace core {

// The failures an operator meets often enough to have words of their own.
enum class NetworkFailure {
  connectionRefused,
  remoteClosed,
  hostNotFound,
  timedOut,
  networkUnreachable,  // host or network unreachable, or a connection torn down
  networkUnavailable,  // the machine's network is down or changing
  upgradeRefused,      // the peer answered a WebSocket's upgrade request with something else
  cancelled,
  proxy,
  protocol,
  tlsHandshake,
  certificateUntrusted,
  certificateExpired,
  certificateHostMismatch,
  certificateRevoked,
  certificateInvalid,
  closedBeforeResponse,  // the peer closed the connection before the head of its answer
  responseIncomplete,    // the answer's body ended before its announced end
  redirectLimit,
  insecureRedirect,      // a redirect from https to plain http
  clientClosed,          // our own client was closed or the request abandoned
};

// The failure's words (the table of error_kind_text.h).
QString networkFailureText(NetworkFailure failure);

// What the stack's codes stand for; none for codes without words of their own (and for the
// codes of a complete HTTP answer such as 404, which are not network failures).
std::optional<NetworkFailure> networkFailureOf(QNetworkReply::NetworkError error);
std::optional<NetworkFailure> networkFailureOf(QAbstractSocket::SocketError error);
std::optional<NetworkFailure> networkFailureOf(QSslError::SslError error);
// A failed TLS handshake with the certificate errors it met: the first error with words of its
// own, else the handshake's text.
NetworkFailure tlsFailureOf(const QList<QSslError>& errors);

// The operator's text of a failure: describeError of error_kind_text.h without a subject (the
// table's text of a network failure; of any other error its kind's words, or its own when they
// are Chinese already).
QString networkFailureTextOf(const std::exception& error);
QString networkFailureTextOf(const std::exception_ptr& error);

}  // namespace core
