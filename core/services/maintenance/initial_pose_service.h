#pragma once

// Saves the arm's current joint positions as its initial pose on the controller, over a
// short-lived WebSocket of its own to the controller's control port (one request, one reply).

#include "core/services/maintenance/one_exchange_websocket.h"
#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace core {

// Time to open the socket, and time for the controller's reply.
inline constexpr platform::NamedDuration kInitialPoseConnectTimeout{"initial_pose.connect", std::chrono::milliseconds(5000)};
inline constexpr platform::NamedDuration kInitialPoseReplyTimeout{"initial_pose.reply", std::chrono::milliseconds(5000)};
// Time allowed for the socket's close hand-shake; a slower close is abandoned.
inline constexpr platform::NamedDuration kInitialPoseCloseTimeout{"initial_pose.close", std::chrono::milliseconds(1000)};

struct InitialPoseSaveResult {
  // The controller applies the saved pose only after its control service restarts or the arm
  // is selected again.
  bool requiresRestart = false;
  bool operator==(const InitialPoseSaveResult&) const = default;
};

class InitialPoseService {
 public:
  // Sends one request to the address and returns the decoded reply object.
  using SendFunction =
      std::function<QCoro::Task<platform::ordered_json>(QUrl address, platform::ordered_json request)>;

  // `send` defaults to sendOverWebSocket; `controllerPort` to the controller's control port
  // (controllerEndpoints().controlPort, 8888 unless a test installed another).
  explicit InitialPoseService(SendFunction send = {}, std::optional<quint16> controllerPort = std::nullopt);

  // Validates the six positions, sends "save_initial_pose" and checks the reply.
  // Fails with StateError for a wrong number of positions, a non-finite one or an unexpected
  // reply; platform::FormatException for an empty address; MessageTimeoutError (with the Chinese
  // message naming the address) when the controller cannot be reached or does not answer in
  // time; socket and decoding errors unchanged.
  QCoro::Task<InitialPoseSaveResult> saveCurrentPose(QString armModel, QString controllerAddress, QString mount,
                                                     std::vector<double> positions, QString armSlot,
                                                     QString serial) const;

  // controllerWebSocketUri.
  static QUrl controllerUri(const QString& address, quint16 port) { return controllerWebSocketUri(address, port); }

  // One exchange (sendOneExchangeOverWebSocket) with the initial-pose limits above.
  static QCoro::Task<platform::ordered_json> sendOverWebSocket(QUrl address, platform::ordered_json request);

 private:
  SendFunction send_;
  std::optional<quint16> controllerPort_;
};

}  // namespace core
