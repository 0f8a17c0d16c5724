/*
 * Starts the device's grasp capture runtime with a control command, polls its HTTP health until it
 * is ready, and then fetches single JPEG frames from it. The control and HTTP helpers receive
 * captureFailure as the maker of their errors, so the failures raised here carry
 * CaptureRuntimeException. The HTTP reads share the client in client_; once dispose() has dropped
 * it, the health and frame reads throw at once, while startRuntime() goes through the communicator
 * factory and does not use it. Replies are read leniently, with defaults in place of missing
 * members, so the checks on status and serial sit in the calling methods.
 */
#include "core/services/vision/capture_runtime_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/controller_endpoints.h"
#include "core/services/vision/camera_preview_service.h"
#include "core/services/vision/vision_runtime_http.h"
#include "platform/async/clock.h"
#include "platform/async/timer.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>
#include <QStringDecoder>

namespace core {

using platform::ordered_json;

namespace {

// Makes the error without throwing it, because the control and HTTP helpers take a function that
// yields an exception_ptr.
std::exception_ptr captureFailure(const QString& message) {
  return std::make_exception_ptr(CaptureRuntimeException(message));
}

const QString kReadFailed = QStringLiteral("读取抓取采集状态失败，请稍后重试");

}  // namespace

CaptureRuntimeStatus CaptureRuntimeStatus::fromHealthJson(const ordered_json& json) {
  CaptureRuntimeStatus status;
  status.status = memberTextOf(json, "status").value_or(QStringLiteral("unknown"));
  status.serial = memberTextOf(json, "serial").value_or(QString());
  status.version = memberTextOf(json, "version").value_or(QString());
  // For a value that is not an object, end() stands in for the search, and the next line tests
  // is_object() again before it touches the iterator. Only a JSON boolean counts: {"ok": "true"}
  // and {"ok": 1} both leave ok false.
  const auto ok = json.is_object() ? json.find("ok") : json.end();
  status.ok = json.is_object() && ok != json.end() && ok->is_boolean() && ok->get<bool>();
  return status;
}

// `ok` keeps its default false even when the start was accepted, so a caller of startRuntime() has
// to judge by `status`.
CaptureRuntimeStatus CaptureRuntimeStatus::fromControlJson(const ordered_json& json) {
  CaptureRuntimeStatus status;
  status.status = memberTextOf(json, "status").value_or(QStringLiteral("unknown"));
  status.serial = memberTextOf(json, "serial").value_or(QString());
  status.version = memberTextOf(json, "version").value_or(QString());
  status.reason = memberTextOf(json, "reason");
  return status;
}

// The service's own client is released through deleteLater(), so dropping the last reference
// inside one of its signals does not destroy it in the middle of that signal. The port is read
// once, here.
CaptureRuntimeService::CaptureRuntimeService(ControlCommunicatorFactory factory,
                                             std::shared_ptr<QNetworkAccessManager> client)
    : client_(client ? std::move(client)
                     : std::shared_ptr<QNetworkAccessManager>(createDirectNetworkAccessManager(),
                                                              [](QNetworkAccessManager* c) { c->deleteLater(); })),
      factory_(std::move(factory)),
      port_(controllerEndpoints().captureServicePort) {}

CaptureRuntimeService::~CaptureRuntimeService() { dispose(); }

void CaptureRuntimeService::dispose() {
  // A second call ends here; the destructor relies on that when the provider has already disposed
  // the service.
  if (!client_) return;
  // Comes before the reset, which gives up only this service's share and would not stop requests
  // on a client that someone else also holds.
  abortHttpRequests(*client_);
  client_.reset();
}

QString CaptureRuntimeService::_humanizeControlReason(const std::optional<QString>& reason) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"unknown_message_type", "当前设备暂不支持抓取采集 runtime"},
      {"runtime_not_deployed", "当前设备暂不支持抓取采集 runtime"},
      {"arm_group_not_running", "请先正常连接机械臂后再进入视觉抓取"},
      {"not_connected", "请先正常连接机械臂后再进入视觉抓取"},
      {"runtime_start_failed", "准备抓取采集失败，请稍后重试"},
      {"camera_disabled", "当前设备配置为未连接末端相机"},
      {"busy", "手眼标定正在使用相机，请先退出标定"},
      {"busy_by_calibration", "手眼标定正在使用相机，请先退出标定"},
      {"not_running", "抓取采集尚未开始"},
  };
  // The match is exact and case-sensitive. An absent reason and an unlisted code both end at the
  // general text below.
  if (reason) {
    for (const auto& [code, text] : kTable) {
      if (*reason == QLatin1String(code)) return QString::fromUtf8(text);
    }
  }
  return QStringLiteral("暂时无法开始抓取采集，请稍后重试");
}

// Tries "message", then "reason", then the fallback, and treats blank text as absent. {"message":
// " ", "reason": "not_running"} therefore gives "抓取采集尚未开始": a message is shown as sent, a reason
// only through the table.
QString CaptureRuntimeService::_extractMessage(const QByteArray& body) {
  const QString fallback = QStringLiteral("读取抓取采集画面失败，请稍后重试");
  // Stateless makes a body that ends inside a multi-byte character an error instead of an
  // unfinished piece awaiting more bytes.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(body);
  if (decoder.hasError()) return fallback;
  const QByteArray utf8 = text.toUtf8();
  const std::optional<ordered_json> object =
      platform::tryDecodeJsonObject(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!object) return fallback;
  const QString message = memberTextOf(*object, "message").value_or(QString()).trimmed();
  if (!message.isEmpty()) return message;
  const QString reason = memberTextOf(*object, "reason").value_or(QString()).trimmed();
  if (!reason.isEmpty()) return _humanizeControlReason(reason);
  return fallback;
}

QString CaptureRuntimeService::requireAddress(const QString& ip) {
  const QString trimmed = ip.trimmed();
  if (trimmed.isEmpty()) throw CaptureRuntimeException(QStringLiteral("设备地址不能为空"));
  return trimmed;
}

QCoro::Task<CaptureRuntimeStatus> CaptureRuntimeService::startRuntime(QString ip, QString serial) {
  const QString address = requireAddress(ip);
  ControlCommandTexts texts{QStringLiteral("capture_runtime_ack"), QStringLiteral("等待设备准备抓取采集超时"),
                            &CaptureRuntimeService::_humanizeControlReason, captureFailure};
  const ordered_json reply =
      co_await _sendControlCommand(factory_, address, serial,
                                   ordered_json{{"type", "start_capture_runtime"}, {"sn", serial.toStdString()}},
                                   std::move(texts));
  CaptureRuntimeStatus status = CaptureRuntimeStatus::fromControlJson(reply);
  // Any other status is returned, also the "unknown" of an acknowledgement without one, so a
  // normal return does not yet mean ready.
  if (status.status == QLatin1String("rejected")) throw CaptureRuntimeException(_humanizeControlReason(status.reason));
  co_return status;
}

QCoro::Task<CaptureRuntimeStatus> CaptureRuntimeService::fetchRuntimeHealth(QString ip, QString serial) {
  const QString address = requireAddress(ip);
  if (!client_) throw CaptureRuntimeException(kReadFailed);
  VisionObjectTexts texts{QStringLiteral("当前设备暂不支持抓取采集 runtime"), kReadFailed,
                          QStringLiteral("检查抓取采集状态超时"), QStringLiteral("抓取采集服务响应过大，已停止读取"),
                          captureFailure, /*passFormatErrors=*/false};
  const ordered_json body = co_await requestVisionObject(
      client_, visionRuntimeUrl(address, port_, QStringLiteral("/api/capture/runtime/health")), std::move(texts));
  CaptureRuntimeStatus status = CaptureRuntimeStatus::fromHealthJson(body);
  // A reply that names no serial is accepted; otherwise the comparison is exact.
  if (!status.serial.isEmpty() && status.serial != serial) {
    throw CaptureRuntimeException(QStringLiteral("当前设备信息已变化，请重新进入视觉抓取页面"));
  }
  co_return status;
}

// A CaptureRuntimeException counts as "not yet" and polling goes on, also for a serial mismatch.
// The deadline is tested before an attempt and does not cut one short. With instant replies there
// are 15 attempts, at 0, 0.8 and so on up to 11.2 s, since the pause after the last one ends at
// 12.0 s.
QCoro::Task<CaptureRuntimeStatus> CaptureRuntimeService::waitUntilRuntimeReady(QString ip, QString serial) {
  const qint64 deadline = platform::clock().monotonicMicros() +
                          std::chrono::duration_cast<std::chrono::microseconds>(kVisionReadyTimeout.get()).count();
  std::optional<CaptureRuntimeException> lastError;
  while (platform::clock().monotonicMicros() < deadline) {
    try {
      const CaptureRuntimeStatus status = co_await fetchRuntimeHealth(ip, serial);
      // Either sign is enough here, whereas the camera preview's wait asks for both.
      if (status.ok || status.status == QLatin1String("ready")) co_return status;
    } catch (const CaptureRuntimeException& error) {
      // Copied out because co_await is not allowed inside a handler, so the pause has to follow
      // it.
      lastError = error;
    }
    co_await platform::sleepFor(kVisionReadyPollInterval.get());
  }
  // The last failure wins over the time-out text, even when a later poll got a reply that was
  // merely not ready.
  if (lastError) throw *lastError;
  throw CaptureRuntimeException(QStringLiteral("等待抓取采集准备完成超时"));
}

QCoro::Task<std::optional<QByteArray>> CaptureRuntimeService::fetchPreviewFrameBytes(QString ip) {
  const QString address = requireAddress(ip);
  if (!client_) throw CaptureRuntimeException(QStringLiteral("读取抓取采集画面失败，请稍后重试"));
  VisionFrameTexts texts{QStringLiteral("获取抓取预览画面超时"), QStringLiteral("抓取预览画面数据过大，已停止读取"),
                         captureFailure, [](const HttpResponse& response) {
                           return captureFailure(_extractMessage(response.body));
                         }};
  co_return co_await requestVisionFrame(
      client_, visionRuntimeUrl(address, port_, QStringLiteral("/api/capture/preview/frame.jpg")), std::move(texts));
}

const platform::Provider<std::shared_ptr<CaptureRuntimeService>> captureRuntimeServiceProvider{
    [](platform::Ref& ref) {
      auto service = std::make_shared<CaptureRuntimeService>();
      // The callback holds its own reference, so the requests are aborted when the scope ends even
      // if a consumer still keeps the service.
      ref.onDispose([service] { service->dispose(); });
      return service;
    }};

}  // namespace core
