#pragma once

// The client of the hand-eye calibration runtime on the arm controller. The runtime is started
// and stopped by control commands on a control link opened for each (port 8888); it is read and
// driven over plain HTTP on its own port (8891) under "/api/calibration/", and it reports live
// figures, samples, hints and errors on its event WebSocket "/ws/calibration" on the same port.
// The service keeps no runtime state: every operation takes the arm's address (and, where the
// runtime must confirm the arm, its serial).
//
// Zero gravity: the owner injects three callbacks that drive the arm (a command, a cancel of an
// operation, a release of the arm); the service keeps the operation id of the gravity
// compensation it started and stops it again on request, on enableHoldCurrent and on dispose.
// Stops are joined, a stop waits for an entry still under way, and an entry that ends after
// dispose began is stopped before it completes. Every failure reaches the caller as a
// HandEyeCalibrationException with an operator text, except where noted.
//
// Created with std::make_shared: a running operation keeps the service alive until it ends.

#include "core/models/hand_eye_calibration_models.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/vision/vision_control_command.h"
#include "platform/async/shared_attempt.h"
#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QWebSocket;

namespace core {

struct HttpResponse;

class HandEyeCalibrationException : public VisionRuntimeException {
 public:
  using VisionRuntimeException::VisionRuntimeException;
};

// Largest message the event channel takes; a longer one closes the channel.
inline constexpr qint64 kCalibrationEventMessageLimit = 1'048'576;
// Byte cap of a JSON reply of the runtime.
inline constexpr qint64 kCalibrationJsonByteLimit = 2'097'152;

// The arm's side of zero gravity, injected by the service's owner.
using HandEyeActuatorCommand = std::function<QCoro::Task<ArmCommandResult>(platform::ordered_json command)>;
using HandEyeActuatorCancel = std::function<QCoro::Task<void>(platform::ordered_json operationId)>;
using HandEyeActuatorRelease = std::function<QCoro::Task<void>()>;
// Opens a WebSocket to `url` and gives it (opening).
using CalibrationEventChannelConnector = std::function<std::shared_ptr<QWebSocket>(const QUrl& url)>;

struct HandEyeCalibrationOptions {
  ControlCommunicatorFactory controlCommunicatorFactory = _defaultControlCommunicatorFactory;
  HandEyeActuatorCommand actuatorCommand;  // each may be left empty
  HandEyeActuatorCancel actuatorCancel;
  HandEyeActuatorRelease actuatorRelease;
  CalibrationEventChannelConnector eventChannelConnector;  // empty: a plain QWebSocket, no subprotocol
};

class HandEyeCalibrationService : public std::enable_shared_from_this<HandEyeCalibrationService> {
 public:
  using ActuatorCommand = HandEyeActuatorCommand;
  using ActuatorCancel = HandEyeActuatorCancel;
  using ActuatorRelease = HandEyeActuatorRelease;
  using Options = HandEyeCalibrationOptions;

  explicit HandEyeCalibrationService(Options options = {});
  // Not disposed: a gravity compensation still known is cancelled (detached) on the way out.
  ~HandEyeCalibrationService();
  HandEyeCalibrationService(const HandEyeCalibrationService&) = delete;
  HandEyeCalibrationService& operator=(const HandEyeCalibrationService&) = delete;

  // ---- The runtime's life (control link) ----
  // "start_calibration_runtime"; a "rejected" acknowledgement fails with its reason's text.
  QCoro::Task<CalibrationRuntimeStatus> startRuntime(QString ip, QString serial);
  // "stop_calibration_runtime"; the acknowledgement is returned whatever its status.
  QCoro::Task<CalibrationRuntimeStatus> stopRuntime(QString ip, QString serial);

  // ---- HTTP ----
  // The runtime's health; a serial of another arm fails.
  QCoro::Task<CalibrationRuntimeStatus> fetchRuntimeHealth(QString ip, QString serial);
  // Polls the health every 800 ms for at most 12 s until it is ready. Failures of this client
  // are remembered (the latest is raised at the deadline); any other failure ends the wait.
  // `wanted`, when given, is asked before each poll: once it says no (the page that waits has
  // gone), the wait ends with platform::CancelledError instead of polling on to the deadline.
  QCoro::Task<CalibrationRuntimeStatus> waitUntilRuntimeReady(QString ip, QString serial,
                                                              std::function<bool()> wanted = {});
  QCoro::Task<void> sendRuntimeHeartbeat(QString ip);
  QCoro::Task<std::vector<CalibrationCameraInfo>> fetchCameras(QString ip);
  QCoro::Task<std::vector<CalibrationProfile>> fetchProfiles(QString ip);
  QCoro::Task<std::vector<CalibrationBoardPreset>> fetchBoards(QString ip);
  // None while no session is open (404).
  QCoro::Task<std::optional<CalibrationSessionState>> fetchCurrentSession(QString ip);
  // Empty while no session is open (404).
  QCoro::Task<std::vector<CalibrationSampleSummary>> fetchSamples(QString ip);
  // None while there is no result (404).
  QCoro::Task<std::optional<CalibrationResult>> fetchCurrentResult(QString ip);
  QCoro::Task<CalibrationSessionState> startSession(QString ip, QString cameraId, QString profileId, QString boardId);
  QCoro::Task<void> closeSession(QString ip);
  QCoro::Task<CalibrationResult> solve(QString ip);
  QCoro::Task<CalibrationResult> applyResult(QString ip);
  QCoro::Task<CalibrationResult> rollbackResult(QString ip);
  // The runtime's latest JPEG frame; none while it has none (404).
  QCoro::Task<std::optional<QByteArray>> fetchPreviewFrameBytes(QString ip);

  // ---- Event channel ----
  // The channel to "ws://ip:8891/ws/calibration", opening; its messages are the owner's to
  // read. It refuses (closes on) any message or frame above 1 MiB.
  std::shared_ptr<QWebSocket> connectEventChannel(const QString& ip) const;
  // One message of the channel; format errors pass unchanged.
  static CalibrationRuntimeEvent parseEventMessage(const QString& message);

  // ---- Zero gravity ----
  QCoro::Task<void> enterZeroGravityMode();
  QCoro::Task<void> stopZeroGravityMode();
  // Stops zero gravity (its failure ends here, before anything is sent) and sends "enable_hold";
  // the arm stays with its owner.
  QCoro::Task<void> returnToHold();
  // returnToHold, then releases the arm.
  QCoro::Task<void> enableHoldCurrent();
  // The arm's runtime restarted: the gravity compensation ended with it, and nothing of it is left
  // to cancel (the new runtime knows no such operation).
  void forgetZeroGravity() { zeroGravityOperationId_.reset(); }
  // Once: closes the service, stops zero gravity, closes the HTTP client (also when the stop
  // failed; the stop's failure is raised after). A second call joins the first.
  QCoro::Task<void> dispose();

  bool isClosed() const { return isClosed_; }
  const std::optional<platform::ordered_json>& zeroGravityOperationId() const { return zeroGravityOperationId_; }

  // ---- Texts ----
  static QString _humanizeControlReason(const std::optional<QString>& reason);
  static std::optional<QString> _humanizeApiReason(const std::optional<QString>& reason);
  // The operator's words for the reason code of an event ("session_error"): the replies' codes,
  // "camera_lost", and "标定服务报告错误" for any other code. Never the code itself.
  static QString _humanizeEventReason(const QString& reason);
  // The body as text by its content type: JSON without a character set as UTF-8, a named set as
  // named, anything else as Latin-1. Malformed bytes of a strict set are a format error.
  static QString _responseText(const HttpResponse& response);
  // The operator text of a failed frame request.
  static QString _extractMessage(const HttpResponse& response);
  // The list under `key`, else "items", else "data" ("手眼标定列表响应格式错误" /
  // "手眼标定列表项格式错误").
  static std::vector<platform::ordered_json> _extractList(const platform::ordered_json& object, const char* key);
  // The object under `key` when it is one, else `object` itself.
  static platform::ordered_json _unwrapObject(const platform::ordered_json& object, const char* key);

 private:
  QUrl _runtimeHttpUri(const QString& ip, const QString& path) const;
  QCoro::Task<platform::ordered_json> _requestObject(QUrl url, QString notFoundMessage, QString timeoutMessage);
  QCoro::Task<std::optional<platform::ordered_json>> _requestOptionalObject(QUrl url);
  QCoro::Task<std::vector<platform::ordered_json>> _requestList(QUrl url, const char* key);
  QCoro::Task<std::optional<std::vector<platform::ordered_json>>> _requestOptionalList(QUrl url);
  QCoro::Task<platform::ordered_json> _postObject(QUrl url, platform::ordered_json body);
  QCoro::Task<platform::ordered_json> _sendControlCommand(QString ackType, QString ip, platform::ordered_json command,
                                                          QString serial, QString timeoutMessage);
  QCoro::Task<ArmCommandResult> _sendActuatorCommand(QString failureText, platform::ordered_json command);
  QCoro::Task<void> _stopZeroGravityMode();
  QCoro::Task<void> _dispose();

  std::shared_ptr<QNetworkAccessManager> httpClient_;
  Options options_;
  quint16 runtimePort_;
  std::shared_ptr<platform::SharedResult<void>> zeroGravityEntry_;
  platform::SharedAttempt<void> zeroGravityStop_{platform::SharedAttempt<void>::Keep::UntilDone};
  std::optional<platform::ordered_json> zeroGravityOperationId_;
  platform::SharedAttempt<void> disposeFuture_{platform::SharedAttempt<void>::Keep::UntilCleared};
  bool isClosed_ = false;
};

}  // namespace core
