/*
 * Connects a calibration service's three actuator callbacks to an arm's command coordinator under
 * one owner tag. The callbacks look the coordinator up in the shared binding when they are called,
 * so an owner that moves the binding to the arm's next runtime redirects callbacks already handed
 * out. Command and cancel insist on the bound generation when there is one; the release takes
 * whichever coordinator is still alive.
 */
#include "core/services/vision/hand_eye_actuators.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/text/json.h"

namespace core {

using platform::ordered_json;

namespace {

std::shared_ptr<ArmCommandCoordinator> lockCoordinatorOrFail(const std::weak_ptr<ArmCommandCoordinator>& weak) {
  std::shared_ptr<ArmCommandCoordinator> coordinator = weak.lock();
  // A coordinator can outlive its own disposal while others hold it, so being alive is not enough.
  if (!coordinator || coordinator->disposed()) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  return coordinator;
}

// The coordinator while it still serves `generation` (when one is given).
std::shared_ptr<ArmCommandCoordinator> lockServing(const std::weak_ptr<ArmCommandCoordinator>& weak,
                                                   const std::optional<std::int64_t>& generation) {
  if (!generation) return lockCoordinatorOrFail(weak);
  std::shared_ptr<ArmCommandCoordinator> coordinator = weak.lock();
  if (!coordinator || coordinator->disposed() || coordinator->runtimeGeneration() != *generation) {
    throw HandEyeCalibrationException(QStringLiteral("机械臂控制会话未就绪"));
  }
  return coordinator;
}

}  // namespace

HandEyeCalibrationService::Options withCoordinatorActuators(HandEyeCalibrationService::Options options,
                                                            std::shared_ptr<const HandEyeArmBinding> arm, QString owner) {
  options.actuatorCommand = [arm, owner](ordered_json command) -> QCoro::Task<ArmCommandResult> {
    const std::shared_ptr<ArmCommandCoordinator> held = lockServing(arm->coordinator, arm->runtimeGeneration);
    co_return co_await held->send(std::move(command), owner);
  };
  options.actuatorCancel = [arm, owner](ordered_json operationId) -> QCoro::Task<void> {
    // Copied before the first wait: the binding may move on while the cancel runs, and the second
    // check has to compare with the generation that the cancel was sent to.
    const std::optional<std::int64_t> generation = arm->runtimeGeneration;
    const std::shared_ptr<ArmCommandCoordinator> held = lockServing(arm->coordinator, generation);
    co_await held->cancelOperation(operationId, owner);
    // Cancelled is not yet stopped: the hold mode may be sent only once the arm stands.
    lockServing(held, generation);
    co_await held->waitForOperationStopped(operationId, owner);
  };
  options.actuatorRelease = [arm, owner]() -> QCoro::Task<void> {
    // No generation test here, so ownership can be given back after the arm's runtime has
    // restarted too.
    if (const std::shared_ptr<ArmCommandCoordinator> held = arm->coordinator.lock()) co_await held->releaseOwner(owner);
  };
  return options;
}

HandEyeCalibrationService::Options withCoordinatorActuators(HandEyeCalibrationService::Options options,
                                                            std::weak_ptr<ArmCommandCoordinator> coordinator,
                                                            QString owner,
                                                            std::optional<std::int64_t> runtimeGeneration) {
  // The new binding is reachable only by the callbacks, so this arm stays fixed for them.
  return withCoordinatorActuators(std::move(options),
                                  std::make_shared<const HandEyeArmBinding>(HandEyeArmBinding{std::move(coordinator), runtimeGeneration}),
                                  std::move(owner));
}

}  // namespace core
