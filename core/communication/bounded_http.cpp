/*
 * Runs HTTP exchanges under three time limits (head, whole body, silence within the body) and a
 * cap on body bytes. Requests sent from here go over detail::HttpConnection, which is pumped into
 * a buffer, with a WaitGate to sleep on between pumps and one connection per redirect hop. A reply
 * that Qt's client already started is read by a second loop, woken through the same kind of gate
 * by the reply's signals. Both loops look at the state before they wait and once more after a wait
 * runs out, so data that arrives at the deadline still counts. A broken limit ends the exchange
 * with an exception, never with a partial response.
 */
#include "core/communication/bounded_http.h"

#include "core/communication/http_connection.h"
#include "core/communication/network_failure_text.h"
#include "core/communication/io_errors.h"
#include "core/communication/private_fixture_trust.h"
#include "platform/async/clock.h"
#include "platform/async/wait_gate.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cmath>
#include <memory>

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

// Network-layer, proxy and protocol failures; the content and server error codes merely mirror
// an HTTP status and still carry a complete response.
bool isTransportFailure(QNetworkReply::NetworkError error) {
  // Qt groups its error codes by hundreds: 1 to 99 network, 101 to 199 proxy, 201 to 299 content,
  // 301 to 399 protocol, 401 to 499 server. A 404 answer is reported as 203 and so is no transport
  // failure.
  const int code = static_cast<int>(error);
  return (code >= 1 && code <= 199) || (code >= 301 && code <= 399);
}

bool isRedirectStatus(int status) {
  // 300 and 304 are left out: neither sends the client on to another address by itself.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Names match in any letter case and the first match wins. An absent header and one with an empty
// value both give an empty result.
QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

// The authorities live in a dynamic property of the client, so they go with it and need no table
// beside it. Writer and reader must use this same name.
const char* const kAuthoritiesProperty = "palometHttpExtraAuthorities";

void requireLimits(std::initializer_list<milliseconds> timeouts, qint64 maxBytes) {
  bool valid = maxBytes >= 1;
  for (milliseconds t : timeouts) valid = valid && t.count() > 0;
  if (!valid) throw ArgumentError(QStringLiteral("HTTP response limits must be greater than zero"));
}

// Connects every signal that may end a wait to the gate; the connections go with the guard.
class ReplySignals {
 public:
  ReplySignals(QNetworkReply* reply, platform::WaitGate& gate) {
    // The gate is captured by reference, so this object must be gone before the gate is. The
    // destroyed signal wakes the waiter too, which then finds its QPointer null instead of
    // sleeping until the timeout.
    auto wake = [&gate] { gate.open(); };
    connections_ = {
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, wake),
        QObject::connect(reply, &QNetworkReply::readyRead, reply, wake),
        QObject::connect(reply, &QNetworkReply::finished, reply, wake),
        QObject::connect(reply, &QNetworkReply::errorOccurred, reply, wake),
        QObject::connect(reply, &QObject::destroyed, reply, wake),
    };
  }
  ~ReplySignals() {
    for (const auto& c : connections_) QObject::disconnect(c);
  }
  ReplySignals(const ReplySignals&) = delete;
  ReplySignals& operator=(const ReplySignals&) = delete;

 private:
  QList<QMetaObject::Connection> connections_;
};

// Rounds up, so 1 microsecond becomes 1 ms and 1500 become 2 ms. Rounding down would turn the last
// fraction of a limit into waits of 0 ms and a busy loop.
milliseconds ceilMillis(microseconds value) {
  return milliseconds((value.count() + 999) / 1000);
}

HttpResponse buildResponse(QNetworkReply* reply, QByteArray body, HttpRequest request) {
  HttpResponse response;
  response.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  response.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  for (const auto& [key, value] : reply->rawHeaderPairs()) response.headers.append({key, value});
  response.body = std::move(body);
  const int s = response.statusCode;
  response.isRedirect = isRedirectStatus(s);
  // Anything but "close" counts as persistent, a missing header included.
  response.persistentConnection =
      reply->rawHeader("Connection").trimmed().compare("close", Qt::CaseInsensitive) != 0;
  response.request = std::move(request);
  return response;
}

}  // namespace

HttpResponseLimitException::HttpResponseLimitException(qint64 limit, int statusCode)
    : std::runtime_error(
          (QStringLiteral("HTTP response exceeds the ") + QString::number(limit) + QStringLiteral(" byte limit"))
              .toStdString()),
      limit_(limit),
      statusCode_(statusCode) {}

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

void setHttpClientExtraAuthorities(QNetworkAccessManager& client, const QList<QSslCertificate>& authorities) {
  client.setProperty(kAuthoritiesProperty, QVariant::fromValue(authorities));
}

// Starts from Qt's default configuration and adds to its authorities rather than replacing them.
// It is read at the start of each send, so authorities set later apply to later requests only.
QSslConfiguration httpClientTlsConfiguration(const QNetworkAccessManager& client) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  const QVariant extra = client.property(kAuthoritiesProperty);
  if (extra.isValid()) configuration.addCaCertificates(extra.value<QList<QSslCertificate>>());
  return configuration;
}

void abortHttpRequests(QNetworkAccessManager& client) {
  // Requests sent by sendHttpRequestWithLimit are no QNetworkReply objects, so aborting the
  // client's replies alone would leave them running.
  detail::HttpConnection::abortAll(client);
  for (QNetworkReply* reply : client.findChildren<QNetworkReply*>()) reply->abort();
}

QNetworkAccessManager* createDirectNetworkAccessManager(QObject* parent) {
  auto* manager = new QNetworkAccessManager(parent);
  manager->setProxy(QNetworkProxy::NoProxy);
  // This policy governs replies of the client itself: a redirect comes back as the answer.
  // sendHttpRequestWithLimit goes by the request's followRedirects instead.
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return manager;
}

QCoro::Task<HttpResponse> sendHttpRequestWithLimit(QNetworkAccessManager& client, HttpRequest request,
                                                   milliseconds idleTimeout, milliseconds bodyTimeout,
                                                   milliseconds headersTimeout, qint64 maxBytes) {
  requireLimits({idleTimeout, bodyTimeout, headersTimeout}, maxBytes);
  // The exchange runs on connections of its own rather than through the client's replies: a
  // reply of Qt's client may call a chunked body complete when the connection was cut between
  // two chunks. The client still decides the proxy and the TLS settings.
  const QNetworkProxy proxy = client.proxy();
  const QSslConfiguration tls = httpClientTlsConfiguration(client);

  // Declared before the connection that is given it, so it is destroyed after that connection.
  platform::WaitGate gate;
  platform::Stopwatch elapsed;  // limits on the injectable clock, like the gate's
  // Working copies, since a redirect may change all three. The request handed back in the response
  // stays as the caller gave it, with the first address.
  QUrl url = request.url;
  QByteArray method = request.method;
  QByteArray requestBody = request.body;
  QByteArray body;
  std::unique_ptr<detail::HttpConnection> connection;
  for (int hops = 0;; ++hops) {
    // A redirect answer may have had a body of its own, which must not end up in front of the next
    // one's.
    body.clear();
    // A diagnostics run's private authority counts only for its own origin, hop by hop.
    connection = std::make_unique<detail::HttpConnection>(url, method, request.headers, requestBody, proxy,
                                                          PrivateFixtureTrust::configurationFor(url, tls), &client,
                                                          gate);
    // The head, within the head limit counted from the first request (redirects included).
    while (true) {
      connection->pump(body);
      if (connection->response().headComplete()) break;
      const microseconds left = microseconds(headersTimeout) - elapsed.elapsed();
      if (left.count() < 1 || !co_await gate.wait(ceilMillis(left))) {
        // Time is up, but the head may have come in since the last pump, so it gets one more look
        // before the timeout is thrown.
        connection->pump(body);
        if (connection->response().headComplete()) break;
        throwTimeoutError(QStringLiteral("HTTP response headers timed out"), headersTimeout);
      }
    }
    const detail::HttpResponseParser& head = connection->response();
    const QByteArray location = headerValue(head.headers(), "Location");
    // A redirect status without a Location leads nowhere and is returned as an ordinary response.
    if (!request.followRedirects || !isRedirectStatus(head.status()) || location.isEmpty()) break;
    // hops counts the redirects already followed. With maxRedirects 1 the first redirect is
    // followed and the second throws; with 0 the first one throws.
    if (hops >= request.maxRedirects) throw HttpTransportException(QStringLiteral("HTTP redirect limit exceeded"), NetworkFailure::redirectLimit);
    // A relative Location is resolved against the address of the current hop, not that of the
    // first request.
    const QUrl next = url.resolved(QUrl::fromEncoded(location));
    // Never from a secure address to a plain one.
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
        next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
      throw HttpTransportException(QStringLiteral("HTTP redirect from a secure to an insecure address refused: ") +
                                       next.toString(),
                                   NetworkFailure::insecureRedirect);
    }
    // A 303, and a 301 or 302 answer to a POST, continue as a GET without a body.
    if ((head.status() == 303 && method != "HEAD") || ((head.status() == 301 || head.status() == 302) && method == "POST")) {
      // Other cases keep method and body: 307 and 308 for every method, 301 and 302 for anything
      // but a POST. A HEAD stays a HEAD even on a 303.
      method = "GET";
      requestBody.clear();
    }
    url = next;
  }

  const detail::HttpResponseParser& response = connection->response();
  const int status = response.status();
  // An announced length over the cap is refused before the body is awaited.
  if (response.contentLength() && *response.contentLength() > maxBytes) throw HttpResponseLimitException(maxBytes, status);
  // Body bytes can arrive together with the head and are already in the buffer, so they are
  // checked before the loop, which does not run for a complete response.
  if (body.size() > maxBytes) throw HttpResponseLimitException(maxBytes, status);
  // A body of announced length (within the cap) gets its room once, not grown piece by piece:
  // every growth of a body of tens of MiB copies it whole and touches fresh memory.
  if (response.contentLength() && !response.complete()) body.reserve(*response.contentLength());
  // The body's time counts from here, so a slow head takes nothing from it.
  elapsed.restart();
  const microseconds bodyLimit = bodyTimeout;
  while (!response.complete()) {
    const microseconds left = bodyLimit - elapsed.elapsed();
    if (left.count() < 1) throw HttpBodyTimeoutError(QStringLiteral("HTTP response body timed out"), bodyTimeout);
    // The wait ends at whichever limit comes first. With 10 s idle and 60 s body limits, 55 s in,
    // it lasts 5 s.
    const microseconds wait = std::min<microseconds>(idleTimeout, left);
    const bool woken = co_await gate.wait(ceilMillis(wait));
    const qint64 before = body.size();
    connection->pump(body);
    if (body.size() > maxBytes) throw HttpResponseLimitException(maxBytes, status);
    // Being woken counts as activity even without new bytes, and each pass starts a new idle wait.
    // The body limit checked at the top still bounds the whole.
    if (woken || body.size() > before || response.complete()) continue;
    const microseconds remaining = bodyLimit - elapsed.elapsed();
    // A wait shorter than the idle limit was cut by the body limit, so running out means the body
    // took too long, not that it stalled.
    if (remaining.count() < 1 || wait < idleTimeout) {
      throw HttpBodyTimeoutError(QStringLiteral("HTTP response body timed out"), bodyTimeout);
    }
    throw HttpBodyTimeoutError(QStringLiteral("HTTP response body stalled"), idleTimeout);
  }

  HttpResponse out;
  out.statusCode = response.status();
  out.reasonPhrase = QString::fromLatin1(response.reason());
  out.headers = response.headers();
  out.body = std::move(body);
  out.isRedirect = isRedirectStatus(out.statusCode);
  out.persistentConnection = headerValue(out.headers, "Connection").trimmed().compare("close", Qt::CaseInsensitive) != 0;
  out.request = std::move(request);
  co_return out;
}

QCoro::Task<HttpResponse> getHttpResponseWithLimit(QNetworkAccessManager& client, QUrl address,
                                                   milliseconds idleTimeout, milliseconds bodyTimeout,
                                                   milliseconds headersTimeout, qint64 maxBytes,
                                                   HttpHeaders headers) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(address);
  request.headers = std::move(headers);
  // Redirect handling follows the defaults of HttpRequest, as nothing here sets it.
  co_return co_await sendHttpRequestWithLimit(client, std::move(request), idleTimeout, bodyTimeout,
                                              headersTimeout, maxBytes);
}

QCoro::Task<HttpResponse> readHttpStreamedResponseWithLimit(QNetworkReply* response, milliseconds idleTimeout,
                                                            milliseconds bodyTimeout, qint64 maxBytes,
                                                            HttpRequest request) {
  requireLimits({idleTimeout, bodyTimeout}, maxBytes);
  // The reply can be deleted during any wait, so it is held weakly and tested again on each pass.
  QPointer<QNetworkReply> reply = response;
  if (!reply) throw HttpTransportException(QStringLiteral("HTTP response is gone"), NetworkFailure::clientClosed);

  platform::WaitGate gate;
  // Declared before the guard so that the signals are disconnected before the reply is aborted.
  std::optional<ReplySignals> replySignals;
  bool completed = false;
  auto cancel = qScopeGuard([&] {
    // Disconnected first because abort() emits signals that would otherwise open the gate.
    replySignals.reset();
    if (!completed && reply && reply->isRunning()) reply->abort();
  });

  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  if (announced.isValid() && announced.toLongLong() > maxBytes) throw HttpResponseLimitException(maxBytes);

  // Signals sent before this point are not lost: the loop reads the reply's state before its first
  // wait.
  replySignals.emplace(reply, gate);
  platform::Stopwatch elapsed;
  const microseconds bodyLimit = bodyTimeout;
  QByteArray body;
  qint64 total = 0;
  while (true) {
    if (!reply) throw HttpTransportException(QStringLiteral("HTTP response is gone"), NetworkFailure::clientClosed);
    const microseconds left = bodyLimit - elapsed.elapsed();
    if (left.count() < 1) throw HttpBodyTimeoutError(QStringLiteral("HTTP response body timed out"), bodyTimeout);
    // Bytes are taken before the finished check, since a finished reply may still hold unread
    // data. Going round again instead of waiting also puts a steady stream under the body limit.
    if (reply->bytesAvailable() > 0) {
      const QByteArray chunk = reply->readAll();
      total += chunk.size();
      // Checked before appending, so the collected body never exceeds the cap.
      if (total > maxBytes) throw HttpResponseLimitException(maxBytes);
      body.append(chunk);
      continue;
    }
    if (reply->isFinished()) {
      // An HTTP error status such as 404 or 500 passes here and is returned as a response.
      if (isTransportFailure(reply->error())) {
        throw HttpTransportException(QStringLiteral("HTTP response failed: ") + reply->errorString(),
                                     networkFailureOf(reply->error()));
      }
      break;
    }
    const microseconds wait = std::min<microseconds>(idleTimeout, left);
    if (!co_await gate.wait(ceilMillis(wait))) {
      // The wait ran out, yet data or the end may have come in meanwhile; the next pass handles
      // it.
      if (reply && (reply->bytesAvailable() > 0 || reply->isFinished())) continue;
      const microseconds remaining = bodyLimit - elapsed.elapsed();
      if (remaining.count() < 1 || wait < idleTimeout) {
        throw HttpBodyTimeoutError(QStringLiteral("HTTP response body timed out"), bodyTimeout);
      }
      throw HttpBodyTimeoutError(QStringLiteral("HTTP response body stalled"), idleTimeout);
    }
  }
  // A connection that ends before the announced length has delivered a cut body, not a response.
  // The head is read again: a followed redirect replaces it while the body is read. A HEAD
  // answer, 204 and 304 announce a length without carrying a body.
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The method comes from the request the caller passed, not from the reply, so a HEAD must be
  // given as such or its announced length would look like a cut body.
  const bool bodyless = request.method == "HEAD" || status == 204 || status == 304;
  // Qt may unpack a compressed body, and total would then count unpacked bytes that cannot be
  // compared with the announced length. For a plain body, 700 bytes of an announced 1000 are an
  // error.
  if (length.isValid() && !bodyless && (encoding.isEmpty() || encoding == "identity") &&
      total != length.toLongLong()) {
    throw HttpTransportException(
        QStringLiteral("HTTP response body ended after %1 of %2 bytes").arg(total).arg(length.toLongLong()),
        NetworkFailure::responseIncomplete);
  }
  completed = true;
  co_return buildResponse(reply, std::move(body), std::move(request));
}

}  // namespace core
