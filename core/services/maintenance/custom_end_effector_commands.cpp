/*
 * Binds an end-effector card's send, stop and zero actions to an arm's command coordinator, and
 * reads the end-effector operation out of a state frame. Each callback captures a weak pointer and
 * starts a coroutine that locks it once and holds the coordinator until the work is done. Stop and
 * zero share one switch-off command and differ in its "set_zero" member and in the outcome they
 * wait for.
 */
#include "core/services/maintenance/custom_end_effector_commands.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/text/fast_json.h"
#include "platform/text/json.h"

#include <utility>

namespace core {

namespace {

using platform::ordered_json;

// Returns a strong pointer that the coroutine keeps in its frame, so the coordinator outlives each
// wait even if its other owners let go meanwhile.
std::shared_ptr<ArmCommandCoordinator> lockOrFail(const std::weak_ptr<ArmCommandCoordinator>& weak) {
  std::shared_ptr<ArmCommandCoordinator> coordinator = weak.lock();
  if (!coordinator) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  return coordinator;
}

QString owner() { return QString::fromLatin1(kCustomEndEffectorOwner); }

// Sends the switch-off command (with "set_zero" when asked) and gives its operation id.
QCoro::Task<ordered_json> sendSwitchOff(std::shared_ptr<ArmCommandCoordinator> coordinator, bool setZero) {
  ordered_json command{{"type", "set_gripper_torque"}, {"target_tau", 0.0}, {"enable", false}};
  if (setZero) command["set_zero"] = true;
  const ArmCommandResult result = co_await coordinator->send(std::move(command), owner());
  // The waits that follow need this id to know which operation to watch, so a missing or
  // non-object id ends the action here, with the result's type and request id kept in the error.
  if (!result.operationId || !result.operationId->is_object()) {
    throw ArmCommandException(QStringLiteral("operation_id_unknown"), result.type, result.requestId);
  }
  co_return *result.operationId;
}

// The coroutines take their arguments by value: a callback may be dropped while they wait.
QCoro::Task<ordered_json> sendCommand(std::weak_ptr<ArmCommandCoordinator> weak, ordered_json command) {
  const std::shared_ptr<ArmCommandCoordinator> held = lockOrFail(weak);
  const ArmCommandResult result = co_await held->send(std::move(command), owner());
  // A result without an operation id is no failure for this path: the card gets JSON null under
  // "operation_id" and can still use the request id.
  co_return ordered_json{{"operation_id", result.operationId.value_or(ordered_json())},
                         {"request_id", result.requestId.toStdString()}};
}

QCoro::Task<void> stopEndEffector(std::weak_ptr<ArmCommandCoordinator> weak) {
  const std::shared_ptr<ArmCommandCoordinator> held = lockOrFail(weak);
  const ordered_json operationId = co_await sendSwitchOff(held, false);
  co_await held->waitForOperationStopped(operationId, owner());
}

QCoro::Task<void> zeroEndEffector(std::weak_ptr<ArmCommandCoordinator> weak) {
  const std::shared_ptr<ArmCommandCoordinator> held = lockOrFail(weak);
  const ordered_json operationId = co_await sendSwitchOff(held, true);
  // Zeroing has to be carried out, not merely ended, so this waits for success where
  // stopEndEffector accepts that the operation has stopped.
  co_await held->waitForOperationSucceeded(operationId);
}

}  // namespace

CustomEndEffectorCallbacks customEndEffectorCallbacks(const std::shared_ptr<ArmCommandCoordinator>& coordinator) {
  // Capturing the shared pointer instead would let a card that keeps its callbacks keep the
  // coordinator alive too.
  const std::weak_ptr<ArmCommandCoordinator> weak = coordinator;
  CustomEndEffectorCallbacks callbacks;
  callbacks.send = [weak](ordered_json command) { return sendCommand(weak, std::move(command)); };
  callbacks.stop = [weak]() { return stopEndEffector(weak); };
  callbacks.zero = [weak]() { return zeroEndEffector(weak); };
  return callbacks;
}

std::optional<ordered_json> endEffectorOperationOf(const RobotStateFramePtr& frame) {
  if (!frame || !frame->isState()) return std::nullopt;
  const platform::FastJsonValue operation = frame->member("operation").find("end_effector_operation");
  // A state without a running end-effector operation and one with a value of another kind under
  // that name both give none, as do a null frame and a frame that is no state.
  if (!operation.isObject()) return std::nullopt;
  return operation.toJson();
}

}  // namespace core
