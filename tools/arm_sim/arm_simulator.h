#pragma once

// Simulated arm controller: the control WebSocket (port 8888 by default) with discovery,
// selection, configuration and maintenance messages, and one bridge WebSocket per arm speaking
// protocol version 3 with state frames. Runs in real time or in stepped time driven by a test.

#include "core/services/maintenance/controller_write_guards.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWebSocket;

namespace vision_sim {
class VisionSimulator;
}

namespace arm_sim {

class SimArm;
class SimMdnsAdvertising;
struct ArmSpec;
struct SimMdnsOptions;
struct SimDiagnostic;

enum class HelloMode {
  Normal,
  WrongProtocol,        // "protocol_version" 2
  MissingConnectionId,  // no "connection_id"
  NotJson,              // a text that is not JSON
  Omit,                 // no hello at all
  WrongSerial,          // "serial" of another arm
  RuntimeIdNotText,     // "runtime_id" a number
  TtlNotInteger,        // "capabilities"."discrete_target_ttl_ns" a text
  NoEefName,            // no end-effector name advertised (no tool id for pose targets)
  NoTfLimitsContract,   // no "tf_limits_contract" among the capabilities (no motion limits on pose targets)
};

// One-off faults of the next state frames of an arm (each on the frame only; the arm's own
// sequence, epoch and identity go on as before).
enum class FrameFault {
  ForeignBridgeId,  // "bridge_connection_id" of another connection
  WrongSerial,      // "serial_number" of another arm
  RepeatedSeq,      // "state_seq" of the previous frame again
  LowerSeq,         // "state_seq" below the previous frame's
  OtherEpoch,       // another "state_epoch"
  ForeignRuntime,   // another "runtime_id"
};

// What happens to replies still pending (delayed) when an arm's runtime restarts.
enum class PendingOnRestart {
  Drop,    // never answered
  Refuse,  // answered at once by the new runtime, which refuses them ("runtime_mismatch")
};

struct SimOptions {
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 controlPort = 8888;        // 0 picks a free port
  quint16 bridgeBasePort = 8889;     // the first arm's bridge port; 0 puts every bridge on a free port
  quint16 secondBridgePort = 8895;   // the second arm's (0: a free port); 8890-8894 and 8898-8899 stay free
  int armCount = 2;                  // 1 or 2 ("left", then "right")
  double stateRateHz = 50.0;         // state frames per second and arm, up to 1000
  bool steppedTime = false;
  bool provisioned = true;   // false: the controller waits for single-arm setup
  bool requireModelUpload = false;  // single-arm setup asks for the arm's model file first
  bool startEnabled = true;  // joints come up enabled when a runtime starts
  // Units a second a gripper or custom end effector moves towards a position target (none: the
  // arm's own default). Tests that wait for a move to end make it quick.
  std::optional<double> gripperVelocity;
  // The lifetimes of discrete and stream targets and of time anchors, times this (1: the
  // controller's own). A test whose simulator answers on the test's own event loop, which a busy
  // machine holds up for seconds, gives them room.
  double timeContractScale = 1.0;
  std::string controllerId = "rdk-5a3c9e0f12b4d678";
  std::string swVersion = "3.4.0-sim";
  std::string hostDisplayName = "arm-sim";
  // "confirm" texts that the lasting writes demand (the application's defaults unless changed).
  std::string motorTuningConfirm = core::kSaveMotorTuningConfirmation;
  std::string initialPoseConfirm = core::kSaveInitialPoseConfirmation;
  std::string serialPrefix = "SIMARM";
  // What each arm's end camera ("camera_<arm id>") offers in the product profile. Without
  // "rgb_preview" the application has no camera id for the arm.
  std::vector<std::string> cameraCapabilities = {"rgb_preview"};
  // Incoming frames: larger messages close the socket (1009) before they are read; deeper JSON
  // nesting is refused with an "invalid_json" error before it is decoded.
  qint64 maxIncomingMessageBytes = 1024 * 1024;
  int maxJsonDepth = 64;
  // A bridge client that has not sent its serial within this time is closed.
  std::chrono::milliseconds serialTimeout{5000};
  // A client that stops reading: while more than `outputBacklogBytes` wait unsent, its state
  // frames are skipped; it is disconnected when that lasts `stalledClientTimeout` or when more
  // than `outputBacklogLimitBytes` wait.
  qint64 outputBacklogBytes = 256 * 1024;
  qint64 outputBacklogLimitBytes = 4 * 1024 * 1024;
  std::chrono::milliseconds stalledClientTimeout{3000};
  // The vision runtimes: the control port answers their commands ("start_camera_preview",
  // "stop_camera_preview", "start_capture_runtime", "start_calibration_runtime",
  // "stop_calibration_runtime", "active_hand_eye_result"; without them "unknown_message_type")
  // and the preview, capture and calibration runtimes serve HTTP on these ports of the same address (0: free
  // ports). The camera of arm "left" is "camera_left", and so on.
  bool vision = false;
  quint16 previewPort = 8892;
  quint16 capturePort = 8894;
  quint16 calibrationPort = 8891;  // the hand-eye calibration runtime (HTTP and its event WebSocket)
  // A second address (another loopback address such as 127.0.0.2) on which the control port, the
  // bridges and the capture runtime answer too, on the same ports: a client can reconnect to the
  // same controller under another address.
  std::optional<QHostAddress> secondAddress;
};

class ArmSimulator : public QObject {
  Q_OBJECT

 public:
  explicit ArmSimulator(SimOptions options = {}, QObject* parent = nullptr);
  ~ArmSimulator() override;

  // Opens the listening sockets. Returns false (with a text in `error`) when a port is taken.
  bool start(QString* error = nullptr);
  void stop();

  quint16 controlPort() const;
  quint16 bridgePort(int arm) const;
  int armCount() const;
  SimArm& arm(int index);
  const SimOptions& options() const { return options_; }
  std::int64_t nowNs() const;

  // Stepped time: advances simulated time, moving the arms and sending the frames due.
  void advance(std::chrono::nanoseconds duration);

  // Starts an arm's runtime as a selection would.
  void startRuntime(int arm);

  // Handles one incoming frame (its bytes, UTF-8) without a socket, as a client of the control
  // port (`arm` -1) or of an arm's bridge that has sent its serial; returns the frames sent back
  // to that client. The same path the sockets take, for fuzzing and tests.
  std::vector<QString> handleFrame(int arm, const QByteArray& bytes);

  // Request faults. `match` is a control message "type" or a bridge "method" (or "session_open",
  // "resume"); "*" matches every request. `arm` -1 applies to every arm and the control port.
  // `count` -1 applies to every matching request. Each fault is used up by matching requests.
  // A rejected control message is answered in its own error form ("select_error", an
  // "end_effector_config" with status "error" and the request's "request_id", ...), else "error".
  void delayReplies(const std::string& match, std::chrono::milliseconds delay, int count = 1, int arm = -1);
  void dropReplies(const std::string& match, int count = 1, int arm = -1);
  void replyWithForeignRuntime(const std::string& match, int count = 1, int arm = -1);
  void rejectRequests(const std::string& match, const std::string& reason, int count = 1, int arm = -1);
  // The controller closes the socket on the request instead of handling it.
  void closeOnRequest(const std::string& match, int count = 1, int arm = -1);
  // The arm's runtime restarts when the request arrives; the request is then never answered
  // (Drop) or refused by the new runtime (Refuse). On the control port it has no effect.
  void restartOnRequest(const std::string& match, PendingOnRestart reply, int count = 1, int arm = -1);
  // The arm stops sending state frames when the request arrives (the request is handled).
  void stopFramesOnRequest(const std::string& match, int count = 1, int arm = -1);
  // The reply to a matching request is passed through `rewrite` before it leaves (after a drop,
  // before a delay): answers out of form, an extra process, a missing member, another type.
  void rewriteReplies(const std::string& match, std::function<void(nlohmann::ordered_json&)> rewrite, int count = 1,
                      int arm = -1);
  // After the reply to a matching request (not delayed or dropped), `frame` is sent to the same
  // client: an unsolicited "error" ahead of the next request, a second answer.
  void followReplies(const std::string& match, nlohmann::ordered_json frame, int count = 1, int arm = -1);
  // Before the reply to a matching request (also one dropped or delayed), these texts are sent
  // to the same client as they are: a pong, a status push, text that is not JSON.
  void precedeReplies(const std::string& match, std::vector<QString> frames, int count = 1, int arm = -1);
  void clearRequestFaults();
  // Every "arms_list" reply is changed by `mergePatch`, a JSON merge patch (a null member removes
  // a key, an object merges, anything else replaces), until an empty text ends it: a controller
  // that sees no arm, lists serials only under "arms", reports a blank "controller_id" or a
  // provisioning reason that blocks connecting. Malformed JSON throws.
  void patchArmsList(const std::string& mergePatch);

  // Arm faults (arm index from 0).
  void restartRuntime(int arm, PendingOnRestart pending = PendingOnRestart::Drop);
  void setFramesPaused(int arm, bool paused);
  // Bits the driver asserts (0: none); they stay latched until "recover_fault" is accepted.
  void setFaultFlags(int arm, std::int64_t flags, const std::string& reason = "driver_reported_fault");
  void setFeedbackStale(int arm, bool stale);
  void setJointValid(int arm, int joint, bool valid);
  void setStateIncomplete(int arm, bool incomplete);
  void injectFrameFault(int arm, FrameFault fault, int count = 1);
  void setStopNeverConfirms(int arm, bool on);
  // The arm's joints move `factor` times slower than their limits allow (1: at full speed), so
  // that a move can overrun the time its caller allows it.
  void setMotionSlowdown(int arm, double factor);
  // "recover_fault" is accepted but the fault stays latched (a clear the device never carries out).
  void setRecoveryNeverClears(int arm, bool on);
  // "disable" leaves every joint and the end effector enabled.
  void setDisableNeverConfirms(int arm, bool on);
  // "disable" leaves this joint (1..6) enabled.
  void setJointStuckEnabled(int arm, int joint, bool stuck);
  void setJointEnabled(int arm, int joint, bool enabled);
  // A hand guides the arm along `path` (waypoints of six joint angles, radians) at `speed` rad/s
  // while a gravity-compensation operation runs (see HandGuidance); an empty path ends it.
  void guideByHand(int arm, std::vector<std::vector<double>> path, double speed = 0.5, bool loop = false);
  // The hand still moves the arm (guided, in gravity compensation, not at rest at the path's end).
  bool handGuiding(int arm) const;
  void setHelloMode(int arm, HelloMode mode);
  void setFrameDiagnostics(int arm, const std::vector<SimDiagnostic>& diagnostics,
                           const std::vector<SimDiagnostic>& controllerDiagnostics);
  // Sends a "diagnostic_event" to the arm's bridge clients; returns it with its time and
  // sequence filled in (send the result again for a repeat of the same event).
  SimDiagnostic sendDiagnosticEvent(int arm, const SimDiagnostic& event);
  void closeBridgeConnections(int arm);
  void closeControlConnections();

  // Single-arm setup faults, each used up by the next setup request it applies to:
  // after a model upload, the "ready" reply names another profile hash than the first reply;
  void changeProfileHashOnUpload();
  // the commit writes `role` as the arm's role instead of the chosen side;
  void commitSetupWithRole(const std::string& role);
  // the next request of `stage` ("prepare", "commit" or "*") is answered with status "error",
  // the reason and (when not empty) the details.
  void failSetup(const std::string& stage, const std::string& reason, const std::string& details = {});
  // Whether a setup has uploaded a model package that matched its metadata.
  bool modelUploaded() const;

  // Maintenance is held from an accepted "maintenance_begin" until "maintenance_end" or until
  // the control connection that began it closes; a second "maintenance_begin" meanwhile is
  // refused ("maintenance_active").
  bool maintenanceActive() const;
  // Called with every request of a bridge client that has sent its serial (pings left out), as
  // parsed, with the steady-clock time at which its text arrived, before any fault applies to it.
  // None ends it.
  using RequestObserver =
      std::function<void(int arm, const nlohmann::ordered_json& request, std::chrono::steady_clock::time_point received)>;
  void observeBridgeRequests(RequestObserver observer);
  // The "type" of every control message received (pings left out), in order.
  std::vector<std::string> controlRequestTypes() const;
  void clearControlRequestTypes();

  // The vision runtimes (none unless started with `vision`).
  vision_sim::VisionSimulator* vision() const;

  // Advertises the controller over mDNS with a TXT record from its state (see
  // SimMdnsAdvertising); stop() withdraws it. False with a text when it cannot be registered.
  bool startMdnsAdvertising(const SimMdnsOptions& options, QString* error = nullptr);
  // The running advertisement, or none.
  SimMdnsAdvertising* mdnsAdvertising() const { return mdns_.get(); }
  // The "arms_list" reply the controller would send now (UTF-8 JSON).
  QByteArray armsListReply() const;

  int bridgeConnectionCount(int arm) const;
  int controlConnectionCount() const;
  // State frames sent to the arm's clients (one per client) and skipped for stalled clients.
  std::int64_t framesSent(int arm) const;
  std::int64_t framesSkipped(int arm) const;

 signals:
  void logLine(const QString& line);
  // A display name or the provisioning changed (what the controller advertises).
  void advertisedStateChanged();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
  SimOptions options_;
  std::unique_ptr<SimMdnsAdvertising> mdns_;
};

}  // namespace arm_sim
