#include "core/communication/ws_communicator.h"

#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "core/communication/robot_transport_diagnostics.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/async/with_timeout.h"
#include "platform/text/json.h"

#include <QDebug>
#include <QNetworkProxy>
#include <QWebSocket>

namespace core {
namespace {

const QString kDisposedMessage = QStringLiteral("WebSocket communicator is already disposed");

}  // namespace

QCoro::Task<void> waitForWebSocketReady(QCoro::Task<void> ready, std::function<QCoro::Task<void>()> onFailure,
                                        std::chrono::milliseconds timeout) {
  std::exception_ptr failure;
  bool timedOut = false;
  try {
    QCoro::Task<void> inTime = platform::withTimeout(std::move(ready), timeout, "WebSocket connection");
    co_await std::move(inTime);
    co_return;
  } catch (const platform::TimeoutError&) {
    timedOut = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (onFailure) {
    try {
      co_await onFailure();
    } catch (...) {
      // The original failure is what the caller needs to see.
    }
  }
  if (timedOut) throw MessageTimeoutError(QStringLiteral("WebSocket connection timed out"), timeout);
  std::rethrow_exception(failure);
}

WsCommunicator::WsCommunicator(const QString& ip, const QString& port, const QString& serial, bool autoSendSerial)
    : serial_(_requireRobotSerial(serial)), autoSendSerial_(autoSendSerial), discoveryOnly_(false) {
  uri_ = buildRobotWebSocketUri(ip, port);
  open();
}

WsCommunicator::WsCommunicator(DiscoveryTag, const QString& ip, const QString& port)
    : autoSendSerial_(false), discoveryOnly_(true) {
  uri_ = buildRobotWebSocketUri(ip, port);
  open();
}

std::shared_ptr<WsCommunicator> WsCommunicator::discoveryLink(const QString& ip, const QString& port) {
  return std::shared_ptr<WsCommunicator>(new WsCommunicator(DiscoveryTag{}, ip, port));
}

WsCommunicator::~WsCommunicator() {
  pongSubscription_.cancel();
  if (channel_ != nullptr) {
    // The socket may be in the middle of emitting a signal that led here: let it go later.
    channel_->disconnect(this);
    channel_->setParent(nullptr);
    channel_->abort();
    channel_->deleteLater();
    channel_ = nullptr;
  }
}

void WsCommunicator::open() {
  endpointText_ = uri_.toString();
  channel_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  // Device addresses are always reached directly.
  channel_->setProxy(QNetworkProxy::NoProxy);
  connect(channel_, &QWebSocket::connected, this, [this] {
    open_ = true;
    ready_.complete();
  });
  connect(channel_, &QWebSocket::disconnected, this, [this] { onSocketEnded(); });
  connect(channel_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) { onSocketError(); });
  connect(channel_, &QWebSocket::textMessageReceived, this,
          [this](const QString& message) { onFrame(decodeRobotTransportFrame(message)); });
  connect(channel_, &QWebSocket::binaryMessageReceived, this,
          [this](const QByteArray& message) { onFrame(decodeRobotTransportFrame(message)); });
  channel_->open(uri_);
}

void WsCommunicator::onFrame(std::optional<QString> frame) {
  if (!frame) return;
  if (RobotTransportDiagnostics::isObserved()) {
    // The transport's listeners get the state stream's decode of the frame, which this link's
    // state subscribers below then take from the stream's cache instead of decoding again.
    RobotTransportDiagnostics::record(QStringLiteral("received"), endpointText_, *frame, state_.frame(*frame));
  }
  raw_.add(*frame);
}

WebSocketFailure WsCommunicator::openingFailure() const {
  // The socket keeps its peer address once the TCP connection stands: a failure after that
  // belongs to the upgrade.
  if (channel_->peerAddress().isNull()) return WebSocketFailure::socket;
  if (channel_->error() == QAbstractSocket::RemoteHostClosedError) return WebSocketFailure::httpResponseIncomplete;
  return WebSocketFailure::upgradeRefused;
}

namespace {

// The kind of an opening failure for the operator's text: the socket's code, or for an upgrade
// the peer refused (whose code says little: "Unhandled http status code") the refusal itself;
// a socket that ended without a word was closed by the peer.
std::optional<NetworkFailure> openingFailureKind(const QWebSocket& channel, WebSocketFailure where) {
  if (channel.errorString().isEmpty()) return NetworkFailure::remoteClosed;
  const std::optional<NetworkFailure> kind = networkFailureOf(channel.error());
  if (!kind && where == WebSocketFailure::upgradeRefused) return NetworkFailure::upgradeRefused;
  return kind;
}

}  // namespace

void WsCommunicator::onSocketError() {
  const QString message = channel_->errorString();
  if (!ready_.isCompleted()) {
    const WebSocketFailure where = openingFailure();
    ready_.fail(std::make_exception_ptr(WebSocketException(message, where, openingFailureKind(*channel_, where))));
    return;
  }
  // A failure of an open link reaches the subscribers of its streams as a stream error; the
  // peer closing the connection is just the end of the streams.
  if (!disposed_ && channel_->error() != QAbstractSocket::RemoteHostClosedError) {
    raw_.addError(std::make_exception_ptr(
        WebSocketException(message, WebSocketFailure::socket, networkFailureOf(channel_->error()))));
  }
}

void WsCommunicator::onSocketEnded() {
  // Waiters and listeners resume synchronously and may release the last owner of this link.
  QPointer<WsCommunicator> self(this);
  if (!ready_.isCompleted()) {
    const QString message = channel_->errorString().isEmpty() ? QStringLiteral("WebSocket connection closed")
                                                              : channel_->errorString();
    const WebSocketFailure where = openingFailure();
    ready_.fail(std::make_exception_ptr(WebSocketException(message, where, openingFailureKind(*channel_, where))));
    if (!self) return;
  }
  raw_.close();
}

QCoro::Task<void> WsCommunicator::initialize(std::chrono::milliseconds timeout) {
  if (disposed_) throw StateError(kDisposedMessage);
  QPointer<WsCommunicator> self(this);
  // Named locals, not temporaries: objects with destructors must not be temporaries of a
  // co_await expression (GCC destroys such temporaries twice).
  QCoro::Task<void> ready = ready_.wait();
  std::function<QCoro::Task<void>()> onFailure = disposeAction();
  co_await waitForWebSocketReady(std::move(ready), std::move(onFailure), timeout);
  if (!self) throw platform::AbandonedError();
  if (autoSendSerial_) {
    qDebug().noquote() << QStringLiteral("【硬件通信层】连接就绪，自动发送 serial 验证: ") + serial_;
    channel_->sendTextMessage(serial_);
  }
}

QCoro::Task<void> WsCommunicator::sendRawText(QString text) {
  if (disposed_) throw StateError(kDisposedMessage);
  if (discoveryOnly_ && !_isDiscoveryRequest(text)) {
    throw StateError(QStringLiteral("Discovery communicator only supports list_arms"));
  }
  if (text.size() > kMaxRobotFrameSize ||
      (text.size() * 3 > kMaxRobotFrameSize && utf8Length(text) > kMaxRobotFrameSize)) {
    throw ArgumentError(QStringLiteral("text"), QStringLiteral("message is too large"), QString::number(text.size()));
  }
  if (!open_) {
    QPointer<WsCommunicator> self(this);
    QCoro::Task<void> ready = ready_.wait();
    std::function<QCoro::Task<void>()> onFailure = disposeAction();
    co_await waitForWebSocketReady(std::move(ready), std::move(onFailure), kLinkHandshakeTimeout.get());
    if (!self) throw platform::AbandonedError();
  }
  if (disposed_) throw StateError(kDisposedMessage);
  // A frame handed to a socket that has already ended would be lost without a word.
  if (channel_->state() != QAbstractSocket::ConnectedState) {
    throw WebSocketException(QStringLiteral("WebSocket connection is closed"));
  }
  channel_->sendTextMessage(text);
  RobotTransportDiagnostics::record(QStringLiteral("sent"), serial_, text);
}

namespace {
QCoro::Task<void> disposeIfAlive(QPointer<WsCommunicator> link) {
  if (link) co_await link->dispose();
}
}  // namespace

std::function<QCoro::Task<void>()> WsCommunicator::disposeAction() {
  QPointer<WsCommunicator> self(this);
  return [self] { return disposeIfAlive(self); };
}

bool WsCommunicator::heartbeatRunning() const { return heartbeat_.isActive(); }

void WsCommunicator::startHeartbeatWith(const QString& armKey,
                                        std::optional<platform::StateController<RobotLatency>> latencyHolder) {
  Q_UNUSED(armKey);
  if (disposed_) return;
  stopHeartbeat();
  latencyHolder_ = std::move(latencyHolder);
  if (latencyHolder_) latencyHolder_->set(RobotLatency{});
  heartbeat_.startPeriodic(kLinkHeartbeatInterval.get(), [this] { sendPing(); });
  // A link that ends measures nothing more: its last round trip is not shown as current.
  const auto lost = [this] {
    heartbeat_.stop();
    if (latencyHolder_) latencyHolder_->set(RobotLatency{0, QStringLiteral("未连接"), 0xFF9E9E9E});
  };
  pongSubscription_ = state_.listenFrames(
      [this](const RobotStateFramePtr& frame) {
        if (!frame->isPong()) return;
        const qint64 latency = platform::clock().wallMillis() - frame->pongTimestamp();
        if (latencyHolder_) latencyHolder_->set(robotLatencyFor(latency));
      },
      lost, [lost](std::exception_ptr) { lost(); });
}

void WsCommunicator::sendPing() {
  if (channel_ == nullptr || channel_->state() != QAbstractSocket::ConnectedState) return;
  // Straight on the socket: no size check, no waiting, no transport event.
  channel_->sendTextMessage(QStringLiteral("{\"type\":\"ping\",\"timestamp\":%1}").arg(platform::clock().wallMillis()));
}

void WsCommunicator::stopHeartbeat() {
  heartbeat_.stop();
  pongSubscription_.cancel();
  latencyHolder_.reset();
}

QCoro::Task<void> WsCommunicator::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  stopHeartbeat();
  QPointer<WsCommunicator> self(this);
  ready_.fail(std::make_exception_ptr(StateError(kDisposedMessage)));
  if (!self) co_return;
  if (open_ && channel_->state() == QAbstractSocket::ConnectedState) {
    auto closed = std::make_shared<platform::OneShot<void>>("WebSocket close");
    closed->addConnection(connect(channel_, &QWebSocket::disconnected, this, [closed] { closed->complete(); }));
    // The socket may end inside close(): the stream's end reaches its listeners at once, and one
    // of them may release the last owner of this link.
    channel_->close();
    if (!self) co_return;
    if (channel_->state() == QAbstractSocket::UnconnectedState) closed->complete();
    try {
      co_await closed->wait(kLinkCloseTimeout.get());
    } catch (...) {
      // A slow or failed close is cut short below.
    }
    if (!self) co_return;
  }
  channel_->abort();
  if (!self) co_return;
  raw_.close();
}

namespace {

QCoro::Task<std::shared_ptr<RobotCommunicator>> initializeOrDispose(std::shared_ptr<WsCommunicator> link,
                                                                    std::chrono::milliseconds timeout) {
  std::exception_ptr failure;
  try {
    co_await link->initialize(timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await link->dispose();
    } catch (...) {
      // The caller sees the failure of the opening, not of the clean-up.
    }
    std::rethrow_exception(failure);
  }
  co_return link;
}

}  // namespace

QCoro::Task<std::shared_ptr<RobotCommunicator>> createCommunicator(TextMap selectedRobot, bool autoSendSerial) {
  const QString ip = textMapValue(selectedRobot, QStringLiteral("ip")).value_or(QString());
  const QString port = textMapValue(selectedRobot, QStringLiteral("ws_port"))
                           .value_or(QString::number(controllerEndpoints().controlPort));
  const QString serial = _requireRobotSerial(textMapValue(selectedRobot, QStringLiteral("serial")).value_or(QString()));
  auto link = std::make_shared<WsCommunicator>(ip, port, serial, autoSendSerial);
  co_return co_await initializeOrDispose(std::move(link), kLinkHandshakeTimeout.get());
}

QCoro::Task<std::shared_ptr<RobotCommunicator>> createDiscoveryCommunicator(QString ip,
                                                                            std::chrono::milliseconds timeout) {
  auto link = WsCommunicator::discoveryLink(ip, QString::number(controllerEndpoints().controlPort));
  co_return co_await initializeOrDispose(std::move(link), timeout);
}

}  // namespace core
