#pragma once

// The arm controller's vision runtimes over plain HTTP, as a test peer: the end-camera preview
// runtime (port 8892), the grasp capture runtime (port 8894) and the hand-eye calibration
// runtime (port 8891, CalibrationRuntimeSim). A runtime serves nothing until
// a control command started it (the simulated controller passes the vision commands of its
// control port to handleControl); then its health reads "starting" for the start-up time and
// "ready" after, and its frame endpoint answers 404 until the first frame after the start.
//
// Frames are JPEG pictures drawn here: a running counter in segment digits and a mark that
// moves one step per frame, at a settable size and rate. The camera is one resource: while the
// calibration runtime holds it a start is refused ("busy_by_calibration"), and an arm whose
// configuration says its camera is "disconnected" refuses with "camera_disabled".
//
// Faults are methods; every control command and HTTP request is logged in order (events()).

#include "tools/http_peer/http_peer.h"
#include "tools/vision_sim/calibration_runtime_sim.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vision_sim {

using Json = nlohmann::ordered_json;

struct VisionOptions {
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 previewPort = 8892;  // 0 picks a free port
  quint16 capturePort = 8894;  // 0 picks a free port
  quint16 calibrationPort = 8891;  // 0 picks a free port
  // A second address on which the capture runtime answers too, on the same port.
  std::optional<QHostAddress> secondAddress;
  int frameWidth = 320;
  int frameHeight = 240;
  double frameRateHz = 30.0;
  int jpegQuality = 80;
  // Time from a start command until the health reads "ready".
  std::chrono::milliseconds startupTime{200};
  std::string version = "1.2.0-sim";
};

// What the health endpoints answer instead of the truth (until cleared).
enum class HealthFault {
  None,
  Starting,      // {"ok": true, "status": "starting"} for ever
  NotFound,      // 404
  NoOk,          // no "ok" member
  OtherIdentity  // another "camera_id" (preview) or "serial" (capture)
};

// What the frame endpoints answer instead of the latest frame (until cleared).
enum class FrameFault {
  None,
  NotFound,     // 404
  Unavailable,  // 503 with {"reason": <reason>}
  Stalled,      // the head never comes
  Oversized     // a body of the given size
};

class VisionSimulator : public QObject {
  Q_OBJECT

 public:
  explicit VisionSimulator(VisionOptions options = {}, QObject* parent = nullptr);
  ~VisionSimulator() override;

  // Opens both HTTP ports; false with a text in `error` when one is taken.
  bool start(QString* error = nullptr);
  void stop();
  quint16 previewPort() const;
  quint16 capturePort() const;
  quint16 calibrationPort() const;
  // The hand-eye calibration runtime (port 8891); while it runs it holds the camera.
  CalibrationRuntimeSim& calibration() { return calibration_; }

  // The cameras of the controller's arms: `serial` has the end camera `cameraId`.
  void addCamera(const std::string& serial, const std::string& cameraId);
  // The arm's configuration sets its camera "disconnected" (starts answer "camera_disabled").
  void setCameraDisabled(const std::string& serial, bool disabled);
  // The hand-eye calibration runtime holds the camera (starts answer "busy_by_calibration").
  void setCalibrationHoldsCamera(bool held);

  // The reply to a vision control command, none when `message` is no vision command.
  std::optional<Json> handleControl(const Json& message);

  bool previewRunning(const std::string& cameraId) const;
  bool captureRunning() const;

  // Time from a start command until the health reads "ready".
  void setStartupTime(std::chrono::milliseconds time) { opt_.startupTime = time; }
  void setFrameSize(int width, int height);
  void setFrameRate(double hz);
  void setHealthFault(HealthFault fault);
  void setFrameFault(FrameFault fault, const std::string& reason = "preview_not_ready", qint64 bytes = 0);
  // Every HTTP answer is held back this long (zero: none).
  void setResponseDelay(std::chrono::milliseconds delay);

  // The latest frame (empty before the first) and how many were drawn.
  QByteArray latestFrame() const { return latestFrame_; }
  qint64 framesDrawn() const { return framesDrawn_; }
  // How many frame requests (preview and capture) were answered with a picture.
  qint64 framesServed() const { return framesServed_; }
  // Control commands ("control start_camera_preview cam") and requests ("GET /api/...") in order.
  QStringList events() const { return events_; }
  void clearEvents() { events_.clear(); }
  // The HTTP requests on each port.
  const QList<tools::HttpPeerRequest>& previewRequests() const { return preview_.requests(); }

 signals:
  void logLine(const QString& line);

 private:
  struct Camera {
    std::string serial;
    bool disabled = false;
    bool running = false;
    qint64 startedAtMs = 0;
    bool hasFrame = false;  // a frame was drawn since the start
  };

  void log(const QString& line);
  void handlePreview(const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange);
  void handleCapture(const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange);
  void answer(const std::shared_ptr<tools::HttpPeerExchange>& exchange, int status, const QByteArray& body,
              const QByteArray& contentType);
  void answerFrame(const std::shared_ptr<tools::HttpPeerExchange>& exchange, bool hasFrame);
  bool isReady(qint64 startedAtMs) const;
  void drawFrame();
  void syncFrameTimer();
  qint64 nowMs() const;

  VisionOptions opt_;
  tools::HttpPeer preview_;
  tools::HttpPeer capture_;
  tools::HttpPeer secondCapture_;  // the capture port on the second address
  CalibrationRuntimeSim calibration_;
  QTimer frameTimer_;
  std::map<std::string, Camera> cameras_;  // by camera id
  bool calibrationHolds_ = false;
  bool captureRunning_ = false;
  std::string captureSerial_;
  qint64 captureStartedAtMs_ = 0;
  bool captureHasFrame_ = false;
  HealthFault healthFault_ = HealthFault::None;
  FrameFault frameFault_ = FrameFault::None;
  std::string frameFaultReason_;
  QByteArray oversizedBody_;  // made once per fault: frames at a cap are tens of MiB
  std::chrono::milliseconds responseDelay_{0};
  QByteArray latestFrame_;
  qint64 framesDrawn_ = 0;
  qint64 framesServed_ = 0;
  QStringList events_;
};

}  // namespace vision_sim
