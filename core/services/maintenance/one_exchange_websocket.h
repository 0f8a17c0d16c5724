#pragma once

// One request and its reply over a short-lived WebSocket of the caller's own to a controller's
// control port: open (no proxy), send one JSON text frame, read the first incoming frame as a
// bounded JSON object, close. The initial-pose and motor-tuning services talk to the controller
// this way, each with its own limits.

#include "core/communication/io_errors.h"
#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>

namespace core {

// The one-request socket failed (refused, reset, closed before the reply). Its text form is the
// message (the socket's own words, for the log); the kind is for the operator's words.
class OneShotSocketException : public std::runtime_error {
 public:
  explicit OneShotSocketException(const QString& message, std::optional<NetworkFailure> networkFailure = std::nullopt);
  std::optional<NetworkFailure> networkFailure() const { return networkFailure_; }

 private:
  std::optional<NetworkFailure> networkFailure_;
};

// Limits of one exchange: opening the socket, the reply after the request was sent, and the
// closing hand-shake (a slower close is abandoned, never reported).
struct OneExchangeLimits {
  const platform::NamedDuration& connect;
  const platform::NamedDuration& reply;
  const platform::NamedDuration& close;
};

// "ws://<trimmed address>:<port>" without a path. Empty address: platform::FormatException
// "Robot host must not be empty"; a text that is no host name or address (blanks inside, "/",
// a port): FormatException "Invalid robot host: " + the trimmed text.
QUrl controllerWebSocketUri(const QString& address, quint16 port);

// The controller's reason code of a refusal (a reply of type "error" with a "reason"), else none.
std::optional<QString> peerReasonOf(const platform::ordered_json& reply);

// Opens a WebSocket to `address` (no proxy), waits for it to be ready, sends `request` as one
// JSON text frame, decodes the first incoming message with decodeBoundedJsonObjectMessage and
// closes the socket on every path before returning or failing. A limit that passes fails with
// platform::TimeoutError; socket failures with OneShotSocketException; decoding failures as the
// decoder reports them.
QCoro::Task<platform::ordered_json> sendOneExchangeOverWebSocket(QUrl address, platform::ordered_json request,
                                                                 OneExchangeLimits limits);

}  // namespace core
