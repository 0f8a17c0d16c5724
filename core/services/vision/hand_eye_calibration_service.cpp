/*
 * Carries a calibration visit's requests to one arm's controller: JSON over HTTP, start and stop
 * commands over the control link, a WebSocket for events, and actuator functions from the options
 * for zero gravity. A reply is turned into text by its character set, then into a JSON object,
 * then into a record by that record's reader. Failures mostly leave as HandEyeCalibrationException
 * with a text the page can show. Zero gravity is tracked by the operation id its start returned;
 * the way back cancels that id first, then asks for hold, then releases the arm. After dispose,
 * HTTP requests and new zero gravity entries are refused.
 */
#include "core/services/vision/hand_eye_calibration_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_requests.h"
#include "core/services/vision/camera_preview_service.h"
#include "core/services/vision/vision_runtime_http.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/errors.h"
#include "platform/async/shared_result.h"
#include "platform/async/timer.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>
#include <QStringDecoder>
#include <QWebSocket>

namespace core {

using platform::ordered_json;

namespace {

// The text for a 404 on a list, the health check or a post. The optional reads take a 404 as
// "there is none" instead and never show it.
const QString kUnsupportedOrNotReady = QStringLiteral("当前设备暂不支持手眼标定，或标定功能尚未准备好");
const QString kCalibrationReadFailed = QStringLiteral("读取标定信息失败，请稍后重试");
const QString kReadTimeout = QStringLiteral("读取标定信息超时");
const QString kTooLarge = QStringLiteral("标定服务响应过大，已停止读取");
const QString kOperationFailed = QStringLiteral("操作失败，请稍后重试");

// Handed to the shared frame and control-command helpers as their failure factory, so that what
// they raise has the same exception type as this service's own throws.
std::exception_ptr calibrationFailure(const QString& message) {
  return std::make_exception_ptr(HandEyeCalibrationException(message));
}

// Reads every item of a list with the record's reader; one unreadable item fails the call.
template <typename Record>
std::vector<Record> readAll(const std::vector<ordered_json>& items) {
  std::vector<Record> out;
  out.reserve(items.size());
  for (const ordered_json& item : items) out.push_back(Record::fromJson(item));
  return out;
}

// The client and the address come by value, so the coroutine's frame holds its own share of the
// client. It stays alive across the wait even when _dispose resets httpClient_ meanwhile.
QCoro::Task<HttpResponse> getJson(std::shared_ptr<QNetworkAccessManager> client, QUrl url) {
  const auto limit = kVisionHttpTimeout.get();
  co_return co_await getHttpResponseWithLimit(*client, std::move(url), limit, limit, limit, kCalibrationJsonByteLimit,
                                              {{"Accept", "application/json"}});
}

// The decoded JSON object of a body, none when it is not JSON or not an object.
std::optional<ordered_json> decodeMaybeObject(const QString& text) {
  try {
    ordered_json value = platform::decodeJson(text);
    // Valid JSON of another kind, such as a list or a number, falls through to none, just like
    // text that does not parse.
    if (value.is_object()) return value;
  } catch (const platform::FormatException&) {
  }
  return std::nullopt;
}

}  // namespace

// The client is deleted through the event loop, so its last share may be dropped from inside one
// of its own callbacks. The port is read once here; this object keeps it for its whole life.
HandEyeCalibrationService::HandEyeCalibrationService(Options options)
    : httpClient_(createDirectNetworkAccessManager(), [](QNetworkAccessManager* client) { client->deleteLater(); }),
      options_(std::move(options)),
      runtimePort_(controllerEndpoints().calibrationRuntimePort) {}

// An operation id still set here means that no stop succeeded: either dispose was never run or its
// cancel failed. The cancel is then sent once more, without waiting for its outcome.
HandEyeCalibrationService::~HandEyeCalibrationService() {
  if (httpClient_) abortHttpRequests(*httpClient_);
  // The owner let go without dispose: the arm must not stay in gravity compensation.
  // What fails of it (the arm's session gone meanwhile) has no one left to hear it.
  if (zeroGravityOperationId_ && options_.actuatorCancel) {
    // The cancel function and the id are parameters, not captures: the lambda object is gone after
    // this statement, while parameters live in the coroutine's frame. For the same reason the body
    // must not use this.
    platform::detach(
        [](ActuatorCancel cancel, ordered_json id) -> QCoro::Task<void> {
          try {
            co_await cancel(std::move(id));
          } catch (...) {
          }
        }(options_.actuatorCancel, *zeroGravityOperationId_),
        QStringLiteral("hand-eye calibration: zero gravity stop on destruction"));
  }
}

// ---- Texts ------------------------------------------------------------------------------------

QString HandEyeCalibrationService::_humanizeControlReason(const std::optional<QString>& reason) {
  // A refusal without a reason reads as a device that does not support calibration, the same text
  // as "unknown_message_type".
  if (!reason || reason->isEmpty()) return QStringLiteral("当前设备暂不支持手眼标定");
  static const std::pair<const char*, const char*> kTable[] = {
      {"unknown_message_type", "当前设备暂不支持手眼标定"},
      {"arm_group_not_running", "请先正常连接机械臂后再进入手眼标定"},
      {"not_connected", "请先正常连接机械臂后再进入手眼标定"},
      {"runtime_start_failed", "准备标定失败，请稍后重试"},
      {"runtime_not_deployed", "当前设备暂不支持手眼标定"},
      {"camera_disabled", "当前设备配置为未连接末端相机"},
      {"not_running", "标定尚未开始"},
      {"busy", "设备当前忙碌，无法启动手眼标定"},
  };
  for (const auto& [code, text] : kTable) {
    if (*reason == QLatin1String(code)) return QString::fromUtf8(text);
  }
  // A code outside the table gets a general text, so the raw code is not shown to the operator.
  return QStringLiteral("暂时无法开始标定，请稍后重试");
}

namespace {

// The runtime's reason codes that have words of their own, in replies and in events.
std::optional<QString> knownReasonText(const QString& reason) {
  // An unknown code gives none rather than a default text, because the callers differ in what they
  // fall back to: replies use kOperationFailed, events first try "camera_lost" and then a text of
  // their own.
  static const std::pair<const char*, const char*> kTable[] = {
      {"runtime_unavailable", "当前设备暂不支持手眼标定，或标定功能尚未准备好"},
      {"session_not_started", "请先开始标定"},
      {"result_not_ready", "当前还没有可用的标定结果"},
      {"no_camera", "当前没有可用相机"},
  };
  for (const auto& [code, text] : kTable) {
    if (reason == QLatin1String(code)) return QString::fromUtf8(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<QString> HandEyeCalibrationService::_humanizeApiReason(const std::optional<QString>& reason) {
  // None means that the reply gave no reason, which lets the caller look elsewhere. An unknown
  // reason is not none: it becomes kOperationFailed.
  if (!reason || reason->isEmpty()) return std::nullopt;
  return knownReasonText(*reason).value_or(kOperationFailed);
}

// Unlike _humanizeApiReason this always yields a text, since an error event has to show something
// even when its reason is empty or unknown.
QString HandEyeCalibrationService::_humanizeEventReason(const QString& reason) {
  if (std::optional<QString> text = knownReasonText(reason)) return *text;
  if (reason == QLatin1String("camera_lost")) return QStringLiteral("末端相机连接中断");
  return QStringLiteral("标定服务报告错误");
}

// Picks the character set in this order: the one named in Content-Type, UTF-8 for a JSON type,
// Latin-1 for the rest. So "application/problem+json" reads as UTF-8, "text/plain" as Latin-1, and
// "text/plain; charset=utf-8" as UTF-8. Bytes that do not fit the chosen set raise FormatException
// instead of passing on replacement characters.
QString HandEyeCalibrationService::_responseText(const HttpResponse& response) {
  const QByteArray contentType = response.header("Content-Type");
  const QList<QByteArray> parts = contentType.split(';');
  const QByteArray mime = parts.value(0).trimmed().toLower();
  std::optional<QByteArray> charset;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts[i].trimmed();
    const qsizetype equals = parameter.indexOf('=');
    // Parameters without "=" and those with another name are skipped. The name is compared in
    // lower case, so "Charset=utf-8" counts too.
    if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") continue;
    QByteArray name = parameter.mid(equals + 1).trimmed();
    // The size check keeps a lone quote character, which both starts and ends with a quote, from
    // being taken for a quoted name.
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
    // An empty name counts as no character set, so the type decides. The first charset parameter
    // ends the search, even an empty one.
    if (!name.isEmpty()) charset = name;
    break;
  }
  const bool json = mime == "application/json" || mime.endsWith("+json");
  if (!charset && !json) return QString::fromLatin1(response.body);
  // Stateless makes a sequence cut off at the end of the body an error; otherwise the decoder
  // would hold it back for a next piece that never comes.
  QStringDecoder decoder(charset ? charset->constData() : "UTF-8", QStringDecoder::Flag::Stateless);
  // A character set this system does not know reads as Latin-1, like a reply that names none.
  if (!decoder.isValid()) return QString::fromLatin1(response.body);
  // decode() returns a proxy, and the conversion to QString does the actual work. hasError()
  // therefore has to be asked after this line, on a finished text.
  const QString text = decoder.decode(response.body);
  if (decoder.hasError()) {
    throw platform::FormatException(QStringLiteral("Invalid ") + QString::fromLatin1(charset.value_or("UTF-8")) +
                                    QStringLiteral(" in the reply"));
  }
  return text;
}

// Finds the text for a failed picture request: a non-empty "reason" wins, then the runtime's own
// "message", then a fixed text. With an unknown reason the message is not looked at: the result is
// kOperationFailed.
QString HandEyeCalibrationService::_extractMessage(const HttpResponse& response) {
  std::optional<ordered_json> object;
  // decodeMaybeObject catches only its own parsing errors. _responseText runs before it as its
  // argument, so a body in a broken character set has to be caught here.
  try {
    object = decodeMaybeObject(_responseText(response));
  } catch (const platform::FormatException&) {
  }
  if (object) {
    if (std::optional<QString> text = _humanizeApiReason(memberTextOf(*object, "reason"))) return *text;
    const std::optional<QString> message = memberTextOf(*object, "message");
    if (message && !message->isEmpty()) return *message;
  }
  return QStringLiteral("获取实时画面失败，请稍后重试");
}

// Takes the first of the given key, "items" and "data" that is present and not null, and copies
// its items out. For the key "cameras", a null "cameras" beside a filled "items" uses "items"; a
// "cameras" that is an object is still chosen and then fails as no list.
std::vector<ordered_json> HandEyeCalibrationService::_extractList(const ordered_json& object, const char* key) {
  const ordered_json* list = nullptr;
  for (const char* candidate : {key, "items", "data"}) {
    const auto it = object.find(candidate);
    if (it != object.end() && !it->is_null()) {
      list = &*it;
      break;
    }
  }
  if (list == nullptr || !list->is_array()) throw HandEyeCalibrationException(QStringLiteral("手眼标定列表响应格式错误"));
  std::vector<ordered_json> items;
  items.reserve(list->size());
  for (const ordered_json& item : *list) {
    // One item that is no object fails the whole list; nothing is left out silently. The record
    // readers can thus rely on getting objects.
    if (!item.is_object()) throw HandEyeCalibrationException(QStringLiteral("手眼标定列表项格式错误"));
    items.push_back(item);
  }
  return items;
}

// Accepts a record both wrapped and bare: {"session": {...}} gives the inner object, while a reply
// without an object under the key is passed on whole for the record's reader to judge.
ordered_json HandEyeCalibrationService::_unwrapObject(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_object()) return *it;
  return object;
}

// ---- HTTP -------------------------------------------------------------------------------------

QUrl HandEyeCalibrationService::_runtimeHttpUri(const QString& ip, const QString& path) const {
  return visionRuntimeUrl(ip, runtimePort_, path);
}

// For reads that must have an answer. The caller supplies the texts for 404 and for a timeout;
// other statuses from 400 up give kCalibrationReadFailed, and anything below 400 must carry a JSON
// object.
QCoro::Task<ordered_json> HandEyeCalibrationService::_requestObject(QUrl url, QString notFoundMessage,
                                                                    QString timeoutMessage) {
  std::shared_ptr<QNetworkAccessManager> client = httpClient_;
  if (!client) throw HandEyeCalibrationException(kCalibrationReadFailed);
  try {
    const HttpResponse response = co_await getJson(client, std::move(url));
    if (response.statusCode == 404) throw HandEyeCalibrationException(notFoundMessage);
    if (response.statusCode >= 400) throw HandEyeCalibrationException(kCalibrationReadFailed);
    ordered_json body = platform::decodeJson(_responseText(response));
    if (!body.is_object()) throw HandEyeCalibrationException(kCalibrationReadFailed);
    co_return body;
  } catch (const HandEyeCalibrationException&) {
    // The texts chosen above go out as they are. Without this clause the last one would replace
    // them all with kCalibrationReadFailed.
    throw;
  } catch (const platform::FormatException&) {
    // A body that cannot be decoded keeps its own exception type here. It therefore also ends
    // waitUntilRuntimeReady at once, which goes on only after a HandEyeCalibrationException.
    throw;
  } catch (const platform::TimeoutError&) {
    throw HandEyeCalibrationException(timeoutMessage);
  } catch (const HttpResponseLimitException&) {
    throw HandEyeCalibrationException(kTooLarge);
  } catch (...) {
    throw HandEyeCalibrationException(kCalibrationReadFailed);
  }
}

// For things that may not exist yet, such as a session or a result: a 404 is the answer "none",
// not a failure. A body that cannot be decoded becomes kCalibrationReadFailed here, by the last
// clause, while _requestObject lets it out unchanged.
QCoro::Task<std::optional<ordered_json>> HandEyeCalibrationService::_requestOptionalObject(QUrl url) {
  std::shared_ptr<QNetworkAccessManager> client = httpClient_;
  if (!client) throw HandEyeCalibrationException(kCalibrationReadFailed);
  try {
    const HttpResponse response = co_await getJson(client, std::move(url));
    if (response.statusCode == 404) co_return std::nullopt;
    if (response.statusCode >= 400) throw HandEyeCalibrationException(kCalibrationReadFailed);
    ordered_json body = platform::decodeJson(_responseText(response));
    if (!body.is_object()) throw HandEyeCalibrationException(kCalibrationReadFailed);
    co_return std::optional<ordered_json>(std::move(body));
  } catch (const HandEyeCalibrationException&) {
    throw;
  } catch (const platform::TimeoutError&) {
    throw HandEyeCalibrationException(kReadTimeout);
  } catch (const HttpResponseLimitException&) {
    throw HandEyeCalibrationException(kTooLarge);
  } catch (...) {
    throw HandEyeCalibrationException(kCalibrationReadFailed);
  }
}

QCoro::Task<std::vector<ordered_json>> HandEyeCalibrationService::_requestList(QUrl url, const char* key) {
  const ordered_json reply = co_await _requestObject(std::move(url), kUnsupportedOrNotReady, kReadTimeout);
  co_return _extractList(reply, key);
}

QCoro::Task<std::optional<std::vector<ordered_json>>> HandEyeCalibrationService::_requestOptionalList(QUrl url) {
  const std::optional<ordered_json> reply = co_await _requestOptionalObject(std::move(url));
  if (!reply) co_return std::nullopt;
  // An existing reply must hold a proper list; only the 404 above stands for a missing one.
  co_return _extractList(*reply, "samples");
}

// Sends one JSON object and expects one back, even from calls whose reply nobody reads. Every
// failure inside the request leaves as HandEyeCalibrationException, bad JSON included, so callers
// only have to expect other types from the record readers.
QCoro::Task<ordered_json> HandEyeCalibrationService::_postObject(QUrl url, ordered_json body) {
  std::shared_ptr<QNetworkAccessManager> client = httpClient_;
  if (!client) throw HandEyeCalibrationException(kOperationFailed);
  try {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(body.dump());
    const auto limit = kVisionHttpTimeout.get();
    const HttpResponse response =
        co_await sendHttpRequestWithLimit(*client, std::move(request), limit, limit, limit, kCalibrationJsonByteLimit);
    if (response.statusCode == 404) throw HandEyeCalibrationException(kUnsupportedOrNotReady);
    if (response.statusCode < 400) {
      ordered_json reply = platform::decodeJson(_responseText(response));
      if (!reply.is_object()) throw HandEyeCalibrationException(kOperationFailed);
      co_return reply;
    }
    // An error body is read leniently: whether it is missing, no JSON or in a broken character
    // set, the failure still gets a text. Only "reason" counts here; a "message" in the body is
    // not used.
    std::optional<ordered_json> object;
    try {
      object = decodeMaybeObject(_responseText(response));
    } catch (const platform::FormatException&) {
    }
    const std::optional<QString> text = object ? _humanizeApiReason(memberTextOf(*object, "reason")) : std::nullopt;
    throw HandEyeCalibrationException(text.value_or(kOperationFailed));
  } catch (const HandEyeCalibrationException&) {
    throw;
  } catch (const platform::TimeoutError&) {
    throw HandEyeCalibrationException(QStringLiteral("操作超时，请稍后重试"));
  } catch (const HttpResponseLimitException&) {
    throw HandEyeCalibrationException(kTooLarge);
  } catch (...) {
    throw HandEyeCalibrationException(kOperationFailed);
  }
}

QCoro::Task<CalibrationRuntimeStatus> HandEyeCalibrationService::fetchRuntimeHealth(QString ip, QString serial) {
  const ordered_json reply = co_await _requestObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/runtime/health")),
                                                     kUnsupportedOrNotReady, QStringLiteral("检查设备状态超时"));
  CalibrationRuntimeStatus status = CalibrationRuntimeStatus::fromHealthJson(reply);
  // A serial in the reply that differs from the visit's means that another device answers at this
  // address. A reply without a serial is accepted unchecked.
  if (status.serial && *status.serial != serial) {
    throw HandEyeCalibrationException(QStringLiteral("当前设备信息已变化，请重新进入标定页面"));
  }
  co_return status;
}

// Polls the health check until the runtime reports ready, the time is up or the caller loses
// interest. The deadline is looked at only between polls, so a request begun just before it still
// runs to its end, and a ready answer from it counts.
QCoro::Task<CalibrationRuntimeStatus> HandEyeCalibrationService::waitUntilRuntimeReady(QString ip, QString serial,
                                                                                     std::function<bool()> wanted) {
  // Holds the service through the waits, since its owner may let go meanwhile. Locking the weak
  // pointer gives null for an object not owned by a shared pointer, where shared_from_this would
  // throw.
  const auto keep = weak_from_this().lock();
  // Measured on the monotonic clock, so a change of the system time neither shortens nor lengthens
  // the wait.
  const qint64 deadline = platform::clock().monotonicMicros() +
                          std::chrono::duration_cast<std::chrono::microseconds>(kVisionReadyTimeout.get()).count();
  std::optional<HandEyeCalibrationException> latest;
  while (platform::clock().monotonicMicros() < deadline) {
    // Asked before each poll, so a visit that has ended sends no further request after the current
    // one and its pause. Without a function the wait runs to the deadline.
    if (wanted && !wanted()) throw platform::CancelledError("the readiness wait is no longer wanted");
    try {
      const CalibrationRuntimeStatus status = co_await fetchRuntimeHealth(ip, serial);
      if (status.isReady()) co_return status;
    } catch (const HandEyeCalibrationException& error) {
      // A runtime that is still starting may refuse or fail requests, so a failure does not end
      // the wait. The latest one is kept because its text says more than the general timeout text.
      latest = error;
    }
    // The pause follows a failed poll as well as a "not ready" one; otherwise a connection refused
    // at once would turn the loop into a stream of requests.
    co_await platform::sleepFor(kVisionReadyPollInterval.get());
  }
  if (latest) throw *latest;
  throw HandEyeCalibrationException(QStringLiteral("等待标定准备完成超时"));
}

// The reply's content is dropped, but it must still be a JSON object below status 400; anything
// else makes the heartbeat fail.
QCoro::Task<void> HandEyeCalibrationService::sendRuntimeHeartbeat(QString ip) {
  co_await _postObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/runtime/heartbeat")), ordered_json::object());
}

QCoro::Task<std::vector<CalibrationCameraInfo>> HandEyeCalibrationService::fetchCameras(QString ip) {
  co_return readAll<CalibrationCameraInfo>(
      co_await _requestList(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/cameras")), "cameras"));
}

QCoro::Task<std::vector<CalibrationProfile>> HandEyeCalibrationService::fetchProfiles(QString ip) {
  co_return readAll<CalibrationProfile>(
      co_await _requestList(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/profiles")), "profiles"));
}

QCoro::Task<std::vector<CalibrationBoardPreset>> HandEyeCalibrationService::fetchBoards(QString ip) {
  co_return readAll<CalibrationBoardPreset>(
      co_await _requestList(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/boards")), "boards"));
}

QCoro::Task<std::optional<CalibrationSessionState>> HandEyeCalibrationService::fetchCurrentSession(QString ip) {
  const std::optional<ordered_json> reply =
      co_await _requestOptionalObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/session/current")));
  if (!reply) co_return std::nullopt;
  co_return CalibrationSessionState::fromJson(_unwrapObject(*reply, "session"));
}

QCoro::Task<std::vector<CalibrationSampleSummary>> HandEyeCalibrationService::fetchSamples(QString ip) {
  const std::optional<std::vector<ordered_json>> items =
      co_await _requestOptionalList(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/samples")));
  // No sample list on the runtime reads as an empty one, so the caller cannot tell the two apart.
  if (!items) co_return std::vector<CalibrationSampleSummary>{};
  co_return readAll<CalibrationSampleSummary>(*items);
}

QCoro::Task<std::optional<CalibrationResult>> HandEyeCalibrationService::fetchCurrentResult(QString ip) {
  const std::optional<ordered_json> reply =
      co_await _requestOptionalObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/result/current")));
  if (!reply) co_return std::nullopt;
  co_return CalibrationResult::fromJson(_unwrapObject(*reply, "result"));
}

// Starts a session with the three selected ids and returns the session as the runtime describes it
// in its reply, not one put together from the arguments.
QCoro::Task<CalibrationSessionState> HandEyeCalibrationService::startSession(QString ip, QString cameraId,
                                                                             QString profileId, QString boardId) {
  ordered_json body = ordered_json::object();
  body["cameraId"] = cameraId.toStdString();
  body["profileId"] = profileId.toStdString();
  body["boardId"] = boardId.toStdString();
  const ordered_json reply =
      co_await _postObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/session/start")), std::move(body));
  co_return CalibrationSessionState::fromJson(_unwrapObject(reply, "session"));
}

QCoro::Task<void> HandEyeCalibrationService::closeSession(QString ip) {
  co_await _postObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/session/close")), ordered_json::object());
}

// The result comes in the reply itself, so the solving has to fit in the HTTP time limit. A
// timeout ends only the wait here and does not show whether the runtime finished.
QCoro::Task<CalibrationResult> HandEyeCalibrationService::solve(QString ip) {
  const ordered_json reply =
      co_await _postObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/solve")), ordered_json::object());
  co_return CalibrationResult::fromJson(_unwrapObject(reply, "result"));
}

// As with solve, a timeout leaves open whether the result was applied; fetchCurrentResult asks the
// runtime for what it holds.
QCoro::Task<CalibrationResult> HandEyeCalibrationService::applyResult(QString ip) {
  const ordered_json reply =
      co_await _postObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/result/apply")), ordered_json::object());
  co_return CalibrationResult::fromJson(_unwrapObject(reply, "result"));
}

QCoro::Task<CalibrationResult> HandEyeCalibrationService::rollbackResult(QString ip) {
  const ordered_json reply =
      co_await _postObject(_runtimeHttpUri(ip, QStringLiteral("/api/calibration/result/rollback")), ordered_json::object());
  co_return CalibrationResult::fromJson(_unwrapObject(reply, "result"));
}

QCoro::Task<std::optional<QByteArray>> HandEyeCalibrationService::fetchPreviewFrameBytes(QString ip) {
  std::shared_ptr<QNetworkAccessManager> client = httpClient_;
  if (!client) throw HandEyeCalibrationException(QStringLiteral("获取实时画面失败，请稍后重试"));
  // The shared frame request is given this service's texts and failure type. A refused request
  // goes through _extractMessage, so a reply with the reason "no_camera" shows "当前没有可用相机" rather
  // than the general picture text.
  VisionFrameTexts texts{QStringLiteral("获取实时画面超时"), QStringLiteral("实时画面数据过大，已停止读取"),
                         calibrationFailure,
                         [](const HttpResponse& response) { return calibrationFailure(_extractMessage(response)); }};
  co_return co_await requestVisionFrame(client, _runtimeHttpUri(ip, QStringLiteral("/api/calibration/preview/frame.jpg")),
                                        std::move(texts));
}

// ---- Control link -----------------------------------------------------------------------------

QCoro::Task<ordered_json> HandEyeCalibrationService::_sendControlCommand(QString ackType, QString ip, ordered_json command,
                                                                         QString serial, QString timeoutMessage) {
  ControlCommandTexts texts{std::move(ackType), std::move(timeoutMessage),
                            &HandEyeCalibrationService::_humanizeControlReason, calibrationFailure};
  // The qualification is needed: without it the name would find this member function, not the
  // shared function of the namespace.
  co_return co_await core::_sendControlCommand(options_.controlCommunicatorFactory, std::move(ip), std::move(serial),
                                               std::move(command), std::move(texts));
}

// Returns once the controller has acknowledged the command, which does not yet mean that the
// runtime can serve requests; waitUntilRuntimeReady finds that out.
QCoro::Task<CalibrationRuntimeStatus> HandEyeCalibrationService::startRuntime(QString ip, QString serial) {
  const ordered_json reply = co_await _sendControlCommand(
      QStringLiteral("calibration_runtime_ack"), ip,
      ordered_json{{"type", "start_calibration_runtime"}, {"sn", serial.toStdString()}}, serial,
      QStringLiteral("等待设备准备标定超时"));
  CalibrationRuntimeStatus status = CalibrationRuntimeStatus::fromControlJson(reply);
  // A refusal arrives as an ordinary acknowledgement, so it is turned into a failure here. A
  // "rejected" with the reason "busy", for example, throws "设备当前忙碌，无法启动手眼标定".
  if (status.status == QLatin1String("rejected")) throw HandEyeCalibrationException(_humanizeControlReason(status.reason));
  co_return status;
}

// A refused stop is not thrown, unlike a refused start: the status goes back to the caller. Only a
// command that could not be carried through fails.
QCoro::Task<CalibrationRuntimeStatus> HandEyeCalibrationService::stopRuntime(QString ip, QString serial) {
  const ordered_json reply = co_await _sendControlCommand(
      QStringLiteral("calibration_runtime_stop_ack"), ip,
      ordered_json{{"type", "stop_calibration_runtime"}, {"sn", serial.toStdString()}}, serial,
      QStringLiteral("结束标定超时"));
  co_return CalibrationRuntimeStatus::fromControlJson(reply);
}

// ---- Event channel ----------------------------------------------------------------------------

std::shared_ptr<QWebSocket> HandEyeCalibrationService::connectEventChannel(const QString& ip) const {
  QUrl url;
  url.setScheme(QStringLiteral("ws"));
  url.setHost(ip);
  url.setPort(runtimePort_);
  url.setPath(QStringLiteral("/ws/calibration"));
  std::shared_ptr<QWebSocket> channel;
  // A connector from the options replaces the real socket and opens its channel itself. If it
  // returns null, null goes back to the caller.
  if (options_.eventChannelConnector) {
    channel = options_.eventChannelConnector(url);
  } else {
    channel = std::shared_ptr<QWebSocket>(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest),
                                          [](QWebSocket* socket) {
                                            // Abort drops the connection at once instead of
                                            // waiting for a closing handshake. The deletion is
                                            // left to the event loop, because the last share may
                                            // go away inside one of the socket's own signals.
                                            socket->abort();
                                            socket->deleteLater();
                                          });
    // Set before open, so the limits hold from the very first message.
    channel->setMaxAllowedIncomingMessageSize(kCalibrationEventMessageLimit);
    channel->setMaxAllowedIncomingFrameSize(kCalibrationEventMessageLimit);
    // Returns before the connection stands; success or failure arrives later through the socket's
    // signals, which the caller has to connect.
    channel->open(url);
  }
  // Refused at the socket: a larger message closes the channel instead of being gathered whole.
  if (channel) {
    channel->setMaxAllowedIncomingMessageSize(kCalibrationEventMessageLimit);
    channel->setMaxAllowedIncomingFrameSize(kCalibrationEventMessageLimit);
  }
  return channel;
}

CalibrationRuntimeEvent HandEyeCalibrationService::parseEventMessage(const QString& message) {
  return CalibrationRuntimeEvent::fromJson(decodeBoundedJsonObjectMessage(message));
}

// ---- Zero gravity -----------------------------------------------------------------------------

QCoro::Task<ArmCommandResult> HandEyeCalibrationService::_sendActuatorCommand(QString failureText, ordered_json command) {
  if (!options_.actuatorCommand) throw HandEyeCalibrationException(failureText);
  // The copy in this frame keeps the function and whatever it captured alive until its task has
  // finished, even if options_ goes away during the wait.
  const ActuatorCommand send = options_.actuatorCommand;
  try {
    co_return co_await send(std::move(command));
  } catch (...) {
    // The cause is replaced by the caller's text, which tells the operator which step failed.
    throw HandEyeCalibrationException(failureText);
  }
}

// Starts gravity compensation and keeps the operation id for the later cancel. While the command
// is under way, zeroGravityEntry_ lets a stop wait for its outcome instead of finding no id and
// wrongly taking the arm as already stopped.
QCoro::Task<void> HandEyeCalibrationService::enterZeroGravityMode() {
  const auto keep = weak_from_this().lock();
  if (isClosed_) throw HandEyeCalibrationException(QStringLiteral("标定控制器已关闭"));
  auto entry = std::make_shared<platform::SharedResult<void>>();
  zeroGravityEntry_ = entry;
  std::exception_ptr failure;
  try {
    const ArmCommandResult result = co_await _sendActuatorCommand(QStringLiteral("切换零重力模式失败，请确认设备连接正常"),
                                                                  ordered_json{{"type", "start_gravity_compensation"}});
    // Without an id a later stop would have nothing to cancel, so such a reply counts as a failed
    // entry.
    if (!result.operationId || !result.operationId->is_object()) {
      throw HandEyeCalibrationException(QStringLiteral("无法确认零重力操作编号"));
    }
    // Stored before the entry is completed below: a stop woken by the completion looks for this id
    // straight away.
    zeroGravityOperationId_ = *result.operationId;
  } catch (...) {
    // Kept instead of thrown on, because the entry has to be settled first; a stop waiting for it
    // would otherwise never go on.
    failure = std::current_exception();
  }
  // Only this call's own entry is removed. Another entry begun during the wait may have taken its
  // place, and a stop must still be able to wait for that one.
  if (zeroGravityEntry_ == entry) zeroGravityEntry_.reset();
  // A stop waiting for this entry goes on from here (and cancels what the entry started).
  if (failure) {
    entry->fail(failure);
    std::rethrow_exception(failure);
  }
  entry->complete();
  // Closed while the entry ran: nobody wants zero gravity any more. The stop that dispose began
  // is joined, so the cancel goes out once.
  if (isClosed_) co_await stopZeroGravityMode();
}

QCoro::Task<void> HandEyeCalibrationService::stopZeroGravityMode() {
  const auto keep = weak_from_this().lock();
  // One stop at a time: a caller during a stop joins it.
  co_await zeroGravityStop_.run([this, keep] { return _stopZeroGravityMode(); });
}

QCoro::Task<void> HandEyeCalibrationService::_stopZeroGravityMode() {
  // No id but a running entry means that the start has gone out and its answer is still due.
  // Cancelling has to wait for the id in that answer.
  if (!zeroGravityOperationId_ && zeroGravityEntry_) {
    const auto entry = zeroGravityEntry_;
    co_await entry->wait();
  }
  // Nothing to cancel is a success, so returning to hold also works when zero gravity was never
  // entered.
  if (!zeroGravityOperationId_) co_return;
  if (!options_.actuatorCancel) throw HandEyeCalibrationException(QStringLiteral("停止零重力操作未配置"));
  // Copied because the member may change during the wait; the comparison after the cancel needs
  // the id that was really cancelled.
  const ordered_json id = *zeroGravityOperationId_;
  const ActuatorCancel cancel = options_.actuatorCancel;
  try {
    co_await cancel(id);
  } catch (...) {
    // The id stays set, so a later stop or the destructor can try the cancel again. As the text
    // says, the hold command has not been sent at this point.
    throw HandEyeCalibrationException(QStringLiteral("停止零重力操作失败，普通保持模式未切换"));
  }
  // Forgets the id only if it is still the cancelled one. If an entry stored id B while the cancel
  // of id A was running, B stays and can be stopped in its turn.
  if (zeroGravityOperationId_ && platform::jsonEquals(*zeroGravityOperationId_, id)) zeroGravityOperationId_.reset();
}

QCoro::Task<void> HandEyeCalibrationService::returnToHold() {
  const auto keep = weak_from_this().lock();
  // The order matters: if the stop throws, "enable_hold" is not sent, so hold is never requested
  // over a zero gravity operation that may still be running.
  co_await stopZeroGravityMode();
  co_await _sendActuatorCommand(QStringLiteral("恢复普通保持模式失败，请手动切回普通模式"),
                                ordered_json{{"type", "enable_hold"}});
}

// The full way out for the end of a visit. If returnToHold fails, the release is skipped and the
// failure goes to the caller, so the arm is not given up before it has accepted the hold command.
QCoro::Task<void> HandEyeCalibrationService::enableHoldCurrent() {
  const auto keep = weak_from_this().lock();
  co_await returnToHold();
  if (options_.actuatorRelease) {
    const ActuatorRelease release = options_.actuatorRelease;
    co_await release();
  }
}

QCoro::Task<void> HandEyeCalibrationService::dispose() {
  const auto keep = weak_from_this().lock();
  // Callers during a running dispose join it, so the shutdown steps below do not run twice side by
  // side.
  co_await disposeFuture_.run([this, keep] { return _dispose(); });
}

QCoro::Task<void> HandEyeCalibrationService::_dispose() {
  // Set before the first wait: new entries are refused from here on, and an entry already under
  // way sees it after its answer and joins the stop.
  isClosed_ = true;
  std::exception_ptr failure;
  try {
    co_await stopZeroGravityMode();
  } catch (...) {
    // Held back so that the HTTP client is shut down even when the arm could not be stopped; the
    // failure is passed on at the end.
    failure = std::current_exception();
  }
  if (httpClient_) {
    abortHttpRequests(*httpClient_);
    // Requests under way hold their own share, so the client goes away only after they have ended.
    // Later requests find no client here and fail with their usual texts.
    httpClient_.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace core
