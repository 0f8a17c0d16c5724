#pragma once

// The shell's operations on which arm is active: making an arm in a slot or with an arm id the
// active one, listing the connected arms for a disconnect, and forgetting disconnected arms in
// every per-arm provider (choosing the arm that becomes active next). Each reads providers
// without subscribing and writes them in one batch, so that watchers see the change whole.

#include "core/models/arm_enums.h"
#include "core/providers/arm_state_providers.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
}

namespace core {

class ArmCommandCoordinator;

// One connected arm as the shell sees it.
struct ConnectedRobotTarget {
  RobotCommunicatorPtr communicator;                  // always present
  std::shared_ptr<ArmCommandCoordinator> coordinator; // none for the legacy link, or when none is known
  std::optional<ArmSlot> slot;                        // none for the legacy link
  std::optional<QString> armId;                       // none for the legacy link or an arm without one

  bool operator==(const ConnectedRobotTarget&) const = default;
};

// Makes the arm in `slot` active. The active slot is set even when no arm is there; the rest
// (arm id, selected robot, link, status text) only when the slot has both a connection and a link.
void setActiveArmSlot(platform::ProviderContainer& container, ArmSlot slot);

// Makes the arm with `armId` active; changes nothing when it has no connection or no link.
void setActiveArmId(platform::ProviderContainer& container, const QString& armId);

// The connected arms: by arm id when any arm-id entry exists (in map order, those with a link),
// else by slot (left, then right, those with a connection and a link), else the single legacy
// link when it exists with a selected-robot map holding "ip" and "serial". Each arm's
// coordinator is read from the coordinator providers (which may make it).
std::vector<ConnectedRobotTarget> connectedRobotTargets(platform::ProviderContainer& container);

// The connected arms as the operator knows them (connected_arm_names.h: each once, by arm id,
// then by side), else the single legacy link's arm as its selected-robot map names it (its
// serial, address and name; left side). For what an exit says of each arm.
std::vector<ArmConnection> connectedArmConnections(platform::ProviderContainer& container);
// The same from the providers' values (a provider that watches them).
std::vector<ArmConnection> connectedArmConnections(const ByArmId<ArmConnection>& byArmId, const BySlot<ArmConnection>& bySlot,
                                                   const RobotCommunicatorPtr& legacyLink,
                                                   const std::optional<TextMap>& selectedRobot);

// Forgets the targets' arms (their links are already disposed): removes them by arm id and by
// slot from every per-arm provider, then makes the first remaining arm active, or resets the
// single-arm state to "not connected". Disposes nothing.
void clearRobotConnectionState(platform::ProviderContainer& container, const std::vector<ConnectedRobotTarget>& targets);

}  // namespace core
