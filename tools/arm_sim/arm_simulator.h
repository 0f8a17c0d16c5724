#pragma once

// Simulated arm controller: the control WebSocket (port 8888 by default) with discovery,
// selection, configuration and maintenance messages, and one bridge WebSocket per arm speaking
// protocol version 3 with state frames. Runs in real time or in stepped time driven by a test.

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QWebSocket;

namespace arm_sim {

class SimArm;
struct ArmSpec;

enum class HelloMode {
  Normal,
  WrongProtocol,        // "protocol_version" 2
  MissingConnectionId,  // no "connection_id"
  NotJson,              // a text that is not JSON
  Omit,                 // no hello at all
};

struct SimOptions {
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 controlPort = 8888;     // 0 picks a free port
  quint16 bridgeBasePort = 8889;  // arm i listens on base + i; 0 picks free ports
  int armCount = 2;               // 1 or 2 ("left", then "right")
  double stateRateHz = 50.0;
  bool steppedTime = false;
  bool provisioned = true;   // false: the controller waits for single-arm setup
  bool requireModelUpload = false;  // single-arm setup asks for the arm's model file first
  bool startEnabled = true;  // joints come up enabled when a runtime starts
  std::string controllerId = "rdk-5a3c9e0f12b4d678";
  std::string swVersion = "3.4.0-sim";
  std::string hostDisplayName = "arm-sim";
  std::string motorTuningConfirm = "save_motor_tuning";
  std::string serialPrefix = "SIMARM";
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

  // Fault injection. `match` is a control message "type" or a bridge "method" (or "session_open",
  // "resume"); "*" matches every request. `arm` -1 applies to every arm and the control port.
  // A rejected control message is answered in its own error form ("select_error", an
  // "end_effector_config" with status "error" and the request's "request_id", ...), else "error".
  void delayReplies(const std::string& match, std::chrono::milliseconds delay, int count = 1, int arm = -1);
  void dropReplies(const std::string& match, int count = 1, int arm = -1);
  void replyWithForeignRuntime(const std::string& match, int count = 1, int arm = -1);
  void rejectRequests(const std::string& match, const std::string& reason, int count = 1, int arm = -1);
  void restartRuntime(int arm);
  void setFramesPaused(int arm, bool paused);
  void setFaultFlags(int arm, std::int64_t flags, const std::string& reason = "driver_reported_fault");
  void setJointEnabled(int arm, int joint, bool enabled);
  void setHelloMode(int arm, HelloMode mode);
  void closeBridgeConnections(int arm);
  void closeControlConnections();

  int bridgeConnectionCount(int arm) const;
  int controlConnectionCount() const;

 signals:
  void logLine(const QString& line);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
  SimOptions options_;
};

}  // namespace arm_sim
