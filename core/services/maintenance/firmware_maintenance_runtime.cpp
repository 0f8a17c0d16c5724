/*
 * Opens an arm's bridge link, waits for its operational session and wraps both in a runtime with a
 * command coordinator. Until the runtime is returned, a failed session wait disposes the link
 * here; afterwards the caller must await the runtime's dispose function.
 */
#include "core/services/maintenance/firmware_maintenance_runtime.h"

#include "core/communication/ws_communicator.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/arm_command/arm_session_readiness.h"

#include <exception>
#include <utility>

namespace core {

namespace {

// Holding both by value keeps them alive until disposal is over. The coordinator goes first, while
// its link still exists, and its failure is stored so that the link is disposed too.
QCoro::Task<void> disposeRuntime(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                 std::shared_ptr<RobotCommunicator> link) {
  std::exception_ptr failure;
  try {
    co_await coordinator->dispose();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await link->dispose();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<FirmwareMaintenanceRuntime> connectMaintenanceRuntime(ProductArm arm, QString ip) {
  const std::shared_ptr<RobotCommunicator> link = co_await createCommunicator(
      TextMap{{QStringLiteral("ip"), ip},
              {QStringLiteral("ws_port"), QString::number(arm.bridgePort)},
              {QStringLiteral("serial"), arm.sn}});
  std::optional<ArmOperationalSession> session;
  std::exception_ptr failure;
  try {
    session = co_await waitForOperationalArmSession(link, std::nullopt, arm.sn, kArmSessionMaintenanceTimeout.get());
  } catch (...) {
    failure = std::current_exception();
  }
  // No runtime owns the link yet, so it is disposed here, outside the catch handler, where
  // co_await is not allowed.
  if (failure) {
    co_await link->dispose();
    std::rethrow_exception(failure);
  }
  ArmConnection base;
  base.slot = armSlotFromName(arm.sdkSlot);
  base.ip = ip;
  base.serial = arm.sn;
  base.wsPort = arm.bridgePort;
  base.armModel = armModelFromName(arm.model);
  base.mountMode = mountModeFromName(arm.mount);
  base.cameraConnectionMode = CameraConnectionMode::disconnected;
  base.displayName = arm.armId;
  base.armId = arm.armId;
  // The profile's values form the base and the session is applied on top, so this must follow a
  // successful wait: `session` is dereferenced.
  const ArmConnection connection = armConnectionWithSession(std::move(base), *session);
  auto coordinator = ArmCommandCoordinator::create(link, connection, [] { return true; });
  // The lambda shares ownership of coordinator and link, so the link lives as long as a copy of
  // the dispose function does.
  co_return FirmwareMaintenanceRuntime{coordinator, [coordinator, link] { return disposeRuntime(coordinator, link); }};
}

}  // namespace core
