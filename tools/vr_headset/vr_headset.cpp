/*
 * Bytes from the TCP socket gather in in_: readHead takes the HTTP answer off the front,
 * readFrames cuts WebSocket frames from the rest, and onMessage answers control frames and records
 * the others with their arrival time. phase_ decides which of these steps run and whether data
 * frames may be sent. Every join goes through startTcp, which drops the old connection and resets
 * the state that belongs to it. On the way out, hand frames pass from sendHands through
 * sendJsonFrame and sendBinary to sendFrame, the one place that masks and writes. Scripts run on a
 * timer that may start before the connection is open.
 */
#include "tools/vr_headset/vr_headset.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cmath>
#include <numbers>

namespace vr_headset {

namespace {

// WebSocket opcodes as they stand in a frame's first byte. Values of 8 and above are control
// frames, a split that readFrames relies on.
constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;
constexpr int kOpPing = 9;
constexpr int kOpPong = 10;

// Unix time in seconds with millisecond steps, used for a hand frame's "ts". Arrival times come
// from clock_ instead, so the two scales can't be compared directly.
double wallSeconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

VrHeadset::VrHeadset(QObject* parent) : QObject(parent) {
  clock_.start();
  connect(&script_, &QTimer::timeout, this, &VrHeadset::scriptTick);
}

VrHeadset::~VrHeadset() {
  // Disconnecting first keeps abort() from running the disconnected handler, which would emit
  // closed() from a headset that is being destroyed.
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
}

// ---- Joining ------------------------------------------------------------------------------------

void VrHeadset::startTcp(const QUrl& url, Phase phase, const QByteArray& request) {
  // The old socket is silenced before it is aborted, so that its end is not reported as the end of
  // the new connection.
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
  url_ = url;
  phase_ = phase;
  // Only the state of a single connection is reset here. Pongs, joint frames, beacons, protocol
  // errors and nextSeq carry on across joins, and a running script keeps ticking.
  in_.clear();
  fragments_.clear();
  closeSent_ = false;
  closeCode_.reset();
  closeReason_.clear();
  httpStatus_.reset();
  welcome_.reset();
  socket_ = std::make_unique<QTcpSocket>();
  // The request is captured by value because it is written only once the connection stands, after
  // startTcp has returned.
  connect(socket_.get(), &QTcpSocket::connected, this, [this, request] { socket_->write(request); });
  connect(socket_.get(), &QTcpSocket::readyRead, this, &VrHeadset::onReadyRead);
  connect(socket_.get(), &QTcpSocket::disconnected, this, [this] {
    phase_ = Phase::closed;
    script_.stop();
    emit logLine(closeCode_ ? QStringLiteral("closed %1 %2").arg(*closeCode_).arg(closeReason_)
                            : QStringLiteral("closed without a close frame"));
    emit closed();
  });
  // A connection that never came up emits no disconnected signal, so this handler has to report
  // it. The phase check keeps closed() from being emitted again for a connection already marked as
  // closed.
  connect(socket_.get(), &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    if (phase_ != Phase::closed && socket_->state() == QAbstractSocket::UnconnectedState) {
      phase_ = Phase::closed;
      emit logLine(QStringLiteral("connection failed: ") + socket_->errorString());
      emit closed();
    }
  });
  socket_->connectToHost(url.host(), static_cast<quint16>(url.port(80)));
}

void VrHeadset::connectTo(const QUrl& url, const QByteArray& origin) {
  // Sixteen random bytes become 24 base64 characters. key_ is kept because readHead needs it to
  // check the server's answer.
  QByteArray nonce(16, '\0');
  for (char& c : nonce) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
  key_ = nonce.toBase64();
  const QByteArray path = url.path().isEmpty() ? QByteArray("/") : url.path(QUrl::FullyEncoded).toUtf8();
  QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + url.host().toUtf8() + ":" +
                       QByteArray::number(url.port(80)) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                       "\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.isEmpty()) request += "Origin: " + origin + "\r\n";
  request += "\r\n";
  startTcp(url, Phase::handshake, request);
}

void VrHeadset::plainGet(const QUrl& url) {
  const QByteArray path = url.path().isEmpty() ? QByteArray("/") : url.path(QUrl::FullyEncoded).toUtf8();
  startTcp(url, Phase::http, "GET " + path + " HTTP/1.1\r\nHost: " + url.host().toUtf8() + "\r\n\r\n");
}

bool VrHeadset::discover(quint16 port, QString* error) {
  // A second call replaces the earlier listener. The shared bind lets other sockets that also
  // share the port listen beside this one, and a failed bind leaves discovery_ null.
  discovery_ = std::make_unique<QUdpSocket>();
  if (!discovery_->bind(QHostAddress::AnyIPv4, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
    if (error != nullptr) *error = discovery_->errorString();
    discovery_.reset();
    return false;
  }
  connect(discovery_.get(), &QUdpSocket::readyRead, this, &VrHeadset::onDatagrams);
  emit logLine(QStringLiteral("listening for the beacon on UDP %1").arg(port));
  return true;
}

void VrHeadset::onDatagrams() {
  // One readyRead can stand for several datagrams, so the queue is emptied here. A bad beacon is
  // recorded and skipped without ending the loop.
  while (discovery_ && discovery_->hasPendingDatagrams()) {
    QByteArray datagram(static_cast<qsizetype>(discovery_->pendingDatagramSize()), '\0');
    QHostAddress sender;
    discovery_->readDatagram(datagram.data(), datagram.size(), &sender);
    QString problem;
    const std::optional<Beacon> beacon = readBeacon(datagram, &problem);
    if (!beacon) {
      protocolErrors_ << QStringLiteral("beacon: ") + problem;
      emit logLine(QStringLiteral("bad beacon from %1: %2").arg(sender.toString(), problem));
      continue;
    }
    beacons_.push_back(*beacon);
    // phase_ never returns to idle, so only the first good beacon starts a join, and none does
    // after an explicit connectTo or plainGet. Later beacons are only recorded.
    if (phase_ == Phase::idle) {
      emit logLine(QStringLiteral("beacon: %1:%2").arg(beacon->ip).arg(beacon->port));
      connectTo(QUrl(QStringLiteral("ws://%1:%2/").arg(beacon->ip).arg(beacon->port)));
    }
  }
}

// ---- Reading ------------------------------------------------------------------------------------

void VrHeadset::onReadyRead() {
  in_.append(socket_->readAll());
  // Two separate checks rather than an else: the server's first frames can arrive in the same read
  // as its 101 answer, and readHead then leaves them in in_ with the phase already open.
  if (phase_ == Phase::handshake || phase_ == Phase::http) readHead();
  if (phase_ == Phase::open) readFrames();
}

void VrHeadset::readHead() {
  const qsizetype end = in_.indexOf("\r\n\r\n");
  // The head is still incomplete, so in_ stays as it is until more bytes arrive.
  if (end < 0) return;
  const QByteArray head = in_.left(end);
  in_.remove(0, end + 4);
  const QList<QByteArray> lines = head.split('\n');
  // Splitting at '\n' leaves a '\r' that trimmed() removes. "HTTP/1.1 403 Forbidden" gives 403; a
  // missing or unreadable status gives 0, because value() returns an empty array and toInt() fails
  // to 0.
  const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
  const int code = status.value(1).toInt();
  if (phase_ == Phase::http || code != 101) {
    httpStatus_ = code;
    emit logLine(QStringLiteral("HTTP %1").arg(code));
    phase_ = Phase::http;
    socket_->disconnectFromHost();
    return;
  }
  // The WebSocket standard has the server prove that it read the key: it appends this fixed text,
  // hashes with SHA-1 and answers in base64. Header names are compared in lower case because HTTP
  // ignores their case.
  const QByteArray expected =
      QCryptographicHash::hash(key_ + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
  bool accepted = false;
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-accept") {
      accepted = line.mid(colon + 1).trimmed() == expected;
    }
  }
  if (!accepted) {
    protocolErrors_ << QStringLiteral("handshake: wrong Sec-WebSocket-Accept");
    // The abort runs the disconnected handler, so a wrong answer ends in closed() without opened()
    // ever being emitted.
    socket_->abort();
    return;
  }
  phase_ = Phase::open;
  emit logLine(QStringLiteral("open ") + url_.toString());
  emit opened();
}

void VrHeadset::readFrames() {
  while (phase_ == Phase::open) {
    // Each early return leaves the partial frame in in_, and the next readyRead parses it again
    // from its first byte.
    if (in_.size() < 2) return;
    const auto* d = reinterpret_cast<const unsigned char*>(in_.constData());
    const bool fin = (d[0] & 0x80) != 0;
    const int opcode = d[0] & 0x0f;
    const bool masked = (d[1] & 0x80) != 0;
    qsizetype header = 2;
    std::uint64_t length = d[1] & 0x7f;
    // 126 and 127 announce a longer length field, most significant byte first. With 126, the bytes
    // 0x01 0x2c give 1 * 256 + 44 = 300 and the header is 4 bytes long.
    if (length == 126) {
      if (in_.size() < 4) return;
      length = (static_cast<std::uint64_t>(d[2]) << 8) | d[3];
      header = 4;
    } else if (length == 127) {
      if (in_.size() < 10) return;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | d[2 + i];
      header = 10;
    }
    const qsizetype maskAt = header;
    if (masked) header += 4;
    if (static_cast<std::uint64_t>(in_.size()) < static_cast<std::uint64_t>(header) + length) return;
    QByteArray payload = in_.mid(header, static_cast<qsizetype>(length));
    // A server must not mask its frames. The payload is still unmasked and handled, so the error
    // is recorded without losing the message.
    if (masked) {
      for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in_[maskAt + (i % 4)]);
      protocolErrors_ << QStringLiteral("a server frame was masked");
    }
    in_.remove(0, header + static_cast<qsizetype>(length));
    // Control frames may come between the fragments of a message, so they are handled at once and
    // leave fragments_ alone.
    if (opcode >= 8) {
      onMessage(opcode, payload);
      continue;
    }
    // Opcode 0 continues a message and keeps the opcode of its first fragment. Text "ab" without
    // fin, a ping, then a continuation "c" with fin yields the ping first and then the text "abc".
    if (opcode != 0) {
      fragmentOpcode_ = opcode;
      fragments_.clear();
    }
    fragments_.append(payload);
    if (fin) {
      onMessage(fragmentOpcode_, fragments_);
      fragments_.clear();
    }
    if (phase_ != Phase::open) return;
  }
}

void VrHeadset::onMessage(int opcode, const QByteArray& payload) {
  const qint64 at = nowMs();
  if (opcode == kOpClose) {
    // The first two bytes are the code: 0x03 0xe8 gives 3 * 256 + 232 = 1000. 1005 is the
    // standard's value for a close without a code. The casts keep bytes above 127 from turning
    // negative where char is signed.
    closeCode_ = payload.size() >= 2 ? ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]))
                                     : 1005;
    closeReason_ = QString::fromUtf8(payload.mid(2));
    // The code is echoed only if the server began the close. This precedes the phase change, and
    // closed() follows later, when the socket disconnects.
    if (!closeSent_) sendFrame(kOpClose, payload.left(2));
    phase_ = Phase::closed;
    script_.stop();
    socket_->disconnectFromHost();
    return;
  }
  if (opcode == kOpPing) return sendFrame(kOpPong, payload);
  if (opcode == kOpPong) return;
  if (opcode == kOpText) {
    Json message;
    try {
      message = Json::parse(payload.constData(), payload.constData() + payload.size());
    } catch (const std::exception&) {
      protocolErrors_ << QStringLiteral("text that is not JSON: ") + QString::fromUtf8(payload.left(80));
      return;
    }
    const std::string type = message.is_object() && message.contains("type") && message["type"].is_string()
                                 ? message["type"].get<std::string>()
                                 : std::string();
    if (type == "welcome") {
      std::vector<std::string> keys;
      for (const auto& [key, value] : message.items()) keys.push_back(key);
      // The keys are compared first, so the lookups behind them run only when both members exist.
      // The comparison includes order, so it relies on Json iterating members as they were
      // received. A welcome of another form is reported and still stored.
      if (keys != std::vector<std::string>{"type", "message", "server_ip"} || !message["message"].is_string() ||
          !message["server_ip"].is_string()) {
        protocolErrors_ << QStringLiteral("welcome of another form: ") + QString::fromStdString(message.dump());
      }
      welcome_ = message;
      emit logLine(QStringLiteral("welcome ") + QString::fromStdString(message.dump()));
    } else if (type == "pong") {
      if (message.size() != 2 || !message["timestamp"].is_number_integer()) {
        protocolErrors_ << QStringLiteral("pong of another form: ") + QString::fromStdString(message.dump());
      }
      pongs_.push_back(Pong{message, at});
      emit logLine(QStringLiteral("pong ") + QString::fromStdString(message.dump()));
    } else {
      protocolErrors_ << QStringLiteral("unknown text: ") + QString::fromUtf8(payload.left(80));
    }
    return;
  }
  if (opcode == kOpBinary) {
    QString problem;
    const std::optional<JointFrame> frame = readJointFrame(payload, &problem);
    if (!frame) {
      protocolErrors_ << QStringLiteral("joint frame: ") + problem;
      return;
    }
    jointFrames_.push_back(ReceivedJointFrame{*frame, at});
    // Logs one frame in fifty: seq 1, 51, 101 and so on.
    if (frame->seq % 50 == 1) {
      emit logLine(QStringLiteral("joint frame seq %1: %2 %3 %4 %5 %6 %7")
                       .arg(frame->seq)
                       .arg(frame->joints[0], 0, 'f', 3)
                       .arg(frame->joints[1], 0, 'f', 3)
                       .arg(frame->joints[2], 0, 'f', 3)
                       .arg(frame->joints[3], 0, 'f', 3)
                       .arg(frame->joints[4], 0, 'f', 3)
                       .arg(frame->joints[5], 0, 'f', 3));
    }
  }
}

// ---- Sending ------------------------------------------------------------------------------------

void VrHeadset::sendFrame(int opcode, const QByteArray& payload) {
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
  // Outside the open phase only close and pong frames may pass; anything else is dropped without
  // an error.
  if (phase_ != Phase::open && opcode != kOpClose && opcode != kOpPong) return;
  QByteArray frame;
  // 0x80 marks the final fragment, so every message leaves in one frame whatever its size. In the
  // next byte 0x80 is the mask bit that client frames must carry: 125 bytes give 0xfd, while 300
  // bytes give 0xfe 0x01 0x2c.
  frame.append(static_cast<char>(0x80 | opcode));
  const auto length = static_cast<std::uint64_t>(payload.size());
  if (length < 126) {
    frame.append(static_cast<char>(0x80 | length));
  } else if (length <= 0xffff) {
    frame.append(static_cast<char>(0x80 | 126));
    frame.append(static_cast<char>(length >> 8));
    frame.append(static_cast<char>(length & 0xff));
  } else {
    frame.append(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.append(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  char mask[4];
  for (char& m : mask) m = static_cast<char>(QRandomGenerator::global()->bounded(256));
  frame.append(mask, 4);
  QByteArray body = payload;
  for (qsizetype i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ mask[i % 4]);
  frame.append(body);
  socket_->write(frame);
}

void VrHeadset::sendHands() {
  sendJsonFrame(handFrame(nextSeq, wallSeconds(), sendLeft ? std::optional<Controller>(left_) : std::nullopt,
                          sendRight ? std::optional<Controller>(right_) : std::nullopt));
}

void VrHeadset::sendJsonFrame(const Json& frame) {
  // The counter follows the frame itself, so a hand-written "seq" of 41 makes the next one 42. A
  // frame without an integer seq leaves the counter alone.
  if (frame.is_object() && frame.contains("seq") && frame["seq"].is_number_integer()) {
    nextSeq = frame["seq"].get<std::int64_t>() + 1;
  }
  sendBinary(packJson(frame));
}

void VrHeadset::sendText(const QString& text) { sendFrame(kOpText, text.toUtf8()); }
void VrHeadset::sendTextBytes(const QByteArray& utf8) { sendFrame(kOpText, utf8); }
void VrHeadset::sendBinary(const QByteArray& bytes) { sendFrame(kOpBinary, bytes); }

void VrHeadset::sendPing(bool binary) {
  // This is a message of the application's own, not a WebSocket ping; the answer expected is the
  // "pong" text that onMessage stores.
  const QByteArray ping = R"({"type":"ping"})";
  sendFrame(binary ? kOpBinary : kOpText, ping);
}

void VrHeadset::pressA(bool leftHand) {
  Controller& hand = leftHand ? left_ : right_;
  // With buttons at 4, the first frame carries 5 and the second 4. Bit 0 is clear afterwards even
  // if it was set before the call.
  hand.buttons |= 1u;
  sendHands();
  hand.buttons &= ~1u;
  sendHands();
}

bool VrHeadset::startScript(const QString& name, double rateHz) {
  // The negated comparison also refuses NaN, and the upper limit keeps the interval at 1 ms or
  // more. 30 Hz becomes 33 ms.
  if ((name != QLatin1String("still") && name != QLatin1String("circle") && name != QLatin1String("clutch")) ||
      !(rateHz > 0.0) || rateHz > 1000.0) {
    return false;
  }
  scriptName_ = name;
  scriptStartMs_ = nowMs();
  script_.start(static_cast<int>(std::lround(1000.0 / rateHz)));
  return true;
}

void VrHeadset::scriptTick() {
  if (phase_ != Phase::open) return;
  // The pose comes from elapsed time, not from a count of ticks, so late ticks don't slow the
  // circle. At t = 1 the angle is a quarter turn: posX is about 0 and posY 0.05. Both are
  // overwritten on each tick, while posZ and the rotation stay as set.
  const double t = static_cast<double>(nowMs() - scriptStartMs_) / 1000.0;
  if (scriptName_ != QLatin1String("still")) {
    const double angle = 2.0 * std::numbers::pi * t / 4.0;
    right_.posX = 0.05 * std::cos(angle);
    right_.posY = 0.05 * std::sin(angle);
  }
  // At t = 2.5 the remainder is 0.5 and the grip is held; at t = 3.2 it is 1.2 and the grip is
  // released.
  if (scriptName_ == QLatin1String("clutch")) right_.grip = std::fmod(t, 2.0) < 1.0 ? 1.0 : 0.0;
  sendHands();
}

void VrHeadset::silence() { script_.stop(); }

void VrHeadset::closeWith(int code, const QString& reason) {
  QByteArray payload;
  payload.append(static_cast<char>((code >> 8) & 0xff));
  payload.append(static_cast<char>(code & 0xff));
  payload.append(reason.toUtf8());
  script_.stop();
  // Set before sending so that the server's close is not answered a second time. The phase stays
  // open, so frames are still read until that close arrives.
  closeSent_ = true;
  sendFrame(kOpClose, payload);
}

void VrHeadset::dropTcp() {
  script_.stop();
  // abort() discards unsent data and, on a live connection, runs the disconnected handler.
  if (socket_) socket_->abort();
}

}  // namespace vr_headset
