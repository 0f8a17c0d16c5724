/*
 * Checks a pose, sends it to the controller as one JSON request and judges the reply. All checks
 * on the positions run before the address is built, so a bad pose causes no traffic. The exchange
 * goes through a replaceable send function, which by default opens a WebSocket for this request
 * alone. A timeout is reworded for the operator, while other failures of the exchange pass through
 * as raised.
 */
#include "core/services/maintenance/initial_pose_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/services/maintenance/controller_write_confirmations.h"
#include "platform/async/errors.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <cmath>
#include <optional>
#include <utility>

namespace core {

namespace {

QString timeoutMessage(const QString& address) {
  return QStringLiteral("记录初始姿态超时：请确认控制器在线、GUI 连接的是当前设备 IP（") + address +
         QStringLiteral("），并且 8888 端口可访问");
}

}  // namespace

// An empty std::function tests false and would throw when called, so it is replaced here and send_
// can be called without a check.
InitialPoseService::InitialPoseService(SendFunction send, std::optional<quint16> controllerPort)
    : send_(send ? std::move(send) : SendFunction(&InitialPoseService::sendOverWebSocket)),
      controllerPort_(controllerPort) {}

QCoro::Task<InitialPoseSaveResult> InitialPoseService::saveCurrentPose(QString armModel, QString controllerAddress,
                                                                       QString mount, std::vector<double> positions,
                                                                       QString armSlot, QString serial) const {
  if (positions.size() != 6) {
    throw OperatorWordsStateError(QStringLiteral("Current pose must contain exactly 6 joint values"),
                     QStringLiteral("当前姿态应有 6 个关节角，实际为 ") + QString::number(positions.size()) +
                         QStringLiteral(" 个"));
  }
  for (const double position : positions) {
    // JSON has no form for NaN or infinity, so such a value could not reach the controller as a
    // number.
    if (!std::isfinite(position)) {
      throw OperatorWordsStateError(QStringLiteral("Current pose must contain only finite joint values"),
                       QStringLiteral("当前姿态含有无效的关节角（不是有限数值）"));
    }
  }
  // Without a fixed port, the endpoint is looked up at each save rather than once at construction.
  const QUrl address = controllerUri(controllerAddress, controllerPort_.value_or(controllerEndpoints().controlPort));

  platform::ordered_json request = platform::ordered_json::object();
  request["type"] = "save_initial_pose";
  request["sn"] = serial.toStdString();
  request["slot"] = armSlot.toStdString();
  request["mount"] = mount.toStdString();
  request["arm_model"] = armModel.toStdString();
  request["positions"] = positions;
  request["confirm"] = controllerWriteConfirmations().saveInitialPose.toStdString();

  // Copies: the service may be gone when the reply arrives.
  const SendFunction send = send_;
  platform::ordered_json reply;
  try {
    QCoro::Task<platform::ordered_json> exchange = send(address, std::move(request));
    reply = co_await std::move(exchange);
  } catch (const platform::TimeoutError& timeout) {
    // The message names the address as the caller gave it, not the built URL; the elapsed limit is
    // carried over from the original error.
    throw MessageTimeoutError(timeoutMessage(controllerAddress), timeout.after());
  }

  const platform::ordered_json* type = platform::findKey(reply, "type");
  // Only a string type equal to "initial_pose_saved" counts as success. A missing type is reported
  // as "null", a type of 5 by its text form, and the peer's reason goes along with either.
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "initial_pose_saved") {
    const QString typeText = type == nullptr ? QStringLiteral("null") : platform::textForm(*type);
    throw UnexpectedReplyError(QStringLiteral("Unexpected initial pose response: ") + typeText, peerReasonOf(reply));
  }
  const platform::ordered_json* restart = platform::findKey(reply, "requires_restart");
  // Anything but a JSON true means no restart: a missing key, 1 and the string "true" all give
  // false.
  co_return InitialPoseSaveResult{restart != nullptr && restart->is_boolean() && restart->get<bool>()};
}

QCoro::Task<platform::ordered_json> InitialPoseService::sendOverWebSocket(QUrl address,
                                                                        platform::ordered_json request) {
  return sendOneExchangeOverWebSocket(std::move(address), std::move(request),
                                      {kInitialPoseConnectTimeout, kInitialPoseReplyTimeout, kInitialPoseCloseTimeout});
}

}  // namespace core
