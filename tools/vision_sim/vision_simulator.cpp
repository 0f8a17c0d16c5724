/*
 * Answers preview, capture and calibration clients from state that control commands set, with
 * pictures drawn by one shared timer. handleControl marks a camera or the capture runtime as
 * running and syncFrameTimer starts the timer; drawFrame then replaces latestFrame_ and sets the
 * has-frame flags that the HTTP handlers check. All runtimes therefore show the same picture, and
 * the flags alone decide who may see it. Faults and the response delay act only while an answer is
 * made, so clearing them brings back the true state.
 */
#include "tools/vision_sim/vision_simulator.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace vision_sim {

namespace {

// A missing key and a value of another type both read as empty, so a malformed command ends in a
// refusal or in no reply instead of an exception.
std::string textOf(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QByteArray dump(const Json& json) { return QByteArray::fromStdString(json.dump()); }

// The path of a request target (without its query), split into its segments, each decoded.
QStringList pathSegments(const QByteArray& target) {
  QByteArray path = target;
  const qsizetype query = path.indexOf('?');
  if (query >= 0) path.truncate(query);
  QStringList segments;
  // Splitting comes before decoding, so an encoded slash stays inside its segment. Empty pieces
  // are dropped: /api/cameras/cam%201/health?t=5 gives api, cameras, "cam 1" and health.
  for (const QByteArray& raw : path.split('/')) {
    if (raw.isEmpty()) continue;
    segments.append(QUrl::fromPercentEncoding(raw));
  }
  return segments;
}

// Segments of a seven-segment digit: a b c d e f g.
constexpr unsigned char kDigitSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// The digit indexes the table directly and must lie in 0 to 9; drawFrame ensures this with a
// remainder by 10.
void drawDigit(QPainter& p, int digit, QRectF box) {
  const double w = box.width();
  const double h = box.height();
  // The stroke is 18 % of the digit width but at least 2 pixels, so tiny frames stay readable. At
  // a frame height of 240 a digit is about 29 wide and its stroke about 5.2.
  const double t = std::max(2.0, w * 0.18);
  const QRectF segs[7] = {
      {box.left(), box.top(), w, t},                       // a
      {box.right() - t, box.top(), t, h / 2},              // b
      {box.right() - t, box.top() + h / 2, t, h / 2},      // c
      {box.left(), box.bottom() - t, w, t},                // d
      {box.left(), box.top() + h / 2, t, h / 2},           // e
      {box.left(), box.top(), t, h / 2},                   // f
      {box.left(), box.top() + h / 2 - t / 2, w, t},       // g
  };
  for (int i = 0; i < 7; ++i) {
    // Bit i of the table entry switches on segs[i], so the rectangles must keep the order a to g.
    if (kDigitSegments[digit] & (1 << i)) p.fillRect(segs[i], Qt::white);
  }
}

}  // namespace

namespace {

CalibrationRuntimeOptions calibrationOptions(const VisionOptions& options) {
  CalibrationRuntimeOptions out;
  out.address = options.address;
  out.port = options.calibrationPort;
  return out;
}

}  // namespace

// opt_ is declared before calibration_ in the class and so is already filled when
// calibrationOptions reads it. Swapping the two members would make it read an unset opt_.
VisionSimulator::VisionSimulator(VisionOptions options, QObject* parent)
    : QObject(parent), opt_(std::move(options)), calibration_(calibrationOptions(opt_)) {
  // Calibration gets the shared picture too, and an empty array while it is not running.
  calibration_.setFrameSource([this] { return calibration_.running() ? latestFrame_ : QByteArray(); });
  connect(&calibration_, &CalibrationRuntimeSim::logLine, this, &VisionSimulator::logLine);
  // A running calibration blocks new starts and also needs frames, hence the timer update.
  // Previews that already run are not stopped by it.
  connect(&calibration_, &CalibrationRuntimeSim::runningChanged, this, [this](bool running) {
    calibrationHolds_ = running;
    syncFrameTimer();
  });
  preview_.setHandler([this](const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    handlePreview(request, exchange);
  });
  capture_.setHandler([this](const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    handleCapture(request, exchange);
  });
  // Both capture addresses share one handler, so they report the same state and write to the same
  // event list.
  secondCapture_.setHandler(
      [this](const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
        handleCapture(request, exchange);
      });
  // A coarse timer may be off by some percent of its interval, which would show in the frame rate.
  frameTimer_.setTimerType(Qt::PreciseTimer);
  connect(&frameTimer_, &QTimer::timeout, this, [this] { drawFrame(); });
}

VisionSimulator::~VisionSimulator() { stop(); }

// All or nothing: a failure at any step closes the ports opened by the steps before it, so a
// failed start leaves no listener of those behind.
bool VisionSimulator::start(QString* error) {
  if (!preview_.listen(opt_.address, opt_.previewPort)) {
    if (error) *error = QStringLiteral("cannot listen on the preview port %1").arg(opt_.previewPort);
    return false;
  }
  if (!capture_.listen(opt_.address, opt_.capturePort)) {
    preview_.close();
    if (error) *error = QStringLiteral("cannot listen on the capture port %1").arg(opt_.capturePort);
    return false;
  }
  // Uses the port really opened, not the option: with capturePort 0 the system has chosen one by
  // now, and the second address must answer on the same number.
  if (opt_.secondAddress && !secondCapture_.listen(*opt_.secondAddress, capture_.port())) {
    preview_.close();
    capture_.close();
    if (error) *error = QStringLiteral("cannot listen on the capture port %1 of %2").arg(capture_.port()).arg(opt_.secondAddress->toString());
    return false;
  }
  if (!calibration_.start(error)) {
    preview_.close();
    capture_.close();
    secondCapture_.close();
    return false;
  }
  log(QStringLiteral("vision runtimes on %1: preview %2, capture %3, calibration %4")
          .arg(opt_.address.toString())
          .arg(preview_.port())
          .arg(capture_.port())
          .arg(calibration_.port()));
  return true;
}

// Ends drawing and serving only. The cameras, their running flags, the events and the latest frame
// stay as they are.
void VisionSimulator::stop() {
  frameTimer_.stop();
  preview_.close();
  capture_.close();
  secondCapture_.close();
  calibration_.stop();
}

quint16 VisionSimulator::previewPort() const { return preview_.port(); }
quint16 VisionSimulator::calibrationPort() const { return calibration_.port(); }
quint16 VisionSimulator::capturePort() const { return capture_.port(); }

// Adding a known id again replaces its serial but keeps its running and disabled flags.
void VisionSimulator::addCamera(const std::string& serial, const std::string& cameraId) {
  cameras_[cameraId].serial = serial;
  calibration_.addArm(serial, cameraId);
}

void VisionSimulator::setCameraDisabled(const std::string& serial, bool disabled) {
  // The map is keyed by camera id, so finding a serial takes a full pass. A preview that already
  // runs goes on; the flag is read at the next start command.
  for (auto& [id, camera] : cameras_) {
    if (camera.serial == serial) camera.disabled = disabled;
  }
}

// Writes the same flag as the calibration runtime's runningChanged signal, so the later of the two
// wins.
void VisionSimulator::setCalibrationHoldsCamera(bool held) { calibrationHolds_ = held; }

bool VisionSimulator::previewRunning(const std::string& cameraId) const {
  const auto it = cameras_.find(cameraId);
  return it != cameras_.end() && it->second.running;
}

bool VisionSimulator::captureRunning() const { return captureRunning_; }

void VisionSimulator::setFrameSize(int width, int height) {
  // At least 16 pixels a side. The new size shows from the next drawn frame; latestFrame_ keeps
  // the old one until then.
  opt_.frameWidth = std::max(16, width);
  opt_.frameHeight = std::max(16, height);
}

void VisionSimulator::setFrameRate(double hz) {
  // The limits keep the interval between 10000 ms at 0.1 Hz and 4 ms at 240 Hz. An active timer is
  // restarted to take the new interval; an idle one gets it from syncFrameTimer.
  opt_.frameRateHz = std::clamp(hz, 0.1, 240.0);
  if (frameTimer_.isActive()) frameTimer_.start(static_cast<int>(std::lround(1000.0 / opt_.frameRateHz)));
}

void VisionSimulator::setHealthFault(HealthFault fault) { healthFault_ = fault; }

void VisionSimulator::setFrameFault(FrameFault fault, const std::string& reason, qint64 bytes) {
  frameFault_ = fault;
  frameFaultReason_ = reason;
  // Choosing any other fault releases the large body again.
  oversizedBody_ = fault == FrameFault::Oversized ? QByteArray(bytes, '\xAB') : QByteArray();
}

void VisionSimulator::setResponseDelay(std::chrono::milliseconds delay) { responseDelay_ = delay; }

void VisionSimulator::log(const QString& line) { emit logLine(line); }

qint64 VisionSimulator::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

// With a start-up time of 200 ms, a runtime started at 1000 is ready from 1200 on. Only the start
// moment is stored, so a changed start-up time also affects runtimes already started.
bool VisionSimulator::isReady(qint64 startedAtMs) const { return nowMs() - startedAtMs >= opt_.startupTime.count(); }

// Calibration sees each message first, and its reply ends the matter. An empty result means that
// no vision runtime knows the type, so the caller can treat the message as something else.
std::optional<Json> VisionSimulator::handleControl(const Json& m) {
  if (std::optional<Json> reply = calibration_.handleControl(m)) return reply;
  const std::string type = textOf(m, "type");
  if (type == "start_camera_preview" || type == "stop_camera_preview") {
    const std::string cameraId = textOf(m, "camera_id");
    // Logged before any check, so refused commands appear in events() as well.
    events_.append(QStringLiteral("control %1 %2").arg(QString::fromStdString(type), QString::fromStdString(cameraId)));
    const bool start = type == "start_camera_preview";
    Json reply{{"type", start ? "camera_preview_ack" : "camera_preview_stop_ack"}};
    const auto it = cameras_.find(cameraId);
    auto refuse = [&](const char* reason) {
      reply["status"] = "rejected";
      reply["reason"] = reason;
      reply["camera_id"] = cameraId;
      return reply;
    };
    if (it == cameras_.end()) return refuse("camera_not_found");
    Camera& camera = it->second;
    // Stopping is handled before the disabled and calibration checks, so it works in both states.
    // Clearing hasFrame makes the frame endpoint answer 404 at once, even though latestFrame_
    // still holds a picture.
    if (!start) {
      const bool was = camera.running;
      camera.running = false;
      camera.hasFrame = false;
      syncFrameTimer();
      if (was) log(QStringLiteral("preview of %1 stopped").arg(QString::fromStdString(cameraId)));
      reply["status"] = was ? "stopped" : "not_running";
      reply["camera_id"] = cameraId;
      return reply;
    }
    // A camera that is both disabled and held by calibration reports camera_disabled.
    if (camera.disabled) return refuse("camera_disabled");
    if (calibrationHolds_) return refuse("busy_by_calibration");
    const bool was = camera.running;
    // A repeated start must not touch the start time or hasFrame, or a ready preview would fall
    // back to starting and lose its picture.
    if (!was) {
      camera.running = true;
      camera.hasFrame = false;
      camera.startedAtMs = nowMs();
      log(QStringLiteral("preview of %1 started").arg(QString::fromStdString(cameraId)));
    }
    syncFrameTimer();
    reply["status"] = was ? "already_running" : "started";
    reply["camera_id"] = cameraId;
    reply["version"] = opt_.version;
    return reply;
  }
  if (type == "start_capture_runtime") {
    const std::string sn = textOf(m, "sn");
    events_.append(QStringLiteral("control %1 %2").arg(QString::fromStdString(type), QString::fromStdString(sn)));
    Json reply{{"type", "capture_runtime_ack"}, {"serial", sn}};
    bool known = false;
    bool disabled = false;
    // The command names the arm, not the camera, so the serial has to be searched for. An empty or
    // unknown one is refused below unless a camera was added with it.
    for (const auto& [id, camera] : cameras_) {
      if (camera.serial == sn) {
        known = true;
        disabled = camera.disabled;
      }
    }
    auto refuse = [&](const char* reason) {
      reply["status"] = "rejected";
      reply["reason"] = reason;
      return reply;
    };
    if (!known) return refuse("not_connected");
    if (disabled) return refuse("camera_disabled");
    if (calibrationHolds_) return refuse("busy");
    // There is one capture runtime for all arms. A start for another serial takes it over with a
    // new start time and no frame, while the same serial gets already_running.
    const bool was = captureRunning_ && captureSerial_ == sn;
    if (!was) {
      captureRunning_ = true;
      captureSerial_ = sn;
      captureStartedAtMs_ = nowMs();
      captureHasFrame_ = false;
      log(QStringLiteral("capture runtime of %1 started").arg(QString::fromStdString(sn)));
    }
    syncFrameTimer();
    reply["status"] = was ? "already_running" : "started";
    reply["version"] = opt_.version;
    return reply;
  }
  return std::nullopt;
}

void VisionSimulator::answer(const std::shared_ptr<tools::HttpPeerExchange>& exchange, int status,
                             const QByteArray& body, const QByteArray& contentType) {
  // Everything is captured by value because a delayed send runs after this function has returned;
  // the shared pointer keeps the exchange alive until then.
  auto send = [exchange, status, body, contentType] {
    exchange->respond(status, body, {{"Content-Type", contentType}});
  };
  if (responseDelay_.count() > 0) {
    exchange->after(responseDelay_, send);
  } else {
    send();
  }
}

void VisionSimulator::answerFrame(const std::shared_ptr<tools::HttpPeerExchange>& exchange, bool hasFrame) {
  // The fault is looked at before the real state, so it also answers for stopped runtimes and
  // unknown cameras.
  switch (frameFault_) {
    case FrameFault::None: break;
    case FrameFault::NotFound:
      answer(exchange, 404, dump(Json{{"reason", "no_frame"}}), "application/json");
      return;
    case FrameFault::Unavailable:
      answer(exchange, 503, dump(Json{{"reason", frameFaultReason_}, {"message", "preview unavailable"}}),
             "application/json");
      return;
    case FrameFault::Stalled: return;  // the head never comes; the client gives up
    case FrameFault::Oversized:
      answer(exchange, 200, oversizedBody_, "image/jpeg");
      return;
  }
  // Both checks are needed: latestFrame_ may date from another camera or an earlier run, and
  // hasFrame tells whether one was drawn since this start.
  if (!hasFrame || latestFrame_.isEmpty()) {
    answer(exchange, 404, dump(Json{{"reason", "no_frame"}}), "application/json");
    return;
  }
  // Counts true pictures only, at the time of the request; the oversized body is not counted
  // although it also answers 200.
  ++framesServed_;
  answer(exchange, 200, latestFrame_, "image/jpeg");
}

void VisionSimulator::handlePreview(const tools::HttpPeerRequest& request,
                                    const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
  events_.append(QStringLiteral("GET ") + QString::fromUtf8(request.target));
  const QStringList segments = pathSegments(request.target);
  // The only accepted shape is api/cameras/ID/health or api/cameras/ID/frame.jpg, four segments in
  // all.
  if (segments.size() != 4 || segments[0] != QLatin1String("api") || segments[1] != QLatin1String("cameras")) {
    answer(exchange, 404, dump(Json{{"reason", "not_found"}}), "application/json");
    return;
  }
  const std::string cameraId = segments[2].toStdString();
  const auto it = cameras_.find(cameraId);
  const Camera* camera = it == cameras_.end() ? nullptr : &it->second;
  if (segments[3] == QLatin1String("health")) {
    if (healthFault_ == HealthFault::NotFound || camera == nullptr) {
      answer(exchange, 404, dump(Json{{"reason", "not_found"}}), "application/json");
      return;
    }
    Json health;
    const bool running = camera->running;
    // The Starting fault only holds back ready. A stopped camera still reports stopped, with ok
    // false.
    const bool ready = running && isReady(camera->startedAtMs) && healthFault_ != HealthFault::Starting;
    health["ok"] = running;
    health["status"] = !running ? "stopped" : ready ? "ready" : "starting";
    health["camera_id"] = healthFault_ == HealthFault::OtherIdentity ? cameraId + "-other" : cameraId;
    health["version"] = opt_.version;
    if (healthFault_ == HealthFault::NoOk) health.erase("ok");
    answer(exchange, 200, dump(health), "application/json");
    return;
  }
  if (segments[3] == QLatin1String("frame.jpg")) {
    answerFrame(exchange, camera != nullptr && camera->running && camera->hasFrame);
    return;
  }
  answer(exchange, 404, dump(Json{{"reason", "not_found"}}), "application/json");
}

void VisionSimulator::handleCapture(const tools::HttpPeerRequest& request,
                                    const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
  events_.append(QStringLiteral("GET ") + QString::fromUtf8(request.target));
  const QStringList segments = pathSegments(request.target);
  const QString path = segments.join(QLatin1Char('/'));
  if (path == QLatin1String("api/capture/runtime/health")) {
    if (healthFault_ == HealthFault::NotFound) {
      answer(exchange, 404, dump(Json{{"reason", "not_found"}}), "application/json");
      return;
    }
    // Before the first start this health answers 200 with stopped and an empty serial, whereas the
    // preview health answers 404 for a camera it does not know.
    const bool ready = captureRunning_ && isReady(captureStartedAtMs_) && healthFault_ != HealthFault::Starting;
    Json health;
    health["ok"] = captureRunning_;
    health["status"] = !captureRunning_ ? "stopped" : ready ? "ready" : "starting";
    health["serial"] = healthFault_ == HealthFault::OtherIdentity ? captureSerial_ + "-other" : captureSerial_;
    health["version"] = opt_.version;
    if (healthFault_ == HealthFault::NoOk) health.erase("ok");
    answer(exchange, 200, dump(health), "application/json");
    return;
  }
  if (path == QLatin1String("api/capture/preview/frame.jpg")) {
    answerFrame(exchange, captureRunning_ && captureHasFrame_);
    return;
  }
  answer(exchange, 404, dump(Json{{"reason", "not_found"}}), "application/json");
}

void VisionSimulator::syncFrameTimer() {
  // Nothing in this class sets captureRunning_ back to false, so after a capture start the timer
  // runs until stop().
  bool needed = captureRunning_ || calibration_.running();
  for (const auto& [id, camera] : cameras_) needed = needed || camera.running;
  // An active timer is left alone, since restarting it on each command would put off the next
  // frame. At 30 Hz the interval rounds to 33 ms.
  if (needed && !frameTimer_.isActive()) {
    frameTimer_.start(static_cast<int>(std::lround(1000.0 / opt_.frameRateHz)));
  } else if (!needed) {
    frameTimer_.stop();
  }
}

void VisionSimulator::drawFrame() {
  const int w = opt_.frameWidth;
  const int h = opt_.frameHeight;
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(28, 38, 52));
  {
    // The inner block ends the painter before the image is encoded.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A grid that shows scaling.
    p.setPen(QColor(60, 78, 98));
    // At 320x240 the lines lie 20 and 26 pixels apart; the minimum of 8 keeps the step from
    // reaching zero on small frames.
    for (int x = 0; x < w; x += std::max(8, w / 16)) p.drawLine(x, 0, x, h);
    for (int y = 0; y < h; y += std::max(8, h / 9)) p.drawLine(0, y, w, y);
    // The moving mark: once across the picture every 3 s at 30 frames a second.
    const double phase = static_cast<double>(framesDrawn_ % 90) / 90.0;
    const double radius = std::max(4.0, h * 0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 170, 40));
    // The centre stays one radius away from both sides, so the mark is never cut off. At 320x240
    // the radius is 19.2, and frame 45 puts the centre at 19.2 + 0.5 * 281.6 = 160.
    p.drawEllipse(QPointF(radius + phase * (w - 2 * radius), h * 0.7), radius, radius);
    // The counter, six digits.
    const double digitH = h * 0.22;
    const double digitW = digitH * 0.55;
    qint64 n = framesDrawn_;
    // Filled from the right: 1234 shows as 001234, and after 999999 the display begins again at
    // zero. The first frame shows 000000, as the count is raised after drawing.
    for (int i = 5; i >= 0; --i) {
      const QRectF box(w * 0.06 + i * digitW * 1.35, h * 0.12, digitW, digitH);
      drawDigit(p, static_cast<int>(n % 10), box);
      n /= 10;
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(opt_.jpegQuality);
  writer.write(image);
  // An answer still waiting for its delay holds its own value of the old frame, so this
  // replacement cannot change it.
  latestFrame_ = bytes;
  ++framesDrawn_;
  // A camera started between two ticks waits for the next one. Since the first tick usually comes
  // before the start-up time is over, a frame can be served while health still reads starting.
  for (auto& [id, camera] : cameras_) {
    if (camera.running) camera.hasFrame = true;
  }
  if (captureRunning_) captureHasFrame_ = true;
}

}  // namespace vision_sim
