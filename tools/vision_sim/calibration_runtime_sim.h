#pragma once

// The arm controller's hand-eye calibration runtime as a test peer: plain HTTP under
// "/api/calibration/" and the event WebSocket "/ws/calibration" on one port (8891). It serves
// nothing (404) until the control command "start_calibration_runtime" started it for an arm;
// its health reads "starting" for the start-up time and "ready" after.
//
// A session (POST session/start) gathers samples: the runtime makes one every sample interval,
// or a test injects one; each goes out on the event channel (alternately at the top level and
// nested under "sample"), followed by a coverage hint. Preview metrics go out at their rate while
// a session runs (alternately at the top level and nested under "metrics"). Solve needs an
// accepted sample ("result_not_ready" otherwise) and announces "result_ready"; apply makes the
// current result the arm's applied one (what "active_hand_eye_result" answers); rollback brings
// back the one applied before it.
//
// Faults are methods: a reply fault per path, replies of a path held back, the health's answer,
// heartbeat failures from the Nth on, the list key and the wrapping of replies, a silent or
// dropped event channel.

#include "tools/http_peer/http_peer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace vision_sim {

using Json = nlohmann::ordered_json;

// The key the lists are sent under.
enum class ListKey { Own, Items, Data };

// What one path answers instead of the truth (until cleared).
struct PathFault {
  enum class Kind {
    Status,         // `status` with {"reason": reason} when a reason is given, else {"message": "failed"}
    NotJson,        // `status` with a body that is no JSON
    BareArray,      // 200 with a JSON array
    Latin1Charset,  // the true reply in Latin-1, "application/json; charset=iso-8859-1"
    Latin1Plain,    // the true reply in Latin-1, "text/plain" without a character set
    Oversized,      // 200 with `bytes` bytes of JSON text
    Stalled,        // the head never comes
    Body,           // `status` with `body` as it is, "application/json"
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string reason;
  qint64 bytes = 0;
  QByteArray body;
};

// What the health answers instead of the truth (until cleared).
enum class CalibrationHealthFault { None, Starting, NotFound, NoOk, OtherSerial };

struct CalibrationRuntimeOptions {
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 8891;  // 0 picks a free port
  std::chrono::milliseconds startupTime{200};
  std::chrono::milliseconds sampleInterval{3000};  // zero: only injected samples
  std::chrono::milliseconds metricsInterval{200};  // zero: no metrics
  std::string version = "0.9.0-sim";
};

class CalibrationRuntimeSim : public QObject {
  Q_OBJECT

 public:
  explicit CalibrationRuntimeSim(CalibrationRuntimeOptions options = {}, QObject* parent = nullptr);
  ~CalibrationRuntimeSim() override;

  bool start(QString* error = nullptr);
  void stop();
  quint16 port() const;

  // The arms the controller knows, by serial, each with its end camera.
  void addArm(const std::string& serial, const std::string& cameraId);
  // The latest camera frame (empty before the first) for "preview/frame.jpg".
  void setFrameSource(std::function<QByteArray()> source) { frameSource_ = std::move(source); }

  // "start_calibration_runtime", "stop_calibration_runtime" and "active_hand_eye_result";
  // none for any other message.
  std::optional<Json> handleControl(const Json& message);
  // Refuses the next starts with {"status": "rejected", "reason": reason} (empty: none).
  void rejectStarts(const std::string& reason) { startRejection_ = reason; }

  bool running() const { return running_; }
  const std::string& runningSerial() const { return serial_; }
  bool sessionOpen() const { return session_.has_value(); }

  // Faults.
  void setListKey(ListKey key) { listKey_ = key; }
  void setWrapReplies(bool wrap) { wrap_ = wrap; }
  void setPathFault(const std::string& path, PathFault fault) { pathFaults_[path] = fault; }
  void clearPathFaults() { pathFaults_.clear(); }
  void setHealthFault(CalibrationHealthFault fault) { healthFault_ = fault; }
  // Heartbeats from the `n`th on (counting from 1) answer 503 {"reason": "runtime_unavailable"};
  // 0 ends it.
  void failHeartbeatsFrom(int n) { heartbeatFailFrom_ = n; }
  int heartbeats() const { return heartbeats_; }
  void setStartupTime(std::chrono::milliseconds time) { opt_.startupTime = time; }
  void setSampleInterval(std::chrono::milliseconds interval);
  void setMetricsInterval(std::chrono::milliseconds interval);
  // The event channel says nothing more (true) or talks again (false).
  void setEventsSilent(bool silent) { silent_ = silent; }
  // Every event channel is cut off without a closing handshake.
  void dropEventChannels();
  // `text` goes out as it is on every event channel.
  void sendRawEvent(const QString& text);
  // A sample of the open session (false: none open).
  bool injectSample(bool accepted);
  // The runtime takes a sample right after it answers the next samples listing (as its own
  // sampler may at any moment), once.
  void sampleAfterNextListing(bool accepted) { sampleAfterListing_ = accepted; }
  // The session fails with {"type": "session_error", "reason": reason} and closes.
  void failSession(const std::string& reason);
  // The replies of `path` wait until released; the runtime does the request's work at once (a
  // solve's "result_ready" goes out while its reply waits).
  void holdReplies(const std::string& path) { held_[path]; }
  // The replies of `path` that wait.
  int heldReplies(const std::string& path) const;
  // Sends the waiting replies of `path` in order (with the path's fault as it stands now) and
  // holds it no longer.
  void releaseReplies(const std::string& path);

  // The applied results of the arm, oldest first.
  std::vector<Json> appliedResults(const std::string& serial) const;
  int eventChannels() const;
  // Control commands and requests in order ("control start_calibration_runtime SN",
  // "GET /api/calibration/cameras", "WS /ws/calibration").
  QStringList events() const { return events_; }
  const QList<tools::HttpPeerRequest>& requests() const { return http_.requests(); }

 signals:
  void logLine(const QString& line);
  // The runtime started or stopped (the camera is held while it runs).
  void runningChanged(bool running);

 private:
  struct Session {
    std::string sessionId;
    std::string cameraId;
    std::string profileId;
    std::string boardId;
    std::string startedAt;
    std::vector<Json> samples;
    int accepted = 0;
    int rejected = 0;
  };

  void handle(const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange);
  void reply(const std::shared_ptr<tools::HttpPeerExchange>& exchange, const std::string& path, int status,
             const Json& body);
  Json list(const char* ownKey, const Json& items) const;
  Json wrapped(const char* key, const Json& object) const;
  Json sessionJson() const;
  void addSample(bool accepted);
  void broadcast(const Json& event);
  void closeSession();
  void syncTimers();
  bool ready() const;

  CalibrationRuntimeOptions opt_;
  tools::HttpPeer http_;
  QWebSocketServer* ws_;
  QList<QPointer<QWebSocket>> channels_;
  QTimer sampleTimer_;
  QTimer metricsTimer_;
  std::map<std::string, std::string> arms_;  // serial -> camera id
  std::function<QByteArray()> frameSource_;
  std::string startRejection_;
  std::optional<bool> sampleAfterListing_;
  bool running_ = false;
  std::string serial_;
  qint64 startedAtMs_ = 0;
  std::optional<Session> session_;
  std::optional<Json> currentResult_;
  std::map<std::string, std::vector<Json>> applied_;  // by serial, oldest first
  ListKey listKey_ = ListKey::Own;
  bool wrap_ = false;
  std::map<std::string, PathFault> pathFaults_;
  struct HeldReply {
    std::shared_ptr<tools::HttpPeerExchange> exchange;
    int status = 200;
    Json body;
  };
  std::map<std::string, std::vector<HeldReply>> held_;  // by path, oldest first
  CalibrationHealthFault healthFault_ = CalibrationHealthFault::None;
  int heartbeatFailFrom_ = 0;
  int heartbeats_ = 0;
  bool silent_ = false;
  int sessionCounter_ = 0;
  int resultCounter_ = 0;
  int sampleCounter_ = 0;
  qint64 metricsTicks_ = 0;
  QStringList events_;
};

}  // namespace vision_sim
