/*
 * Carries one JSON request to a controller and brings back one JSON reply on a socket that lives
 * for just that exchange. Opening, replying and closing each turn Qt signals into an awaitable
 * one-shot result with its own time limit. The order matters: handlers are connected before the
 * action that can trigger them, and closing is awaited before the result or the failure is handed
 * on. Helpers beside it build the controller's address and extract a refusal reason from a reply.
 */
#include "core/services/maintenance/one_exchange_websocket.h"

#include "core/communication/io_failures.h"
#include "core/communication/network_failure_text.h"
#include "core/communication/robot_requests.h"
#include "platform/async/first_of.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <QNetworkProxy>
#include <QWebSocket>

#include <memory>
#include <utility>
#include <variant>

namespace core {

namespace {

// Sockets are released with deleteLater: the coroutine may resume from inside one of the
// socket's own signals.
struct DeleteLater {
  // deleteLater frees the object once control is back in its thread's event loop, so a signal
  // handler still on the stack can finish on a live socket.
  void operator()(QObject* object) const {
    if (object != nullptr) object->deleteLater();
  }
};
using SocketPtr = std::unique_ptr<QWebSocket, DeleteLater>;

using IncomingMessage = std::variant<QString, QByteArray>;

// Text and binary frames are both accepted; the generic lambda picks the decoder overload for
// whichever type the variant holds.
platform::ordered_json decodeReply(const IncomingMessage& message) {
  return std::visit([](const auto& m) { return decodeBoundedJsonObjectMessage(m); }, message);
}

// Opens the socket with the handlers already in place: an address the socket refuses outright
// (an unsupported scheme, an invalid URL) is reported from inside open() itself.
QCoro::Task<void> openAndWait(QWebSocket* socket, const QUrl& address, std::chrono::milliseconds limit) {
  // The handlers capture this local by reference, so none of them may run after this function has
  // ended. Their connections are handed to the object for that reason.
  platform::OneShot<void> ready("the WebSocket to open");
  ready.addConnection(QObject::connect(socket, &QWebSocket::connected, [&ready]() { ready.complete(); }));
  ready.addConnection(QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                                       [&ready, socket](QAbstractSocket::SocketError) {
                                         ready.fail(std::make_exception_ptr(
                                             OneShotSocketException(socket->errorString(), networkFailureOf(socket->error()))));
                                       }));
  // A peer that hangs up during the opening ends the wait at once instead of leaving the caller to
  // sit out the whole limit.
  ready.addConnection(QObject::connect(socket, &QWebSocket::disconnected, [&ready]() {
    ready.fail(std::make_exception_ptr(
        OneShotSocketException(QStringLiteral("WebSocket closed while connecting"), NetworkFailure::remoteClosed)));
  }));
  socket->open(address);
  QCoro::Task<void> wait = ready.wait(limit);
  co_await std::move(wait);
}

// Failures of the closing wait end here, so a slow peer can neither spoil a reply already decoded
// nor hide an earlier error.
QCoro::Task<void> closeQuietly(QWebSocket* socket, std::chrono::milliseconds limit) {
  if (socket->state() == QAbstractSocket::UnconnectedState) co_return;
  platform::OneShot<void> closed("the WebSocket to close");
  // Connected before close(), because the signal may be emitted from inside that call.
  closed.addConnection(QObject::connect(socket, &QWebSocket::disconnected, [&closed]() { closed.complete(); }));
  socket->close();
  // The socket can already be unconnected when close() returns; there is then nothing left to wait
  // for.
  if (socket->state() == QAbstractSocket::UnconnectedState) co_return;
  try {
    QCoro::Task<void> wait = closed.wait(limit);
    co_await std::move(wait);
  } catch (...) {
    // Drops the connection without a closing hand-shake, so that the socket is not left half
    // closed when its owner releases it.
    socket->abort();
  }
}

}  // namespace

// Leaving out the failure kind is allowed; operatorErrorText then describes the error as a failed
// connection.
OneShotSocketException::OneShotSocketException(const QString& message, std::optional<NetworkFailure> networkFailure)
    : std::runtime_error(message.toStdString()), networkFailure_(networkFailure) {}

std::optional<QString> peerReasonOf(const platform::ordered_json& reply) {
  const platform::ordered_json* type = platform::findKey(reply, "type");
  // Both members must be strings and the reason must not be empty. So
  // {"type":"error","reason":"busy"} gives "busy", while the same reason under another type gives
  // none.
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "error") return std::nullopt;
  const platform::ordered_json* reason = platform::findKey(reply, "reason");
  if (reason == nullptr || !reason->is_string() || reason->get<std::string>().empty()) return std::nullopt;
  return QString::fromStdString(reason->get<std::string>());
}

QUrl controllerWebSocketUri(const QString& address, quint16 port) {
  const QString host = address.trimmed();
  if (host.isEmpty()) throw InvalidAddressException("Robot host must not be empty");
  QUrl url;
  url.setScheme(QStringLiteral("ws"));
  url.setHost(host);
  // QUrl drops a host it cannot use (blanks, "/", a port) instead of failing: say so clearly
  // rather than connecting somewhere else.
  if (url.host().isEmpty()) throw InvalidAddressException(QStringLiteral("Invalid robot host: ") + host);
  url.setPort(port);
  return url;
}

QCoro::Task<platform::ordered_json> sendOneExchangeOverWebSocket(QUrl address, platform::ordered_json request,
                                                                 OneExchangeLimits limits) {
  // The limits are read now: the durations in force when the exchange starts apply to all of it.
  const std::chrono::milliseconds connectLimit = limits.connect.get();
  // Each phase has its own limit, so they add up: with the motor-tuning defaults an exchange may
  // take about 5000 + 5000 + 1000 = 11000 ms.
  const std::chrono::milliseconds replyLimit = limits.reply.get();
  const std::chrono::milliseconds closeLimit = limits.close.get();
  SocketPtr socket(new QWebSocket());
  socket->setProxy(QNetworkProxy::NoProxy);
  // C++ forbids co_await inside a catch handler, so the failure is stored here, the close is
  // awaited after the block, and the exception is rethrown last.
  std::exception_ptr failure;
  platform::ordered_json reply;
  try {
    QCoro::Task<void> open = openAndWait(socket.get(), address, connectLimit);
    co_await std::move(open);

    // Lives only inside the try block, while the socket lives on. Its handlers must be gone before
    // closeQuietly makes the socket emit disconnected.
    platform::OneShot<IncomingMessage> first("the controller's reply");
    QWebSocket* raw = socket.get();
    first.addConnection(QObject::connect(raw, &QWebSocket::textMessageReceived,
                                         [&first](const QString& text) { first.complete(IncomingMessage(text)); }));
    first.addConnection(QObject::connect(raw, &QWebSocket::binaryMessageReceived,
                                         [&first](const QByteArray& bytes) { first.complete(IncomingMessage(bytes)); }));
    first.addConnection(QObject::connect(raw, &QWebSocket::disconnected, [&first]() {
      first.fail(std::make_exception_ptr(
          OneShotSocketException(QStringLiteral("WebSocket closed before the reply arrived"), NetworkFailure::remoteClosed)));
    }));
    // Sent only after the reply handlers are connected, so that an immediate answer is not lost.
    raw->sendTextMessage(QString::fromStdString(request.dump()));
    QCoro::Task<IncomingMessage> wait = first.wait(replyLimit);
    const IncomingMessage message = co_await std::move(wait);
    // Decoding stays inside the try block, so an unreadable reply still leads through the close
    // below.
    reply = decodeReply(message);
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<void> close = closeQuietly(socket.get(), closeLimit);
  co_await std::move(close);
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

}  // namespace core
