#pragma once

// HTTP exchanges with bounded bodies: every response is read with a time limit for its head, one
// for the gap between body chunks, one for the whole body, and a byte cap. A time-out is a
// platform::TimeoutError (one of the body after the head an HttpBodyTimeoutError: the peer did
// answer), an overflow an HttpResponseLimitException, so callers can tell them apart.

#include "core/communication/io_errors.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stdexcept>

class QNetworkAccessManager;
class QSslCertificate;
class QSslConfiguration;
class QNetworkReply;
class QObject;

namespace core {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The body (received or announced) is larger than the caller allows.
class HttpResponseLimitException : public std::runtime_error {
 public:
  explicit HttpResponseLimitException(qint64 limit, int statusCode = 0);
  QString message() const { return QString::fromUtf8(what()); }
  qint64 limit() const { return limit_; }
  // The status of the response whose body went over the limit (0 where it is not known), so
  // that a caller can still treat an error status as such.
  int statusCode() const { return statusCode_; }

 private:
  qint64 limit_;
  int statusCode_;
};

// The head of the answer arrived, its body did not finish in time: a gap longer than the idle
// limit ("HTTP response body stalled") or the whole body over its limit ("HTTP response body
// timed out").
class HttpBodyTimeoutError : public MessageTimeoutError {
 public:
  using MessageTimeoutError::MessageTimeoutError;
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HttpHeaders headers;
  QByteArray body;
  // Redirects are not followed unless asked for; then at most five.
  bool followRedirects = false;
  int maxRedirects = 5;
};

struct HttpResponse {
  int statusCode = 0;
  QString reasonPhrase;
  HttpHeaders headers;
  QByteArray body;
  bool isRedirect = false;
  bool persistentConnection = true;
  HttpRequest request;

  // Value of the first header of that name (case-insensitive), or an empty array.
  QByteArray header(const QByteArray& name) const;
};

// A client for device and service addresses: never asks the system for a proxy.
QNetworkAccessManager* createDirectNetworkAccessManager(QObject* parent = nullptr);

// The TLS settings of the connections that the bounded HTTP functions open for `client`: the
// process-wide configuration as it is when a request starts, plus the authorities that a client
// made for them trusts besides (and, for a diagnostics run's own origin only, its private
// authority: PrivateFixtureTrust).
void setHttpClientExtraAuthorities(QNetworkAccessManager& client, const QList<QSslCertificate>& authorities);
QSslConfiguration httpClientTlsConfiguration(const QNetworkAccessManager& client);

// Ends every request running for `client` (through the functions below or as its own replies)
// with an HttpTransportException.
void abortHttpRequests(QNetworkAccessManager& client);

// Sends `request` and reads its whole response within the limits, on a connection of its own
// (through the client's proxy, with its TLS settings); a body that its connection cuts off
// before the body's end (short of its Content-Length, or before the last chunk) is an
// HttpTransportException. The request is aborted when the call ends, however it ends. A limit that is not positive is an ArgumentError "HTTP
// response limits must be greater than zero"; a missing head within `headersTimeout` and a gap
// longer than `idleTimeout` are time-outs, a body not finished within `bodyTimeout` the time-out
// "HTTP response body timed out"; a body over `maxBytes` an HttpResponseLimitException.
// Transport failures are HttpTransportException. `client` must outlive the call.
QCoro::Task<HttpResponse> sendHttpRequestWithLimit(QNetworkAccessManager& client, HttpRequest request,
                                                   std::chrono::milliseconds idleTimeout,
                                                   std::chrono::milliseconds bodyTimeout,
                                                   std::chrono::milliseconds headersTimeout, qint64 maxBytes);

// A GET with an empty body and `headers` through sendHttpRequestWithLimit.
QCoro::Task<HttpResponse> getHttpResponseWithLimit(QNetworkAccessManager& client, QUrl address,
                                                   std::chrono::milliseconds idleTimeout,
                                                   std::chrono::milliseconds bodyTimeout,
                                                   std::chrono::milliseconds headersTimeout, qint64 maxBytes,
                                                   HttpHeaders headers = {});

// Reads the body of a reply whose head has arrived, for callers that sent the request
// themselves. Qt's reply may report a chunked body cut between two chunks as complete: where
// that matters, send through sendHttpRequestWithLimit. An announced length over `maxBytes` fails before any body byte is read. The reply
// is aborted on every failure; the caller keeps ownership of it.
QCoro::Task<HttpResponse> readHttpStreamedResponseWithLimit(QNetworkReply* response,
                                                            std::chrono::milliseconds idleTimeout,
                                                            std::chrono::milliseconds bodyTimeout, qint64 maxBytes,
                                                            HttpRequest request);

}  // namespace core
