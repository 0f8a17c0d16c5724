/*
 * Asks a controller over a WebSocket to store the current joint pose as its initial pose.
 * saveCurrentPose checks the input, builds the address and the JSON request, hands both to the
 * send function and interprets the reply. sendOverWebSocket, the default send function, opens a
 * socket, sends one message, waits for the first reply and closes the socket whether or not that
 * worked. Connecting, replying and closing have separate time limits; running out of the first two
 * becomes a MessageTimeoutError, the third is absorbed.
 */
#include "core/services/initial_pose_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/robot_requests.h"
#include "core/services/controller_write_guards.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QNetworkProxy>
#include <QWebSocket>

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace core {

namespace {

// Sockets are released with deleteLater: the coroutine may resume from inside one of the
// socket's own signals.
struct DeleteLater {
  void operator()(QObject* object) const {
    if (object != nullptr) object->deleteLater();
  }
};
using SocketPtr = std::unique_ptr<QWebSocket, DeleteLater>;

using IncomingMessage = std::variant<QString, QByteArray>;

platform::ordered_json decodeReply(const IncomingMessage& message) {
  return std::visit([](const auto& m) { return decodeBoundedJsonObjectMessage(m); }, message);
}

// Opens the socket with the handlers already in place: an address the socket refuses outright
// (an unsupported scheme, an invalid URL) is reported from inside open() itself.
QCoro::Task<void> openAndWait(QWebSocket* socket, const QUrl& address) {
  platform::OneShot<void> ready("the WebSocket to open");
  ready.addConnection(QObject::connect(socket, &QWebSocket::connected, [&ready]() { ready.complete(); }));
  ready.addConnection(QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&ready, socket](QAbstractSocket::SocketError) {
    ready.fail(std::make_exception_ptr(OneShotSocketException(socket->errorString())));
  }));
  // Also ends the wait when the socket disconnects without an error signal.
  ready.addConnection(QObject::connect(socket, &QWebSocket::disconnected, [&ready]() {
    ready.fail(std::make_exception_ptr(OneShotSocketException(QStringLiteral("WebSocket closed while connecting"))));
  }));
  socket->open(address);
  QCoro::Task<void> wait = ready.wait(kInitialPoseConnectTimeout.get());
  co_await std::move(wait);
}

QCoro::Task<void> closeQuietly(QWebSocket* socket) {
  // An unconnected socket emits no further disconnected signal, so waiting for one would use up
  // the whole time limit.
  if (socket->state() == QAbstractSocket::UnconnectedState) co_return;
  platform::OneShot<void> closed("the WebSocket to close");
  closed.addConnection(QObject::connect(socket, &QWebSocket::disconnected, [&closed]() { closed.complete(); }));
  socket->close();
  // close() may have finished at once, in which case nothing is left to wait for.
  if (socket->state() == QAbstractSocket::UnconnectedState) co_return;
  try {
    QCoro::Task<void> wait = closed.wait(kInitialPoseCloseTimeout.get());
    co_await std::move(wait);
  } catch (...) {
    // Drops the connection without the closing handshake. The failure is not passed on, so it
    // cannot hide the exchange's own result or error.
    socket->abort();
  }
}

QString timeoutMessage(const QString& address) {
  return QStringLiteral("记录初始姿态超时：请确认控制器在线、GUI 连接的是当前设备 IP（") + address +
         QStringLiteral("），并且 8888 端口可访问");
}

}  // namespace

OneShotSocketException::OneShotSocketException(const QString& message) : std::runtime_error(message.toStdString()) {}

// An empty send function selects sendOverWebSocket. Without a controllerPort, each save takes the
// control port that controllerEndpoints() gives at that moment.
InitialPoseService::InitialPoseService(SendFunction send, std::optional<quint16> controllerPort)
    : send_(send ? std::move(send) : SendFunction(&InitialPoseService::sendOverWebSocket)),
      controllerPort_(controllerPort) {}

QUrl InitialPoseService::controllerUri(const QString& address, quint16 port) {
  // Blanks at the ends are dropped: " arm1 " with port 9000 gives host arm1 and port 9000.
  const QString host = address.trimmed();
  if (host.isEmpty()) throw platform::FormatException("Robot host must not be empty");
  QUrl url;
  url.setScheme(QStringLiteral("ws"));
  url.setHost(host);
  // QUrl drops a host it cannot use (blanks, "/", a port) instead of failing: say so clearly
  // rather than connecting somewhere else.
  if (url.host().isEmpty()) throw platform::FormatException(QStringLiteral("Invalid robot host: ") + host);
  url.setPort(port);
  return url;
}

QCoro::Task<InitialPoseSaveResult> InitialPoseService::saveCurrentPose(QString armModel, QString controllerAddress,
                                                                       QString mount, std::vector<double> positions,
                                                                       QString armSlot, QString serial) const {
  // In a coroutine, this and the following checks reach the caller as failures of the awaited
  // task, not as throws from the call itself.
  if (positions.size() != 6) throw StateError(QStringLiteral("Current pose must contain exactly 6 joint values"));
  for (const double position : positions) {
    // JSON has no form for NaN or infinity; the library would write null in their place.
    if (!std::isfinite(position)) {
      throw StateError(QStringLiteral("Current pose must contain only finite joint values"));
    }
  }
  const QUrl address = controllerUri(controllerAddress, controllerPort_.value_or(controllerEndpoints().controlPort));

  platform::ordered_json request = platform::ordered_json::object();
  request["type"] = "save_initial_pose";
  request["sn"] = serial.toStdString();
  request["slot"] = armSlot.toStdString();
  request["mount"] = mount.toStdString();
  request["arm_model"] = armModel.toStdString();
  request["positions"] = positions;
  request["confirm"] = kSaveInitialPoseConfirmation;

  // Copies: the service may be gone when the reply arrives.
  const SendFunction send = send_;
  platform::ordered_json reply;
  try {
    QCoro::Task<platform::ordered_json> exchange = send(address, std::move(request));
    reply = co_await std::move(exchange);
  } catch (const platform::TimeoutError& timeout) {
    // Timeouts alone are reworded, with the address as the caller gave it; other failures pass
    // through unchanged.
    throw MessageTimeoutError(timeoutMessage(controllerAddress), timeout.after());
  }

  const platform::ordered_json* type = platform::findKey(reply, "type");
  // is_string stands before get, which throws on another type. A missing type is reported as
  // "null".
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "initial_pose_saved") {
    const QString typeText = type == nullptr ? QStringLiteral("null") : platform::textForm(*type);
    throw StateError(QStringLiteral("Unexpected initial pose response: ") + typeText);
  }
  const platform::ordered_json* restart = platform::findKey(reply, "requires_restart");
  // A missing flag, or one that is not a boolean, such as the text "true", counts as false.
  co_return InitialPoseSaveResult{restart != nullptr && restart->is_boolean() && restart->get<bool>()};
}

QCoro::Task<platform::ordered_json> InitialPoseService::sendOverWebSocket(QUrl address,
                                                                        platform::ordered_json request) {
  SocketPtr socket(new QWebSocket());
  // Connects directly, whatever proxy the application has set.
  socket->setProxy(QNetworkProxy::NoProxy);
  // co_await is not allowed inside a catch handler, so the failure is kept here until the socket
  // has been closed.
  std::exception_ptr failure;
  platform::ordered_json reply;
  try {
    QCoro::Task<void> open = openAndWait(socket.get(), address);
    co_await std::move(open);

    // The handlers are in place before the request is sent, so a fast reply is not missed.
    platform::OneShot<IncomingMessage> first("the controller's reply");
    QWebSocket* raw = socket.get();
    first.addConnection(QObject::connect(raw, &QWebSocket::textMessageReceived,
                                         [&first](const QString& text) { first.complete(IncomingMessage(text)); }));
    first.addConnection(QObject::connect(raw, &QWebSocket::binaryMessageReceived,
                                         [&first](const QByteArray& bytes) { first.complete(IncomingMessage(bytes)); }));
    first.addConnection(QObject::connect(raw, &QWebSocket::disconnected, [&first]() {
      first.fail(std::make_exception_ptr(
          OneShotSocketException(QStringLiteral("WebSocket closed before the reply arrived"))));
    }));
    raw->sendTextMessage(QString::fromStdString(request.dump()));
    QCoro::Task<IncomingMessage> wait = first.wait(kInitialPoseReplyTimeout.get());
    const IncomingMessage message = co_await std::move(wait);
    // Decoded inside the try, so that a malformed reply also leads to an orderly close.
    reply = decodeReply(message);
  } catch (...) {
    failure = std::current_exception();
  }
  // After a refused connection the socket is already unconnected and closeQuietly returns at once;
  // after a connect timeout it may still be connecting and gets closed here.
  QCoro::Task<void> close = closeQuietly(socket.get());
  co_await std::move(close);
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

}  // namespace core
