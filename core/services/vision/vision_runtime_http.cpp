/*
 * Fetches a JSON object or a binary frame over plain HTTP, with failures raised as exceptions that
 * the caller's texts supply. Path segments are encoded first, then joined into the path that the
 * address builder takes as it is. Both coroutines pass one time limit three times to the shared
 * bounded GET and then judge the status, and no state is kept between calls.
 */
#include "core/services/vision/vision_runtime_http.h"

#include "core/services/vision/vision_control_command.h"
#include "platform/async/errors.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>

namespace core {

using platform::ordered_json;

QUrl visionRuntimeUrl(const QString& host, quint16 port, const QString& encodedPath) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  url.setPort(port);
  // Tolerant: the percent-encoded segments stay as they are.
  url.setPath(encodedPath, QUrl::TolerantMode);
  return url;
}

// Qt keeps ASCII letters, digits and "-._~" and writes other UTF-8 bytes as %XX, so the Latin-1
// step loses nothing: "a/b" becomes "a%2Fb".
QString encodePathSegment(const QString& segment) { return QString::fromLatin1(QUrl::toPercentEncoding(segment)); }

std::optional<QString> memberTextOf(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return platform::textForm(*it);
}

// The arguments are taken by value so that the coroutine frame owns them across the co_await;
// references could dangle there.
QCoro::Task<ordered_json> requestVisionObject(std::shared_ptr<QNetworkAccessManager> client, QUrl url,
                                              VisionObjectTexts texts) {
  const auto limit = kVisionHttpTimeout.get();
  try {
    HttpResponse response = co_await getHttpResponseWithLimit(*client, url, limit, limit, limit, kVisionJsonByteLimit,
                                                               {{"Accept", "application/json"}});
    // 404 has to be tested before the general range, which would claim it too. These throws happen
    // inside the try: a VisionRuntimeException leaves through the first handler, while an
    // unrelated type would end in the catch-all and come out with the readFailed text.
    if (response.statusCode == 404) std::rethrow_exception(texts.failure(texts.unsupported));
    if (response.statusCode > 399) std::rethrow_exception(texts.failure(texts.readFailed));
    ordered_json body = platform::decodeJson(response.body);
    if (!body.is_object()) std::rethrow_exception(texts.failure(texts.readFailed));
    co_return body;
  } catch (const VisionRuntimeException&) {
    throw;
  } catch (const platform::TimeoutError&) {
    std::rethrow_exception(texts.failure(texts.timeout));
  } catch (const HttpResponseLimitException&) {
    std::rethrow_exception(texts.failure(texts.tooLarge));
  } catch (const platform::FormatException&) {
    if (texts.passFormatErrors) throw;
    std::rethrow_exception(texts.failure(texts.readFailed));
  } catch (...) {
    std::rethrow_exception(texts.failure(texts.readFailed));
  }
}

QCoro::Task<std::optional<QByteArray>> requestVisionFrame(std::shared_ptr<QNetworkAccessManager> client, QUrl url,
                                                          VisionFrameTexts texts) {
  const auto limit = kVisionHttpTimeout.get();
  // Declared outside the try so that the status is judged after the handlers, which then see
  // failures of the request alone.
  HttpResponse response;
  try {
    response = co_await getHttpResponseWithLimit(*client, url, limit, limit, limit, kVisionFrameByteLimit,
                                                 {{"Cache-Control", "no-cache"}});
  } catch (const platform::TimeoutError&) {
    std::rethrow_exception(texts.failure(texts.timeout));
  } catch (const HttpResponseLimitException&) {
    std::rethrow_exception(texts.failure(texts.tooLarge));
  }
  // Only 200 yields a body; a 204, for instance, goes to statusFailure.
  if (response.statusCode == 200) co_return std::optional<QByteArray>(std::move(response.body));
  if (response.statusCode == 404) co_return std::nullopt;
  std::rethrow_exception(texts.statusFailure(response));
}

}  // namespace core
