/*
 * Starts and stops a camera preview by control command and reads its health and JPEG frames over
 * HTTP from the controller's preview port. Control replies and health bodies become the same
 * status type, but each has its own rule for `ok`. The methods fit the sequence start, wait until
 * ready, fetch frames, though nothing here enforces it. The HTTP calls share one network client
 * and throw once it has been disposed; the control commands use the link factory and do not need
 * it.
 */
#include "core/services/vision/camera_preview_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/controller_endpoints.h"
#include "core/services/vision/vision_runtime_http.h"
#include "platform/async/clock.h"
#include "platform/async/timer.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>

namespace core {

using platform::ordered_json;

namespace {

// A non-empty text member, else none.
std::optional<QString> optionalString(const ordered_json& json, const char* key) {
  // A member of the wrong type counts as absent: a "reason" of 5 and a "reason" of "" both give
  // none, so an optional field cannot make a parse fail.
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  QString text = platform::fromJsonString(*it);
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// A body that is no object, a missing member, an empty text and a non-text value all end in the
// same FormatException.
QString requireString(const ordered_json& json, const char* key, const QString& message) {
  std::optional<QString> text = json.is_object() ? optionalString(json, key) : std::nullopt;
  if (!text) throw platform::FormatException(message);
  return *text;
}

// Returns the exception instead of throwing it, because the shared command and HTTP helpers take
// this function as a callback to build their failures in this service's type.
std::exception_ptr previewFailure(const QString& message) {
  return std::make_exception_ptr(CameraPreviewException(message));
}

const QString kUnsupported = QStringLiteral("当前设备暂不支持末端画面");

}  // namespace

CameraPreviewRuntimeStatus CameraPreviewRuntimeStatus::fromHealthJson(const ordered_json& json) {
  CameraPreviewRuntimeStatus status;
  // `status` is checked first, which also rejects a body that is no object before "ok" is looked
  // up. "ok" must be a real boolean: 1 or "true" is refused.
  status.status = requireString(json, "status", QStringLiteral("健康检查缺少 preview status"));
  const auto ok = json.find("ok");
  if (ok == json.end() || !ok->is_boolean()) throw platform::FormatException(QStringLiteral("健康检查缺少 ok"));
  status.ok = ok->get<bool>();
  status.reason = optionalString(json, "reason");
  status.cameraId = optionalString(json, "camera_id");
  status.version = optionalString(json, "version");
  return status;
}

CameraPreviewRuntimeStatus CameraPreviewRuntimeStatus::fromControlJson(const ordered_json& json) {
  CameraPreviewRuntimeStatus status;
  status.status = requireString(json, "status", QStringLiteral("控制消息缺少 preview status"));
  // Derived by exclusion, since "ok" is not read from a control reply: "rejected" and "error" give
  // false, and another status such as "starting" gives true. True therefore does not mean that
  // frames are ready.
  status.ok = status.status != QLatin1String("rejected") && status.status != QLatin1String("error");
  status.reason = optionalString(json, "reason");
  status.cameraId = optionalString(json, "camera_id");
  status.version = optionalString(json, "version");
  return status;
}

CameraPreviewService::CameraPreviewService(ControlCommunicatorFactory factory)
    : client_(createDirectNetworkAccessManager(), [](QNetworkAccessManager* client) { client->deleteLater(); }),
      factory_(std::move(factory)),
      port_(controllerEndpoints().previewServicePort) {}

CameraPreviewService::~CameraPreviewService() { dispose(); }

void CameraPreviewService::dispose() {
  // The empty client doubles as the disposed mark, so the destructor may follow an explicit
  // dispose without aborting twice. Requests are aborted before the reset, while the client is
  // still there to be passed.
  if (!client_) return;
  abortHttpRequests(*client_);
  client_.reset();
}

QString CameraPreviewService::_humanizeControlReason(const std::optional<QString>& reason) {
  // No reason at all reads as an unsupported device, whereas a code that the table lacks falls
  // through to the general "try again later" text at the end.
  if (!reason || reason->isEmpty()) return kUnsupported;
  static const std::pair<const char*, const char*> kTable[] = {
      {"unknown_message_type", "当前设备暂不支持末端画面"},
      {"arm_group_not_running", "请先正常连接机械臂后再查看末端画面"},
      {"not_connected", "请先正常连接机械臂后再查看末端画面"},
      {"preview_start_failed", "准备末端画面失败，请稍后重试"},
      {"preview_not_deployed", "当前设备暂不支持末端画面"},
      {"camera_disabled", "当前设备配置为未连接末端相机"},
      {"busy_by_calibration", "手眼标定正在占用末端相机，请先退出标定"},
      {"not_running", "末端画面尚未启动"},
      {"busy", "设备当前忙碌，无法启动末端画面"},
  };
  // Whole codes are compared, so "busy" does not catch "busy_by_calibration" and the order of the
  // rows does not matter.
  for (const auto& [code, text] : kTable) {
    if (*reason == QLatin1String(code)) return QString::fromUtf8(text);
  }
  return QStringLiteral("暂时无法启动末端画面，请稍后重试");
}

QString CameraPreviewService::_extractMessage(const QByteArray& body) {
  const QString fallback = QStringLiteral("获取末端画面失败，请稍后重试");
  const std::optional<ordered_json> object =
      platform::tryDecodeJsonObject(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!object) return fallback;
  const std::optional<QString> reason = memberTextOf(*object, "reason");
  const std::optional<QString> message = memberTextOf(*object, "message");
  // The reason outranks the message. With reason "preview_not_ready" the not-ready text is shown;
  // with another non-empty reason the fallback is shown even if a message came along; the device's
  // own message appears only when the reason is absent or empty.
  if (reason == QLatin1String("preview_not_ready")) return QStringLiteral("末端相机画面暂未就绪");
  if (reason && !reason->isEmpty()) return fallback;
  if (message && !message->isEmpty()) return *message;
  return fallback;
}

// The parameters are taken by value so that they live in the coroutine frame while the command
// waits, and are then moved on because nothing here reads them again.
QCoro::Task<ordered_json> CameraPreviewService::sendCommand(ordered_json command, QString ackType,
                                                            QString timeoutMessage, QString ip, QString serial) {
  ControlCommandTexts texts{std::move(ackType), std::move(timeoutMessage), &CameraPreviewService::_humanizeControlReason,
                            previewFailure};
  co_return co_await _sendControlCommand(factory_, std::move(ip), std::move(serial), std::move(command), std::move(texts));
}

QCoro::Task<CameraPreviewRuntimeStatus> CameraPreviewService::startPreview(QString cameraId, QString ip,
                                                                          QString serial) {
  const ordered_json reply =
      co_await sendCommand(ordered_json{{"type", "start_camera_preview"}, {"camera_id", cameraId.toStdString()}},
                           QStringLiteral("camera_preview_ack"), QStringLiteral("等待设备准备末端画面超时"), ip, serial);
  CameraPreviewRuntimeStatus status = CameraPreviewRuntimeStatus::fromControlJson(reply);
  // Only "rejected" is thrown. A status of "error" that gets this far is returned with `ok` false,
  // so callers still have to look at `ok`.
  if (status.status == QLatin1String("rejected")) throw CameraPreviewException(_humanizeControlReason(status.reason));
  co_return status;
}

QCoro::Task<CameraPreviewRuntimeStatus> CameraPreviewService::stopPreview(QString cameraId, QString ip, QString serial) {
  const ordered_json reply =
      co_await sendCommand(ordered_json{{"type", "stop_camera_preview"}, {"camera_id", cameraId.toStdString()}},
                           QStringLiteral("camera_preview_stop_ack"), QStringLiteral("停止末端画面超时"), ip, serial);
  // Unlike a start, a rejected stop is not thrown here but returned with `ok` false.
  co_return CameraPreviewRuntimeStatus::fromControlJson(reply);
}

QString CameraPreviewService::framePath(const QString& cameraId, const char* leaf) const {
  // The id is encoded by itself before joining, while the leaf goes in unchanged and must already
  // be a valid path segment.
  return QStringLiteral("/api/cameras/") + encodePathSegment(cameraId) + QLatin1Char('/') + QLatin1String(leaf);
}

QCoro::Task<CameraPreviewRuntimeStatus> CameraPreviewService::fetchPreviewHealth(QString cameraId, QString ip) {
  if (!client_) throw CameraPreviewException(QStringLiteral("读取末端画面信息失败，请稍后重试"));
  VisionObjectTexts texts{kUnsupported,
                          QStringLiteral("读取末端画面信息失败，请稍后重试"),
                          QStringLiteral("检查末端画面状态超时"),
                          QStringLiteral("末端画面服务响应过大，已停止读取"),
                          previewFailure,
                          /*passFormatErrors=*/true};
  const ordered_json body =
      co_await requestVisionObject(client_, visionRuntimeUrl(ip, port_, framePath(cameraId, "health")), std::move(texts));
  CameraPreviewRuntimeStatus status = CameraPreviewRuntimeStatus::fromHealthJson(body);
  // The check applies only when the health body names a camera: asked for "a" and answered "b" it
  // throws, but a body without "camera_id" passes.
  if (status.cameraId && *status.cameraId != cameraId) {
    throw CameraPreviewException(QStringLiteral("当前设备信息已变化，请重新进入末端画面"));
  }
  co_return status;
}

QCoro::Task<CameraPreviewRuntimeStatus> CameraPreviewService::waitUntilPreviewReady(QString cameraId, QString ip) {
  // The deadline is tested only before each attempt, so a request or pause begun just ahead of it
  // can end after it. The monotonic clock keeps a wall-clock change from stretching or cutting the
  // wait.
  const qint64 deadline = platform::clock().monotonicMicros() +
                          std::chrono::duration_cast<std::chrono::microseconds>(kVisionReadyTimeout.get()).count();
  std::optional<CameraPreviewException> lastError;
  while (platform::clock().monotonicMicros() < deadline) {
    try {
      const CameraPreviewRuntimeStatus status = co_await fetchPreviewHealth(cameraId, ip);
      // Both conditions must hold; a healthy service with another status is polled again.
      if (status.ok && status.status == QLatin1String("ready")) co_return status;
    } catch (const CameraPreviewException& error) {
      // Preview failures, a camera id mismatch included, are retried, and the latest one is kept
      // to explain a timeout. Other exception types, such as the FormatException for a health body
      // without "status", leave the loop at once.
      lastError = error;
    }
    // The pause also follows a failed attempt, so a connection refused immediately does not turn
    // the loop into a busy one.
    co_await platform::sleepFor(kVisionReadyPollInterval.get());
  }
  if (lastError) throw *lastError;
  throw CameraPreviewException(QStringLiteral("等待末端画面准备完成超时"));
}

QCoro::Task<std::optional<QByteArray>> CameraPreviewService::fetchPreviewFrameBytes(QString cameraId, QString ip) {
  if (!client_) throw CameraPreviewException(QStringLiteral("获取末端画面失败，请稍后重试"));
  VisionFrameTexts texts{QStringLiteral("获取末端画面超时"), QStringLiteral("末端画面数据过大，已停止读取"), previewFailure,
                         [](const HttpResponse& response) {
                           // A failed frame response gets its display text from its JSON body; a
                           // body that does not decode to an object gives the general fallback.
                           return previewFailure(_extractMessage(response.body));
                         }};
  co_return co_await requestVisionFrame(client_, visionRuntimeUrl(ip, port_, framePath(cameraId, "frame.jpg")),
                                        std::move(texts));
}

const platform::Provider<std::shared_ptr<CameraPreviewService>> cameraPreviewServiceProvider{
    [](platform::Ref& ref) {
      // The dispose callback holds its own reference, so the service exists until the provider
      // lets go; whoever still holds it afterwards gets exceptions from the HTTP calls.
      auto service = std::make_shared<CameraPreviewService>();
      ref.onDispose([service] { service->dispose(); });
      return service;
    }};

}  // namespace core
