#pragma once

// Reads and saves an arm's motor tuning over a short-lived WebSocket of its own to the
// controller's control port: one request and one reply per call ("get_motor_tuning" →
// "motor_tuning", "save_motor_tuning" → "motor_tuning_saved"). Nothing is kept between calls.

#include "core/models/motor_tuning_document.h"
#include "core/services/maintenance/one_exchange_websocket.h"
#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace core {

// Time to open the socket, for the controller's reply, and for the closing hand-shake.
inline constexpr platform::NamedDuration kMotorTuningConnectTimeout{"motor_tuning.connect", std::chrono::milliseconds(5000)};
inline constexpr platform::NamedDuration kMotorTuningReplyTimeout{"motor_tuning.reply", std::chrono::milliseconds(5000)};
inline constexpr platform::NamedDuration kMotorTuningCloseTimeout{"motor_tuning.close", std::chrono::milliseconds(1000)};

struct MotorTuningSaveResult {
  // The controller must restart its control service before the new values take effect.
  bool requiresRestart = false;
  bool operator==(const MotorTuningSaveResult&) const = default;
};

class MotorTuningService {
 public:
  // Sends one request to the address and returns the decoded reply object.
  using SendFunction =
      std::function<QCoro::Task<platform::ordered_json>(QUrl address, platform::ordered_json request)>;

  // `send` defaults to sendOverWebSocket; `controllerPort` to the controller's control port
  // (controllerEndpoints().controlPort, 8888 unless a test installed another).
  explicit MotorTuningService(SendFunction send = {}, std::optional<quint16> controllerPort = std::nullopt);

  // `armModel` is the wire name ("v3", "v4"). Fails with platform::FormatException for an empty
  // address, MessageTimeoutError (naming the address) when the controller cannot be reached or
  // does not answer in time, StateError "Unexpected motor tuning response: " + type for another
  // reply, platform::TypeError for a malformed tuning; socket and decoding errors unchanged.
  QCoro::Task<MotorTuningDocument> fetch(QString armModel, QString controllerAddress, QString serial) const;

  // Validates first (StateError with the messages joined by line feeds; nothing is sent), then
  // sends the document's overrides with the confirmation text in force. Fails as fetch does.
  QCoro::Task<MotorTuningSaveResult> save(MotorTuningDocument document, QString controllerAddress,
                                          QString serial) const;

  // One exchange (sendOneExchangeOverWebSocket) with the motor-tuning limits above.
  static QCoro::Task<platform::ordered_json> sendOverWebSocket(QUrl address, platform::ordered_json request);

 private:
  QCoro::Task<platform::ordered_json> sendRequest(QString controllerAddress, platform::ordered_json request,
                                                  QString timeoutText) const;

  SendFunction send_;
  std::optional<quint16> controllerPort_;
};

}  // namespace core
