/*
 * Plays a controller's update service: it parses HTTP requests by hand, takes a package through
 * preflight, upload and apply, and then acts out the reboot. onReadyRead() collects the head of a
 * request and either streams the upload through MultipartReader to finishUpload() or gathers the
 * body for handle(). Both move state_ on, which also decides what later requests are told: apply
 * needs an accepted upload, and a new preflight discards the earlier one. After an apply,
 * planTimer_ leads to reboot(), which drops the server and its sockets, and then to comeBack(),
 * which sets the planned outcome.
 */
#include "tools/ota_device/ota_device.h"

#include "tools/ota_device/multipart_reader.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tools {
namespace {

using nlohmann::ordered_json;

// Compared with the declared Content-Length, so a large request is refused before its body is
// gathered. Streamed uploads are exempt.
constexpr qint64 kMaxJsonRequestBytes = 1024 * 1024;

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

OtaDeviceAnswer refusal(const char* reason, int status = 400) {
  return OtaDeviceAnswer{status, ordered_json{{"ok", false}, {"reason", reason}}, std::nullopt};
}

OtaDeviceAnswer okAnswer() { return OtaDeviceAnswer{200, ordered_json{{"ok", true}}, std::nullopt}; }

// A missing key and a value that is no string both give an empty text, so callers need one test
// for either.
QString textOf(const ordered_json& json, const char* key) {
  const auto found = json.find(key);
  return found != json.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

}  // namespace

// State of one socket, which serves a single request. received counts the body bytes given to the
// multipart reader, while fileBytes counts just the content of the "package" part; boundaries and
// text fields make the first larger.
struct OtaDevice::Connection {
  QByteArray buffer;
  bool headDone = false;
  bool answered = false;
  QByteArray method;
  QString path;
  qint64 contentLength = 0;
  qint64 received = 0;
  // A streamed upload.
  std::unique_ptr<MultipartReader> multipart;
  std::unique_ptr<QCryptographicHash> hash;
  qint64 fileBytes = 0;
};

OtaDevice::OtaDevice(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
  connect(server_, &QTcpServer::newConnection, this, &OtaDevice::onNewConnection);
}

OtaDevice::~OtaDevice() { close(); }

bool OtaDevice::listen(quint16 port) {
  if (!server_->listen(QHostAddress::LocalHost, port)) return false;
  // Kept because port 0 lets the system choose, and comeBack() must reopen on the same number for
  // clients to find the device again.
  port_ = server_->serverPort();
  return true;
}

void OtaDevice::close() {
  // Cancels a reboot still waiting for its applying time; reboot() below does the actual closing.
  if (planTimer_) planTimer_->stop();
  reboot();
}

bool OtaDevice::isOnline() const { return server_->isListening(); }

void OtaDevice::setSilent(const QString& path, bool silent) {
  // Removing first keeps the path from being listed twice when it is silenced repeatedly.
  silent_.removeAll(path);
  if (silent) silent_.append(path);
}

ordered_json OtaDevice::info() const {
  ordered_json info = ordered_json::object();
  if (!legacy_) {
    info["product"] = product_.toStdString();
    info["releaseProduct"] = product_.toStdString();
    info["updaterProtocol"] = 2;
  }
  info["sw_version"] = version_.toStdString();
  info["bootstrap_version"] = bootstrapVersion_.toStdString();
  info["ota_state"] = state_.toStdString();
  info["targetPlatform"] = board_.toStdString();
  if (!legacy_) {
    info["ota_http_port"] = port_;
    info["arch"] = "aarch64";
  }
  if (controllerId_) info["controller_id"] = controllerId_->toStdString();
  // Merged last so that the patch wins over the fields above. By merge patch rules a null removes
  // a key: {"arch": null} drops arch from the reply.
  info.merge_patch(infoPatch_);
  return info;
}

ordered_json OtaDevice::statusJson() const {
  ordered_json status{{"state", state_.toStdString()}, {"currentVersion", version_.toStdString()}};
  if (!targetVersion_.isEmpty()) status["targetVersion"] = targetVersion_.toStdString();
  if (error_) status["error"] = error_->toStdString();
  return status;
}

void OtaDevice::setStatus(const QString& state, const std::optional<QString>& error) {
  state_ = state;
  error_ = error;
}

void OtaDevice::reboot() {
  server_->close();
  // The sockets are copied out and the map emptied before aborting, because abort() can emit
  // disconnected at once, and that handler removes from connections_. Changing the map while
  // walking it would break the loop.
  const auto sockets = connections_.keys();
  connections_.clear();
  for (QTcpSocket* socket : sockets) {
    socket->abort();
    socket->deleteLater();
  }
}

void OtaDevice::comeBack() {
  // A scripted status queue calls this without a reboot() before it, so the server may still be
  // listening.
  if (!server_->isListening()) server_->listen(QHostAddress::LocalHost, port_);
  state_ = plan_.finalState;
  error_ = plan_.error;
  // From 2.0.9 with target 2.1.0, an installing success reports 2.1.0 afterwards; a final state of
  // rolled_back leaves 2.0.9.
  if (state_ == QLatin1String("success") && plan_.installs) {
    if (!targetVersion_.isEmpty()) version_ = targetVersion_;
    legacy_ = false;  // a migration installs the new updater
  }
  if (plan_.controllerIdAfter) controllerId_ = plan_.controllerIdAfter;
}

void OtaDevice::onNewConnection() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    // The server owns the sockets it hands out; from here the device does.
    socket->setParent(this);
    connections_.insert(socket, std::make_shared<Connection>());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      connections_.remove(socket);
      socket->deleteLater();
    });
    // Bytes that came in before readyRead was connected would otherwise wait for a further signal.
    if (socket->bytesAvailable() > 0) onReadyRead(socket);
  }
}

void OtaDevice::respond(QTcpSocket* socket, int status, const QByteArray& body) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
          "\r\nConnection: close\r\n\r\n";
  socket->write(head + body);
  // Closes after the pending bytes are written, so the reply is not cut off.
  socket->disconnectFromHost();
}

void OtaDevice::respondJson(QTcpSocket* socket, const OtaDeviceAnswer& answer) {
  // A raw answer goes out unchanged, which allows bodies that are not JSON at all.
  respond(socket, answer.status, answer.raw ? *answer.raw : QByteArray::fromStdString(answer.body.dump()));
}

void OtaDevice::onReadyRead(QTcpSocket* socket) {
  const auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  // Holds the connection alive through this call: answering can end in the disconnected handler,
  // which removes the map's own reference while c is still in use.
  const std::shared_ptr<Connection> keep = *found;
  Connection& c = *keep;
  // Bytes after the answer are drained, not read as a second request.
  if (c.answered) {
    socket->readAll();
    return;
  }
  c.buffer += socket->readAll();
  if (!c.headDone) {
    const qsizetype end = c.buffer.indexOf("\r\n\r\n");
    if (end < 0) {
      if (c.buffer.size() > 64 * 1024) {
        c.answered = true;
        respond(socket, 400, R"({"ok":false,"reason":"invalid_request"})");
      }
      return;
    }
    const QList<QByteArray> lines = c.buffer.left(end).split('\n');
    // value() gives an empty text for absent items, so a malformed request line goes on with an
    // empty path instead of an index out of range.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    c.method = requestLine.value(0);
    QByteArray target = requestLine.value(1);
    // Paths are compared without their query: /ota/status?x=1 counts as /ota/status.
    if (const qsizetype q = target.indexOf('?'); q >= 0) target.truncate(q);
    c.path = QString::fromUtf8(target);
    QByteArray contentType;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      const QByteArray key = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      if (key == "content-length") c.contentLength = value.toLongLong();
      if (key == "content-type") contentType = value;
    }
    // What remains is the start of the body, which may have come along with the head.
    c.buffer.remove(0, end + 4);
    c.headDone = true;
    // Logged before the silent check, so requests left without an answer are recorded too.
    requests_.append(QString::fromLatin1(c.method) + QLatin1Char(' ') + c.path);
    if (silent_.contains(c.path)) {
      c.answered = true;  // takes the request, never answers
      return;
    }
    // With an injected answer for this path the upload is not streamed; it is gathered like other
    // bodies, under the same size cap, and handle() sends the answer.
    if (c.method == "POST" && c.path == QLatin1String("/ota/upload") && !answers_.contains(c.path)) {
      const qsizetype at = contentType.indexOf("boundary=");
      QByteArray boundary = at >= 0 ? contentType.mid(at + 9).trimmed() : QByteArray();
      if (boundary.startsWith('"') && boundary.endsWith('"') && boundary.size() >= 2) boundary = boundary.mid(1).chopped(1);
      if (boundary.isEmpty()) {
        c.answered = true;
        respondJson(socket, refusal("invalid_request"));
        return;
      }
      if (hashUploads_) c.hash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
      // A plain pointer suffices, as the connection owns the reader that owns this callback. A
      // shared pointer here would make a cycle and keep both alive for good.
      Connection* raw = &c;
      c.multipart = std::make_unique<MultipartReader>(boundary, [raw](const QByteArray& name, QByteArrayView bytes) {
        if (name != "package") return;
        if (raw->hash) raw->hash->addData(bytes);
        raw->fileBytes += bytes.size();
      });
    } else if (c.contentLength > kMaxJsonRequestBytes) {
      c.answered = true;
      respondJson(socket, refusal("request_too_large", 413));
      return;
    }
  }
  if (c.multipart) {
    // Bytes past the declared length are not fed: with 900 of 1000 received and 150 buffered, 100
    // are taken.
    const qint64 take = std::min<qint64>(c.buffer.size(), c.contentLength - c.received);
    c.received += take;
    if (!c.multipart->feed(QByteArrayView(c.buffer.constData(), take))) {
      c.answered = true;
      respondJson(socket, refusal("invalid_request"));
      return;
    }
    c.buffer.clear();
    if (c.received >= c.contentLength) finishUpload(socket, c);
    return;
  }
  // The head is parsed once; later calls return here until the body is whole. Without a
  // Content-Length the length is 0 and the request is handled at once.
  if (c.buffer.size() < c.contentLength) return;
  handle(socket, c);
}

void OtaDevice::finishUpload(QTcpSocket* socket, Connection& c) {
  c.answered = true;
  OtaDeviceUpload upload;
  for (const auto& [key, value] : c.multipart->fields()) upload.fields.insert(key, value);
  if (!c.multipart->files().isEmpty()) {
    upload.fileField = c.multipart->files().first().first;
    upload.fileName = c.multipart->files().first().second;
  }
  upload.size = c.fileBytes;
  // Without hashing, the upload is taken as carrying the hash its field names.
  upload.sha256 = c.hash ? QString::fromLatin1(c.hash->result().toHex())
                         : QString::fromLatin1(upload.fields.value("sha256")).toLower();
  OtaDeviceAnswer answer = okAnswer();
  // -1 stands for no size known from a preflight and turns the size check off.
  const qint64 expected = preflight_.contains("size") && preflight_["size"].is_number_integer()
                              ? preflight_["size"].get<qint64>()
                              : -1;
  // The first failing check names the reason. After a preflight for 1000 bytes, 1001 give
  // package_too_large and 999 invalid_request; the hash is compared once the size fits.
  if (!c.multipart->complete() || upload.fileField != "package") {
    answer = refusal("invalid_request");
  } else if (state_ == QLatin1String("applying")) {
    answer = refusal("ota_in_progress", 409);
  } else if (expected >= 0 && upload.size != expected) {
    answer = refusal(upload.size > expected ? "package_too_large" : "invalid_request");
  } else if (upload.sha256 != QString::fromLatin1(upload.fields.value("sha256")).toLower()) {
    answer = refusal("sha256_mismatch");
  } else {
    upload.accepted = true;
    state_ = QStringLiteral("uploaded");
  }
  // Stored for refused uploads as well, replacing an accepted one before it, so apply has to look
  // at the accepted flag.
  upload_ = upload;
  respondJson(socket, answer);
}

void OtaDevice::handle(QTcpSocket* socket, Connection& c) {
  c.answered = true;
  if (c.path == QLatin1String("/ota/status")) {
    ++statusRequests_;
    // Queued answers come before injected ones and are used up one per request, whatever the
    // method.
    if (!statusQueue_.isEmpty()) {
      respondJson(socket, statusQueue_.takeFirst());
      // The script ends with the reboot's end: the plan's final state from the next request on.
      if (statusQueue_.isEmpty() && comeBackAfterQueue_) {
        comeBackAfterQueue_ = false;
        comeBack();
      }
      return;
    }
  }
  // Stands ahead of the method and body checks, so an injected answer is sent even for a request
  // that would be refused.
  if (const auto injected = answers_.constFind(c.path); injected != answers_.constEnd()) {
    respondJson(socket, *injected);
    return;
  }
  if (c.method == "GET" && c.path == QLatin1String("/ota/info")) {
    respondJson(socket, OtaDeviceAnswer{200, info(), std::nullopt});
    return;
  }
  if (c.method == "GET" && c.path == QLatin1String("/ota/status")) {
    respondJson(socket, OtaDeviceAnswer{200, statusJson(), std::nullopt});
    return;
  }
  if (c.method != "POST" || (c.path != QLatin1String("/ota/preflight") && c.path != QLatin1String("/ota/apply"))) {
    respond(socket, 404, R"({"ok":false,"reason":"not_found"})");
    return;
  }
  // Parsing without exceptions turns broken JSON into a discarded value, which is no object and is
  // refused below.
  ordered_json body = ordered_json::parse(c.buffer.left(c.contentLength).toStdString(), nullptr, false);
  if (!body.is_object()) {
    respondJson(socket, refusal("invalid_request"));
    return;
  }
  if (state_ == QLatin1String("applying")) {
    respondJson(socket, refusal("ota_in_progress", 409));
    return;
  }
  if (textOf(body, "product") != product_) {
    respondJson(socket, refusal("product_kind_mismatch"));
    return;
  }
  if (textOf(body, "targetPlatform") != board_) {
    respondJson(socket, refusal("target_platform_mismatch"));
    return;
  }
  if (c.path == QLatin1String("/ota/preflight")) {
    if (textOf(body, "targetVersion").isEmpty() || textOf(body, "sha256").isEmpty() || !body.contains("size") ||
        !body["size"].is_number_integer()) {
      respondJson(socket, refusal("invalid_request"));
      return;
    }
    preflight_ = body;
    // An upload belongs to the preflight before it; after a new one the package must be sent
    // again.
    upload_.reset();
    respondJson(socket, okAnswer());
    return;
  }
  // Recorded before the upload check, so an apply refused for a missing package is kept as well.
  apply_ = body;
  if (!upload_ || !upload_->accepted) {
    respondJson(socket, refusal("package_not_uploaded"));
    return;
  }
  targetVersion_ = textOf(body, "targetVersion");
  state_ = QStringLiteral("applying");
  error_.reset();
  // The package is used up: another apply needs a fresh upload.
  upload_.reset();
  respondJson(socket, okAnswer());
  // Without an automatic plan the state stays at "applying" until something else changes it.
  if (plan_.automatic) {
    if (planTimer_) planTimer_->deleteLater();
    planTimer_ = new QTimer(this);
    planTimer_->setSingleShot(true);
    connect(planTimer_, &QTimer::timeout, this, [this] {
      reboot();
      // Starts the offline gap when the applying time is over, so the two durations add up.
      QTimer::singleShot(plan_.offlineFor, this, [this] { comeBack(); });
    });
    planTimer_->start(plan_.applyingFor);
  }
}

}  // namespace tools
