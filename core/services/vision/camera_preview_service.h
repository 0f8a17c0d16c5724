#pragma once

// The client of the arm controller's end-camera preview runtime: started and stopped by
// control commands on the controller's port 8888, read over plain HTTP on its port 8892
// (health and the latest JPEG frame), always directly, never through a proxy.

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

// Time a readiness wait keeps polling, and the pause between its polls.
inline constexpr platform::NamedDuration kVisionReadyTimeout{"vision.ready", std::chrono::milliseconds(12000)};
inline constexpr platform::NamedDuration kVisionReadyPollInterval{"vision.ready_poll", std::chrono::milliseconds(800)};

struct CameraPreviewRuntimeStatus {
  QString status;  // never empty
  bool ok = false;
  std::optional<QString> reason;
  std::optional<QString> cameraId;
  std::optional<QString> version;

  // A health reply: "status" a non-empty text ("健康检查缺少 preview status"), "ok" a boolean
  // ("健康检查缺少 ok"); format errors otherwise.
  static CameraPreviewRuntimeStatus fromHealthJson(const platform::ordered_json& json);
  // A control acknowledgement: "status" as above ("控制消息缺少 preview status"); `ok` unless
  // the status is "rejected" or "error".
  static CameraPreviewRuntimeStatus fromControlJson(const platform::ordered_json& json);
  bool operator==(const CameraPreviewRuntimeStatus&) const = default;
};

class CameraPreviewException : public VisionRuntimeException {
 public:
  using VisionRuntimeException::VisionRuntimeException;
};

class CameraPreviewService {
 public:
  explicit CameraPreviewService(ControlCommunicatorFactory factory = _defaultControlCommunicatorFactory);
  ~CameraPreviewService();
  CameraPreviewService(const CameraPreviewService&) = delete;
  CameraPreviewService& operator=(const CameraPreviewService&) = delete;

  // "start_camera_preview": fails with the reason's text when "rejected"; any other status
  // (also "error") is returned.
  QCoro::Task<CameraPreviewRuntimeStatus> startPreview(QString cameraId, QString ip, QString serial);
  // "stop_camera_preview"; the status is never checked.
  QCoro::Task<CameraPreviewRuntimeStatus> stopPreview(QString cameraId, QString ip, QString serial);
  // The health of the camera's runtime; another camera named in the reply fails.
  QCoro::Task<CameraPreviewRuntimeStatus> fetchPreviewHealth(QString cameraId, QString ip);
  // Polls the health every 800 ms for at most 12 s until `ok` and "ready".
  QCoro::Task<CameraPreviewRuntimeStatus> waitUntilPreviewReady(QString cameraId, QString ip);
  // The latest JPEG frame; none while the runtime has none (404).
  QCoro::Task<std::optional<QByteArray>> fetchPreviewFrameBytes(QString cameraId, QString ip);
  // Closes the HTTP client (running requests end with a transport failure).
  void dispose();

  // The reason table of the preview runtime.
  static QString _humanizeControlReason(const std::optional<QString>& reason);
  // The text of a failed frame request's body.
  static QString _extractMessage(const QByteArray& body);

 private:
  QCoro::Task<platform::ordered_json> sendCommand(platform::ordered_json command, QString ackType, QString timeoutMessage,
                                                  QString ip, QString serial);
  QString framePath(const QString& cameraId, const char* leaf) const;

  std::shared_ptr<QNetworkAccessManager> client_;
  ControlCommunicatorFactory factory_;
  quint16 port_;
};

// One service for the scope; disposed with it.
extern const platform::Provider<std::shared_ptr<CameraPreviewService>> cameraPreviewServiceProvider;

}  // namespace core
