/*
 * Simulates an arm controller's calibration runtime, answering HTTP requests and pushing WebSocket
 * events from one listening port. Control messages start and stop the runtime; while it runs,
 * requests open a session, gather samples, solve, apply and roll back. JSON replies pass through
 * one reply function, which queues them for a held path or swaps in that path's fault, with a
 * heartbeat failure and a good preview frame going out directly. Timers make samples and metrics
 * while a session is open, and one function starts them to match the running flag, the session and
 * the intervals. Applied results are kept per arm and outlive both the session and the runtime.
 */
#include "tools/vision_sim/calibration_runtime_sim.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cmath>
#include <utility>

namespace vision_sim {

namespace {

// Gives an empty string for a missing key, a value that is no string, or a JSON value that is no
// object, such as the discarded result of a failed parse, so callers can compare the text without
// checking first.
std::string textOf(const Json& obj, const char* key) {
  const auto it = obj.is_object() ? obj.find(key) : obj.end();
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QByteArray dump(const Json& json) { return QByteArray::fromStdString(json.dump()); }

// The boards are the same for every arm. Starting a session stores the requested boardId without
// looking it up here.
const Json kBoards = Json::array({
    Json{{"boardId", "charuco_7x5_30"}, {"dictionary", "DICT_5X5_100"}, {"squaresX", 7}, {"squaresY", 5},
         {"squareLengthMm", 30.0}, {"markerLengthMm", 22.0}},
    Json{{"boardId", "charuco_11x8_20"}, {"dictionary", "DICT_5X5_250"}, {"squaresX", 11}, {"squaresY", 8},
         {"squareLengthMm", 20.0}, {"markerLengthMm", 15.0}},
});

}  // namespace

CalibrationRuntimeSim::CalibrationRuntimeSim(CalibrationRuntimeOptions options, QObject* parent)
    : QObject(parent),
      opt_(std::move(options)),
      ws_(new QWebSocketServer(QStringLiteral("calibration-sim"), QWebSocketServer::NonSecureMode, this)) {
  // Both handlers are set before start() listens, so the first connection already finds them.
  http_.setHandler([this](const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    handle(request, exchange);
  });
  http_.setUpgradeHandler([this](QTcpSocket* socket) {
    ws_->handleConnection(socket);
    // The handshake may already sit in the socket's buffer.
    if (socket->bytesAvailable() > 0) {
      // Bytes that arrived before the WebSocket server connected to the socket cause no new
      // readyRead, so the handshake would wait forever. The queued call raises the signal once
      // control is back in the event loop, and with the socket as context it is dropped if the
      // socket dies first.
      QMetaObject::invokeMethod(
          socket, [socket] { emit socket->readyRead(); }, Qt::QueuedConnection);
    }
  });
  // Sockets get here after their handshake, so a wrong path or a stopped runtime is refused with a
  // close frame and not with an HTTP 404. The loop drains the queue because one signal may stand
  // for several pending sockets.
  connect(ws_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* socket = ws_->nextPendingConnection()) {
      socket->setParent(this);
      const QString path = socket->requestUrl().path();
      events_.append(QStringLiteral("WS ") + path);
      if (!running_ || path != QLatin1String("/ws/calibration")) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not found"));
        socket->deleteLater();
        continue;
      }
      // The list holds guarded pointers: a channel that disconnects deletes itself and leaves a
      // null entry until the list is cleared, so each loop over it must test for null.
      channels_.append(QPointer<QWebSocket>(socket));
      connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  sampleTimer_.setTimerType(Qt::PreciseTimer);
  metricsTimer_.setTimerType(Qt::PreciseTimer);
  // The counter is read before addSample raises it, so counts 0, 1 and 2 give accepted samples and
  // 3 a rejected one: sample-4, sample-8 and so on are rejected. Injected samples move the same
  // counter and shift the pattern.
  connect(&sampleTimer_, &QTimer::timeout, this, [this] { addSample(sampleCounter_ % 4 != 3); });
  connect(&metricsTimer_, &QTimer::timeout, this, [this] {
    ++metricsTicks_;
    // Sharpness swings between 0.1 and 0.9, and every fifth tick reports no board and zero
    // corners. As five is odd, the ticks without a board fall on both event shapes: tick 5 is
    // flat, tick 10 nested.
    Json metrics{{"sharpness", 0.5 + 0.4 * std::sin(metricsTicks_ * 0.3)},
                 {"exposureScore", 0.7},
                 {"boardDetected", metricsTicks_ % 5 != 0},
                 {"detectedCorners", metricsTicks_ % 5 != 0 ? 24 : 0},
                 {"poseFreshnessMs", 20 + metricsTicks_ % 30}};
    if (metricsTicks_ % 2 == 0) {
      broadcast(Json{{"type", "preview_metrics"}, {"metrics", metrics}});
    } else {
      Json event{{"type", "preview_metrics"}};
      event.update(metrics);
      broadcast(event);
    }
  });
}

CalibrationRuntimeSim::~CalibrationRuntimeSim() { stop(); }

// Opens the port only. The runtime stays stopped, and its paths answer 404, until a start command
// arrives through handleControl.
bool CalibrationRuntimeSim::start(QString* error) {
  if (!http_.listen(opt_.address, opt_.port)) {
    if (error) *error = QStringLiteral("cannot listen on the calibration port %1").arg(opt_.port);
    return false;
  }
  return true;
}

// Shuts the timers and the connections. Clearing held_ lets go of the waiting exchanges without
// answering them. The running flag, the session and the results keep their values, and no
// runningChanged is emitted.
void CalibrationRuntimeSim::stop() {
  sampleTimer_.stop();
  metricsTimer_.stop();
  dropEventChannels();
  held_.clear();
  http_.close();
}

quint16 CalibrationRuntimeSim::port() const { return http_.port(); }

void CalibrationRuntimeSim::addArm(const std::string& serial, const std::string& cameraId) { arms_[serial] = cameraId; }

// Reads the start-up time on each call, so changing it affects a runtime that is already up. With
// 200 ms, a health request 150 ms after the start reads "starting" and one at 200 ms "ready". The
// other paths do not wait for this.
bool CalibrationRuntimeSim::ready() const {
  return running_ && QDateTime::currentMSecsSinceEpoch() - startedAtMs_ >= opt_.startupTime.count();
}

// The arm is read from "sn" but named "serial" in the replies. Commands are logged before they are
// checked, so refused ones appear in the events too.
std::optional<Json> CalibrationRuntimeSim::handleControl(const Json& m) {
  const std::string type = textOf(m, "type");
  const std::string sn = textOf(m, "sn");
  if (type == "start_calibration_runtime") {
    events_.append(QStringLiteral("control %1 %2").arg(QString::fromStdString(type), QString::fromStdString(sn)));
    Json reply{{"type", "calibration_runtime_ack"}, {"serial", sn}};
    auto refuse = [&](const std::string& reason) {
      reply["status"] = "rejected";
      reply["reason"] = reason;
      return reply;
    };
    // The order decides the reason when several apply: a set rejection wins over an unknown arm,
    // and that over a runtime busy with another arm. The set rejection also refuses a repeated
    // start for the running arm.
    if (!startRejection_.empty()) return refuse(startRejection_);
    if (arms_.find(sn) == arms_.end()) return refuse("not_connected");
    if (running_ && serial_ != sn) return refuse("busy");
    const bool was = running_;
    // A second start for the same arm changes nothing: the start time stays, so health does not
    // fall back to "starting", and no signal is emitted. On a first start the state is set before
    // the signals, so a directly connected slot already sees the runtime running.
    if (!was) {
      running_ = true;
      serial_ = sn;
      startedAtMs_ = QDateTime::currentMSecsSinceEpoch();
      emit logLine(QStringLiteral("calibration runtime of %1 started").arg(QString::fromStdString(sn)));
      emit runningChanged(true);
    }
    reply["status"] = was ? "already_running" : "starting";
    reply["version"] = opt_.version;
    return reply;
  }
  if (type == "stop_calibration_runtime") {
    events_.append(QStringLiteral("control %1 %2").arg(QString::fromStdString(type), QString::fromStdString(sn)));
    Json reply{{"type", "calibration_runtime_stop_ack"}, {"serial", sn}};
    if (!running_ || serial_ != sn) {
      reply["status"] = "rejected";
      reply["reason"] = "not_running";
      return reply;
    }
    // Closing the session also stops the timers, since syncTimers finds no session. The unsaved
    // current result goes, while applied_ stays, so "active_hand_eye_result" still answers after a
    // stop. Clients must connect their event channels again after the next start.
    closeSession();
    currentResult_.reset();
    running_ = false;
    serial_.clear();
    dropEventChannels();
    emit logLine(QStringLiteral("calibration runtime of %1 stopped").arg(QString::fromStdString(sn)));
    emit runningChanged(false);
    reply["status"] = "stopped";
    return reply;
  }
  if (type == "active_hand_eye_result") {
    events_.append(QStringLiteral("control %1 %2").arg(QString::fromStdString(type), QString::fromStdString(sn)));
    Json reply{{"type", "active_hand_eye_result_ack"}, {"serial", sn}};
    const auto it = applied_.find(sn);
    if (it == applied_.end() || it->second.empty()) {
      reply["status"] = "empty";
      reply["result"] = nullptr;
    } else {
      reply["status"] = "ok";
      reply["result"] = it->second.back();
    }
    return reply;
  }
  return std::nullopt;
}

void CalibrationRuntimeSim::setSampleInterval(std::chrono::milliseconds interval) {
  opt_.sampleInterval = interval;
  // syncTimers leaves an active timer alone, so the timer must be stopped first for the new
  // interval to count. With no open session, or an interval of zero, it then stays stopped.
  sampleTimer_.stop();
  syncTimers();
}

void CalibrationRuntimeSim::setMetricsInterval(std::chrono::milliseconds interval) {
  opt_.metricsInterval = interval;
  metricsTimer_.stop();
  syncTimers();
}

// Must run after a change to the session or an interval. The isActive checks keep a running
// timer's phase, because starting a QTimer again would restart its wait: with a 3000 ms interval,
// a session that replaces another 2000 ms into the wait gets its first sample after 1000 ms.
void CalibrationRuntimeSim::syncTimers() {
  const bool sampling = running_ && session_.has_value();
  if (sampling && opt_.sampleInterval.count() > 0) {
    if (!sampleTimer_.isActive()) sampleTimer_.start(opt_.sampleInterval);
  } else {
    sampleTimer_.stop();
  }
  if (sampling && opt_.metricsInterval.count() > 0) {
    if (!metricsTimer_.isActive()) metricsTimer_.start(opt_.metricsInterval);
  } else {
    metricsTimer_.stop();
  }
}

void CalibrationRuntimeSim::dropEventChannels() {
  // An abort may emit disconnected at once, but the slot connected to it only schedules deletion,
  // so the list does not change under the loop.
  for (const QPointer<QWebSocket>& channel : channels_) {
    if (channel) channel->abort();
  }
  channels_.clear();
}

// Counts by socket state, since the list may still hold null entries and channels that are
// closing.
int CalibrationRuntimeSim::eventChannels() const {
  int open = 0;
  for (const QPointer<QWebSocket>& channel : channels_) {
    if (channel && channel->state() == QAbstractSocket::ConnectedState) ++open;
  }
  return open;
}

// Goes out even when the events are set silent, because that flag is tested in broadcast. A test
// can therefore mute the simulator's own events and still send its own.
void CalibrationRuntimeSim::sendRawEvent(const QString& text) {
  for (const QPointer<QWebSocket>& channel : channels_) {
    if (channel) channel->sendTextMessage(text);
  }
}

void CalibrationRuntimeSim::broadcast(const Json& event) {
  // Silenced events are dropped, not queued. The work behind them still happens, so samples keep
  // adding up and can be read over HTTP.
  if (silent_) return;
  sendRawEvent(QString::fromStdString(event.dump()));
}

// The return value tells whether a sample was added, not whether it was accepted. It works with
// the sample timer off.
bool CalibrationRuntimeSim::injectSample(bool accepted) {
  if (!running_ || !session_) return false;
  addSample(accepted);
  return true;
}

void CalibrationRuntimeSim::addSample(bool accepted) {
  if (!session_) return;
  // The counter is not reset between sessions, so sample ids do not repeat during the simulator's
  // life.
  ++sampleCounter_;
  Json sample{{"sampleId", "sample-" + std::to_string(sampleCounter_)},
              {"accepted", accepted},
              {"score", accepted ? 0.9 : 0.3},
              {"reasons", accepted ? Json::array() : Json::array({"board_not_detected"})}};
  session_->samples.push_back(sample);
  (accepted ? session_->accepted : session_->rejected) += 1;
  const char* type = accepted ? "sample_accepted" : "sample_rejected";
  // Odd samples go out flat, even ones nested. The timer's own rejected samples have numbers
  // divisible by four and so are nested; a flat "sample_rejected" needs an injected sample that
  // falls on an odd number.
  if (sampleCounter_ % 2 == 1) {
    Json event{{"type", type}};
    event.update(sample);
    broadcast(event);
  } else {
    broadcast(Json{{"type", type}, {"sample", sample}});
  }
  // The count already includes this sample, so the third accepted one is the first to get the
  // message that coverage is enough. This is only a hint: solve works from one accepted sample.
  broadcast(Json{{"type", "coverage_hint"},
                 {"message", session_->accepted < 3 ? "请继续变换姿态采集样本" : "覆盖范围已足够，可以求解"}});
}

// The current result is kept, so it can still be read and applied after the failure.
void CalibrationRuntimeSim::failSession(const std::string& reason) {
  if (!session_) return;
  broadcast(Json{{"type", "session_error"}, {"reason", reason}});
  closeSession();
}

void CalibrationRuntimeSim::closeSession() {
  // The session must go before syncTimers runs, which reads it to decide that the timers stop.
  session_.reset();
  syncTimers();
}

std::vector<Json> CalibrationRuntimeSim::appliedResults(const std::string& serial) const {
  const auto it = applied_.find(serial);
  return it == applied_.end() ? std::vector<Json>{} : it->second;
}

// With Items the usual key is still present but null, which tests a client that checks for the key
// and not for its value. The return after the switch covers a value outside the enumerators.
Json CalibrationRuntimeSim::list(const char* ownKey, const Json& items) const {
  switch (listKey_) {
    case ListKey::Own: return Json{{ownKey, items}};
    case ListKey::Items: return Json{{ownKey, nullptr}, {"items", items}};
    case ListKey::Data: return Json{{"data", items}};
  }
  return Json{{ownKey, items}};
}

Json CalibrationRuntimeSim::wrapped(const char* key, const Json& object) const {
  return wrap_ ? Json{{key, object}} : object;
}

// Reads session_ without a check, so a caller must make sure a session is open. Samples appear as
// counts; the samples listing carries them in full.
Json CalibrationRuntimeSim::sessionJson() const {
  return Json{{"sessionId", session_->sessionId}, {"status", "sampling"},       {"cameraId", session_->cameraId},
              {"profileId", session_->profileId}, {"boardId", session_->boardId}, {"acceptedSamples", session_->accepted},
              {"rejectedSamples", session_->rejected}, {"startedAt", session_->startedAt}};
}

// Zero means either that the path is not held or that it is held with nothing waiting.
int CalibrationRuntimeSim::heldReplies(const std::string& path) const {
  const auto it = held_.find(path);
  return it == held_.end() ? 0 : static_cast<int>(it->second.size());
}

void CalibrationRuntimeSim::releaseReplies(const std::string& path) {
  const auto it = held_.find(path);
  if (it == held_.end()) return;
  // The queue is moved out and the entry erased before the replies are sent. Were the path still
  // in held_, reply() would queue each one again.
  const std::vector<HeldReply> waiting = std::move(it->second);
  held_.erase(it);
  for (const HeldReply& held : waiting) reply(held.exchange, path, held.status, held.body);
}

// The hold is tested before the fault, and the true status and body are what is stored, so a fault
// set or cleared during the wait decides what is finally sent. Paths are keys without the prefix
// and query, such as "runtime/health".
void CalibrationRuntimeSim::reply(const std::shared_ptr<tools::HttpPeerExchange>& exchange, const std::string& path,
                                  int status, const Json& body) {
  if (const auto hold = held_.find(path); hold != held_.end()) {
    hold->second.push_back({exchange, status, body});
    return;
  }
  const auto fault = pathFaults_.find(path);
  if (fault == pathFaults_.end()) {
    exchange->respond(status, dump(body), {{"Content-Type", "application/json"}});
    return;
  }
  const PathFault& f = fault->second;
  switch (f.kind) {
    case PathFault::Kind::Status:
      exchange->respond(f.status, dump(f.reason.empty() ? Json{{"message", "failed"}} : Json{{"reason", f.reason}}),
                        {{"Content-Type", "application/json"}});
      return;
    case PathFault::Kind::NotJson:
      exchange->respond(f.status, "<html>runtime</html>", {{"Content-Type", "text/html"}});
      return;
    case PathFault::Kind::BareArray:
      exchange->respond(200, "[1,2,3]", {{"Content-Type", "application/json"}});
      return;
    case PathFault::Kind::Latin1Charset:
      // The "é" in the camera's display name becomes the single byte 0xE9 here, which is not valid
      // UTF-8 on its own, so the cameras reply shows whether a client decodes by the declared
      // character set.
      exchange->respond(status, QString::fromStdString(body.dump()).toLatin1(),
                        {{"Content-Type", "application/json; charset=iso-8859-1"}});
      return;
    case PathFault::Kind::Latin1Plain:
      exchange->respond(status, QString::fromStdString(body.dump()).toLatin1(), {{"Content-Type", "text/plain"}});
      return;
    case PathFault::Kind::Oversized: {
      QByteArray big = "{\"pad\":\"";
      // The text around the padding takes 10 bytes, 8 before and 2 after, so bytes = 100 gives 90
      // fillers and a body of exactly 100. A value below 10 still gives 10 bytes.
      big.append(QByteArray(std::max<qint64>(0, f.bytes - 10), 'x'));
      big.append("\"}");
      exchange->respond(200, big, {{"Content-Type", "application/json"}});
      return;
    }
    case PathFault::Kind::Stalled: return;
    case PathFault::Kind::Body:
      exchange->respond(f.status, f.body, {{"Content-Type", "application/json"}});
      return;
  }
}

void CalibrationRuntimeSim::handle(const tools::HttpPeerRequest& request,
                                   const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
  QByteArray target = request.target;
  // The query is cut before logging and matching, so neither the events nor the fault and hold
  // keys contain it. A target outside the prefix leaves an empty path and ends in a 404.
  if (const qsizetype query = target.indexOf('?'); query >= 0) target.truncate(query);
  events_.append(QString::fromLatin1(request.method) + ' ' + QString::fromUtf8(target));
  const QByteArray prefix = "/api/calibration/";
  const std::string path = target.startsWith(prefix) ? target.mid(prefix.size()).toStdString() : std::string();
  // Every method other than POST takes the reading branches below.
  const bool post = request.method == "POST";
  auto notFound = [&](const char* reason) { reply(exchange, path, 404, Json{{"reason", reason}}); };
  auto conflict = [&](const char* reason) { reply(exchange, path, 409, Json{{"reason", reason}}); };
  if (path.empty() || !running_) {
    // A runtime that does not run serves nothing; faults still answer for their path.
    if (!path.empty() && pathFaults_.count(path) != 0) {
      // There is no true reply to alter here, so the Latin-1 faults send this empty object with
      // status 200.
      reply(exchange, path, 200, Json::object());
      return;
    }
    notFound("runtime_unavailable");
    return;
  }
  // A start is refused for an unknown arm and arms are not removed, so the lookup finds an
  // existing entry while the runtime runs.
  const std::string camera = arms_[serial_];
  if (path == "runtime/health" && !post) {
    if (healthFault_ == CalibrationHealthFault::NotFound) return notFound("runtime_unavailable");
    const bool isReady = ready() && healthFault_ != CalibrationHealthFault::Starting;
    Json health{{"ok", isReady},
                {"status", isReady ? "ready" : "starting"},
                {"serial", healthFault_ == CalibrationHealthFault::OtherSerial ? serial_ + "-other" : serial_},
                {"version", opt_.version}};
    if (healthFault_ == CalibrationHealthFault::NoOk) health.erase("ok");
    return reply(exchange, path, 200, health);
  }
  if (path == "runtime/heartbeat" && post) {
    // Failing heartbeats count too, and the count carries on over a stop and restart. With
    // failHeartbeatsFrom(3), the first two succeed and the third and later ones fail.
    ++heartbeats_;
    if (heartbeatFailFrom_ > 0 && heartbeats_ >= heartbeatFailFrom_) {
      // Sent directly, so neither a hold nor a path fault touches this failure. Successful
      // heartbeats do go through reply().
      exchange->respond(503, dump(Json{{"reason", "runtime_unavailable"}}), {{"Content-Type", "application/json"}});
      return;
    }
    return reply(exchange, path, 200, Json{{"ok", true}});
  }
  if (path == "cameras" && !post) {
    return reply(exchange, path, 200,
                 list("cameras", Json::array({Json{{"cameraId", camera},
                                                   {"displayName", "Caméra " + camera},
                                                   {"backend", "sim"},
                                                   {"status", "ready"},
                                                   {"defaultProfileId", camera + "-640x480"}}})));
  }
  if (path == "profiles" && !post) {
    // The focal length is 600 px on both axes, and the principal point (320, 240) is the centre of
    // the 640x480 image.
    Json matrix = Json::array({Json::array({600.0, 0.0, 320.0}), Json::array({0.0, 600.0, 240.0}),
                               Json::array({0.0, 0.0, 1.0})});
    return reply(exchange, path, 200,
                 list("profiles", Json::array({Json{{"profileId", camera + "-640x480"},
                                                    {"cameraId", camera},
                                                    {"imageWidth", 640},
                                                    {"imageHeight", 480},
                                                    {"cameraMatrix", matrix},
                                                    {"distCoeffs", Json::array({0.01, -0.02, 0.0, 0.0, 0.0})},
                                                    {"source", "factory"}}})));
  }
  if (path == "preview/frame.jpg" && !post) {
    const QByteArray frame = frameSource_ ? frameSource_() : QByteArray();
    // reply() carries JSON, so a real frame goes out directly, while a path fault or an empty
    // frame takes the JSON route. Holding this path therefore delays the JSON answers but not a
    // frame.
    if (pathFaults_.count(path) != 0 || frame.isEmpty()) return reply(exchange, path, 404, Json{{"reason", "no_frame"}});
    exchange->respond(200, frame, {{"Content-Type", "image/jpeg"}});
    return;
  }
  if (path == "boards" && !post) return reply(exchange, path, 200, list("boards", kBoards));
  if (path == "session/current" && !post) {
    if (!session_) return notFound("session_not_started");
    return reply(exchange, path, 200, wrapped("session", sessionJson()));
  }
  if (path == "samples" && !post) {
    if (!session_) return notFound("session_not_started");
    reply(exchange, path, 200, list("samples", Json(session_->samples)));
    // The listing is built before the sample is added, so it lacks a sample whose event follows,
    // even if the reply is held. The exchange clears the request, making it happen once; a listing
    // refused for want of a session leaves it armed.
    if (const std::optional<bool> accepted = std::exchange(sampleAfterListing_, std::nullopt)) addSample(*accepted);
    return;
  }
  if (path == "result/current" && !post) {
    if (!currentResult_) return notFound("result_not_ready");
    return reply(exchange, path, 200, wrapped("result", *currentResult_));
  }
  if (path == "session/start" && post) {
    // Parsing without exceptions turns a broken body into a discarded value. Its cameraId then
    // reads as empty, and the request gets the same 400 "no_camera" as a wrong camera.
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (textOf(body, "cameraId") != camera) return reply(exchange, path, 400, Json{{"reason", "no_camera"}});
    ++sessionCounter_;
    Session session;
    session.sessionId = "session-" + std::to_string(sessionCounter_);
    session.cameraId = textOf(body, "cameraId");
    session.profileId = textOf(body, "profileId");
    session.boardId = textOf(body, "boardId");
    session.startedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    // An open session is replaced without a close or an event, and its result is dropped so that
    // it cannot be applied under the new one. The timers are synced after the session is set, or
    // they would stay off.
    session_ = std::move(session);
    currentResult_.reset();
    syncTimers();
    return reply(exchange, path, 200, wrapped("session", sessionJson()));
  }
  if (path == "session/close" && post) {
    // A missing session is a 409 for the posted actions but a 404 for the reads.
    if (!session_) return conflict("session_not_started");
    closeSession();
    return reply(exchange, path, 200, Json{{"ok", true}});
  }
  if (path == "solve" && post) {
    if (!session_) return conflict("session_not_started");
    if (session_->accepted == 0) return conflict("result_not_ready");
    ++resultCounter_;
    // A camera 5 cm ahead of the flange, looking along the tool axis, tilted a little per result.
    const double tilt = 0.02 * resultCounter_;
    // A rotation about the z axis by 0.02 rad per result, so the first is turned 0.02 and the
    // second 0.04, and a client can tell them apart by the matrix. The last column adds offsets of
    // 0.03 in y and 0.05 in z.
    Json matrix = Json::array({Json::array({std::cos(tilt), -std::sin(tilt), 0.0, 0.0}),
                               Json::array({std::sin(tilt), std::cos(tilt), 0.0, 0.03}),
                               Json::array({0.0, 0.0, 1.0, 0.05}), Json::array({0.0, 0.0, 0.0, 1.0})});
    currentResult_ = Json{{"resultId", "result-" + std::to_string(resultCounter_)},
                          {"sessionId", session_->sessionId},
                          {"gripperToCameraMatrix", matrix},
                          {"reprojectionRmsPx", 0.35},
                          {"consistencyErrorMm", 0.8},
                          {"consistencyAngleDeg", 0.12},
                          {"sampleCount", session_->accepted},
                          {"status", "solved"}};
    // The event is sent before the reply and does not depend on it, so a client may hear of the
    // result before its solve request is answered. The session stays open, and solving again
    // replaces the current result.
    broadcast(Json{{"type", "result_ready"}, {"resultId", (*currentResult_)["resultId"]}});
    return reply(exchange, path, 200, wrapped("result", *currentResult_));
  }
  if (path == "result/apply" && post) {
    if (!currentResult_) return conflict("result_not_ready");
    // Works on a copy, so the current result keeps the status "solved" and can be applied again.
    // Each apply adds an entry, even for the same result, and needs no open session.
    Json applied = *currentResult_;
    applied["status"] = "applied";
    applied_[serial_].push_back(applied);
    return reply(exchange, path, 200, wrapped("result", applied));
  }
  if (path == "result/rollback" && post) {
    std::vector<Json>& history = applied_[serial_];
    // Two entries are needed, since the last one is removed and the one before it becomes active.
    // After result-1 and result-2, one rollback returns result-1 and a second gets a 409, so a
    // rollback does not empty the history.
    if (history.size() < 2) return conflict("result_not_ready");
    history.pop_back();
    return reply(exchange, path, 200, wrapped("result", history.back()));
  }
  // Reached by unknown paths and by known ones requested with the wrong kind of method.
  notFound("not_found");
}

}  // namespace vision_sim
