#include "core/communication/bounded_http.h"

#include "core/communication/io_errors.h"
#include "platform/async/clock.h"
#include "platform/async/wait_gate.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>

#include <cmath>

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

// Network-layer, proxy and protocol failures; the content and server error codes merely mirror
// an HTTP status and still carry a complete response.
bool isTransportFailure(QNetworkReply::NetworkError error) {
  const int code = static_cast<int>(error);
  return (code >= 1 && code <= 199) || (code >= 301 && code <= 399);
}

bool headArrived(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The head of the response that the reply will deliver. While redirects are followed, the head of
// a redirect with a target is only a step: the reply goes on to the next address.
bool finalHeadArrived(QNetworkReply* reply, bool followRedirects) {
  if (!headArrived(reply)) return false;
  if (!followRedirects || reply->isFinished()) return true;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  return !isRedirectStatus(status) || !reply->hasRawHeader("Location");
}

void requireLimits(std::initializer_list<milliseconds> timeouts, qint64 maxBytes) {
  bool valid = maxBytes >= 1;
  for (milliseconds t : timeouts) valid = valid && t.count() > 0;
  if (!valid) throw ArgumentError(QStringLiteral("HTTP response limits must be greater than zero"));
}

// Connects every signal that may end a wait to the gate; the connections go with the guard.
class ReplySignals {
 public:
  ReplySignals(QNetworkReply* reply, platform::WaitGate& gate) {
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
  response.persistentConnection =
      reply->rawHeader("Connection").trimmed().compare("close", Qt::CaseInsensitive) != 0;
  response.request = std::move(request);
  return response;
}

}  // namespace

HttpResponseLimitException::HttpResponseLimitException(qint64 limit)
    : std::runtime_error(
          (QStringLiteral("HTTP response exceeds the ") + QString::number(limit) + QStringLiteral(" byte limit"))
              .toStdString()),
      limit_(limit) {}

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

QNetworkAccessManager* createDirectNetworkAccessManager(QObject* parent) {
  auto* manager = new QNetworkAccessManager(parent);
  manager->setProxy(QNetworkProxy::NoProxy);
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return manager;
}

QCoro::Task<HttpResponse> sendHttpRequestWithLimit(QNetworkAccessManager& client, HttpRequest request,
                                                   milliseconds idleTimeout, milliseconds bodyTimeout,
                                                   milliseconds headersTimeout, qint64 maxBytes) {
  requireLimits({idleTimeout, bodyTimeout, headersTimeout}, maxBytes);

  QNetworkRequest wire(request.url);
  for (const auto& [key, value] : request.headers) wire.setRawHeader(key, value);
  if (request.followRedirects) {
    wire.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    wire.setMaximumRedirectsAllowed(request.maxRedirects);
  } else {
    wire.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  }
  if (!request.body.isEmpty() || request.method != "GET") {
    wire.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
  }

  // HEAD goes through its own operation: as a custom verb the reply would wait for the body
  // that the announced length describes.
  QPointer<QNetworkReply> reply = request.method == "HEAD"
                                      ? client.head(wire)
                                      : client.sendCustomRequest(wire, request.method, request.body);
  // However this call ends, a request still in flight is abandoned.
  auto abandon = qScopeGuard([reply] {
    if (!reply) return;
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();
  });

  {
    platform::WaitGate gate;
    ReplySignals replySignals(reply, gate);
    platform::Stopwatch elapsed;  // limits on the injectable clock, like the gate's
    const microseconds limit = headersTimeout;
    while (true) {
      if (!reply) throw HttpTransportException(QStringLiteral("HTTP request was abandoned"));
      if (finalHeadArrived(reply, request.followRedirects)) break;
      if (reply->isFinished()) {
        throw HttpTransportException(QStringLiteral("HTTP request failed: ") + reply->errorString());
      }
      const microseconds left = limit - elapsed.elapsed();
      if (left.count() < 1 || !co_await gate.wait(ceilMillis(left))) {
        if (reply && finalHeadArrived(reply, request.followRedirects)) break;
        throwTimeoutError(QStringLiteral("HTTP response headers timed out"), headersTimeout);
      }
    }
  }

  co_return co_await readHttpStreamedResponseWithLimit(reply, idleTimeout, bodyTimeout, maxBytes,
                                                       std::move(request));
}

QCoro::Task<HttpResponse> getHttpResponseWithLimit(QNetworkAccessManager& client, QUrl address,
                                                   milliseconds idleTimeout, milliseconds bodyTimeout,
                                                   milliseconds headersTimeout, qint64 maxBytes,
                                                   HttpHeaders headers) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(address);
  request.headers = std::move(headers);
  co_return co_await sendHttpRequestWithLimit(client, std::move(request), idleTimeout, bodyTimeout,
                                              headersTimeout, maxBytes);
}

QCoro::Task<HttpResponse> readHttpStreamedResponseWithLimit(QNetworkReply* response, milliseconds idleTimeout,
                                                            milliseconds bodyTimeout, qint64 maxBytes,
                                                            HttpRequest request) {
  requireLimits({idleTimeout, bodyTimeout}, maxBytes);
  QPointer<QNetworkReply> reply = response;
  if (!reply) throw HttpTransportException(QStringLiteral("HTTP response is gone"));

  platform::WaitGate gate;
  // Declared before the guard so that the signals are disconnected before the reply is aborted.
  std::optional<ReplySignals> replySignals;
  bool completed = false;
  auto cancel = qScopeGuard([&] {
    replySignals.reset();
    if (!completed && reply && reply->isRunning()) reply->abort();
  });

  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  if (announced.isValid() && announced.toLongLong() > maxBytes) throw HttpResponseLimitException(maxBytes);

  replySignals.emplace(reply, gate);
  platform::Stopwatch elapsed;
  const microseconds bodyLimit = bodyTimeout;
  QByteArray body;
  qint64 total = 0;
  while (true) {
    if (!reply) throw HttpTransportException(QStringLiteral("HTTP response is gone"));
    const microseconds left = bodyLimit - elapsed.elapsed();
    if (left.count() < 1) throwTimeoutError(QStringLiteral("HTTP response body timed out"), bodyTimeout);
    if (reply->bytesAvailable() > 0) {
      const QByteArray chunk = reply->readAll();
      total += chunk.size();
      if (total > maxBytes) throw HttpResponseLimitException(maxBytes);
      body.append(chunk);
      continue;
    }
    if (reply->isFinished()) {
      if (isTransportFailure(reply->error())) {
        throw HttpTransportException(QStringLiteral("HTTP response failed: ") + reply->errorString());
      }
      break;
    }
    const microseconds wait = std::min<microseconds>(idleTimeout, left);
    if (!co_await gate.wait(ceilMillis(wait))) {
      if (reply && (reply->bytesAvailable() > 0 || reply->isFinished())) continue;
      const microseconds remaining = bodyLimit - elapsed.elapsed();
      if (remaining.count() < 1 || wait < idleTimeout) {
        throwTimeoutError(QStringLiteral("HTTP response body timed out"), bodyTimeout);
      }
      throwTimeoutError(QStringLiteral("HTTP response body stalled"), idleTimeout);
    }
  }
  // A connection that ends before the announced length has delivered a cut body, not a response.
  // The head is read again: a followed redirect replaces it while the body is read. A HEAD
  // answer, 204 and 304 announce a length without carrying a body.
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool bodyless = request.method == "HEAD" || status == 204 || status == 304;
  if (length.isValid() && !bodyless && (encoding.isEmpty() || encoding == "identity") &&
      total != length.toLongLong()) {
    throw HttpTransportException(QStringLiteral("HTTP response body ended after %1 of %2 bytes")
                                     .arg(total)
                                     .arg(length.toLongLong()));
  }
  completed = true;
  co_return buildResponse(reply, std::move(body), std::move(request));
}

}  // namespace core
