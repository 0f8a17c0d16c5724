#pragma once

// The HTTP side of the vision runtime clients: a JSON object or a JPEG frame read from a
// runtime on the arm with the bounds every vision request has (8 s for the head, between body
// chunks and for the whole body; a byte cap), its failures put in the client's words.

#include "core/communication/bounded_http.h"
#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace core {

// Each of the three limits of a vision HTTP request.
inline constexpr platform::NamedDuration kVisionHttpTimeout{"vision.http", std::chrono::milliseconds(8000)};
inline constexpr qint64 kVisionJsonByteLimit = 1'048'576;
inline constexpr qint64 kVisionFrameByteLimit = 33'554'432;

// http://<host>:<port> followed by `path`, whose segments are given already encoded.
QUrl visionRuntimeUrl(const QString& host, quint16 port, const QString& encodedPath);
// `segment` percent-encoded as one path segment: "/", "?", "#" and "%" cannot leave it.
QString encodePathSegment(const QString& segment);

struct VisionObjectTexts {
  QString unsupported;  // status 404
  QString readFailed;   // another error status, a body that is no object, other failures
  QString timeout;
  QString tooLarge;
  std::function<std::exception_ptr(const QString& message)> failure;  // the client's exception
  bool passFormatErrors = false;  // a body that is no JSON passes its format error on
};

// A GET of `url` with "Accept: application/json" whose body must be a JSON object. The
// client's own exceptions (VisionRuntimeException) pass unchanged.
QCoro::Task<platform::ordered_json> requestVisionObject(std::shared_ptr<QNetworkAccessManager> client, QUrl url,
                                                        VisionObjectTexts texts);

struct VisionFrameTexts {
  QString timeout;
  QString tooLarge;
  std::function<std::exception_ptr(const QString& message)> failure;  // the client's exception
  // The client's exception for a status other than 200 and 404.
  std::function<std::exception_ptr(const HttpResponse& response)> statusFailure;
};

// A GET of `url` with "Cache-Control: no-cache": the body of a 200, none for a 404. Other
// failures of the request than a time-out or an overflow pass unchanged.
QCoro::Task<std::optional<QByteArray>> requestVisionFrame(std::shared_ptr<QNetworkAccessManager> client, QUrl url,
                                                          VisionFrameTexts texts);

// The text form of a member of a JSON object; none when absent or null.
std::optional<QString> memberTextOf(const platform::ordered_json& object, const char* key);

}  // namespace core
