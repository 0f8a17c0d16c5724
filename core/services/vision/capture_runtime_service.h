#pragma once

// The client of the arm controller's grasp capture runtime: started by a control command on
// the controller's port 8888, read over plain HTTP on its port 8894 (health and the latest
// preview frame), directly, never through a proxy.

#include "core/services/vision/vision_control_command.h"
#include "platform/providers/provider.h"
#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace core {

struct CaptureRuntimeStatus {
  QString status = QStringLiteral("unknown");  // text form of "status"; "unknown" when absent or null
  QString serial;                              // text form of "serial"; empty when absent or null
  QString version;                             // text form of "version"; empty when absent or null
  std::optional<QString> reason;               // control replies only
  bool ok = false;                             // health replies only: "ok" is true

  // Neither reader ever fails.
  static CaptureRuntimeStatus fromHealthJson(const platform::ordered_json& json);
  static CaptureRuntimeStatus fromControlJson(const platform::ordered_json& json);
  bool operator==(const CaptureRuntimeStatus&) const = default;
};

class CaptureRuntimeException : public VisionRuntimeException {
 public:
  using VisionRuntimeException::VisionRuntimeException;
};

class CaptureRuntimeService {
 public:
  // `client`: the scope's HTTP client; none makes a direct client of its own.
  explicit CaptureRuntimeService(ControlCommunicatorFactory factory = _defaultControlCommunicatorFactory,
                                 std::shared_ptr<QNetworkAccessManager> client = nullptr);
  ~CaptureRuntimeService();
  CaptureRuntimeService(const CaptureRuntimeService&) = delete;
  CaptureRuntimeService& operator=(const CaptureRuntimeService&) = delete;

  // "start_capture_runtime" with the serial; fails with the reason's text when "rejected".
  QCoro::Task<CaptureRuntimeStatus> startRuntime(QString ip, QString serial);
  // The runtime's health; a reported serial of another arm fails.
  QCoro::Task<CaptureRuntimeStatus> fetchRuntimeHealth(QString ip, QString serial);
  // Polls the health every 800 ms for at most 12 s until `ok` or "ready".
  QCoro::Task<CaptureRuntimeStatus> waitUntilRuntimeReady(QString ip, QString serial);
  // The capture runtime's latest preview frame; none while it has none (404).
  QCoro::Task<std::optional<QByteArray>> fetchPreviewFrameBytes(QString ip);
  void dispose();

  // The reason table of the capture runtime.
  static QString _humanizeControlReason(const std::optional<QString>& reason);
  // The text of a failed frame request's body.
  static QString _extractMessage(const QByteArray& body);

 private:
  // The trimmed address; "设备地址不能为空" when blank.
  static QString requireAddress(const QString& ip);

  std::shared_ptr<QNetworkAccessManager> client_;
  ControlCommunicatorFactory factory_;
  quint16 port_;
};

extern const platform::Provider<std::shared_ptr<CaptureRuntimeService>> captureRuntimeServiceProvider;

}  // namespace core
