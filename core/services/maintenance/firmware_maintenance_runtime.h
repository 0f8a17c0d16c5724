#pragma once

// An arm's running runtime opened for maintenance: its bridge link and a command coordinator bound
// to it, outside the arm-state providers (nothing of it is shown as a connected arm).
//
//   FirmwareMaintenanceRuntime runtime = co_await connectMaintenanceRuntime(profileArm, ip);
//   co_await runtime.coordinator->send(..., owner);
//   co_await runtime.dispose();

#include "core/models/product_profile.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace core {

class ArmCommandCoordinator;

struct FirmwareMaintenanceRuntime {
  std::shared_ptr<ArmCommandCoordinator> coordinator;
  // Disposes the coordinator and then, whatever that did, the arm's bridge link.
  std::function<QCoro::Task<void>()> dispose;
};

// Opens the arm's bridge link at `ip` (its bridge port, its serial sent first) and waits up to
// 10 s for its operational session. The coordinator's connection is the arm's (slot from its SDK
// slot, model and mount, the arm id as display name, camera disconnected) with everything the
// session established; it takes the arm as operational. A failed wait disposes the link and
// fails with the wait's ArmSessionReadinessException; a link that does not open fails as
// createCommunicator does.
QCoro::Task<FirmwareMaintenanceRuntime> connectMaintenanceRuntime(ProductArm arm, QString ip);

}  // namespace core
