/*
 * Keeps the single-arm providers in step with the providers that hold arms by arm id and by slot.
 * The setters look up an arm's connection and link and copy them into the single-arm providers.
 * connectedRobotTargets() lists the arms from the same sources, and clearRobotConnectionState()
 * takes such a list, removes the arms everywhere and then activates a remaining slot or resets to
 * "not connected". The functions hold no state of their own; everything lives in the providers.
 */
#include "core/services/discovery/active_arm_selection.h"

#include "core/providers/arm_session_status_label.h"
#include "core/providers/connected_arm_names.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/discovery/product_providers.h"
#include "platform/providers/providers.h"

#include <algorithm>

namespace core {

using platform::ProviderBatch;
using platform::ProviderContainer;

namespace {

const QString kNotConnected = QStringLiteral("未连接");

// Drops the keys from a copy of the map and writes the result back once, however many keys there
// are.
template <typename P, typename K>
void removeKeys(ProviderContainer& container, const P& provider, const std::vector<K>& keys) {
  auto map = container.read(provider);
  for (const K& key : keys) map = map.without(key);
  container.notifier(provider).set(std::move(map));
}

// Single-arm state back to "not connected"; the active slot is left to the caller.
void resetSingleArmState(ProviderContainer& container) {
  // Empties the status of every slot, not just one, so this belongs only where no arm is to stay
  // active.
  container.notifier(armSessionStatusBySlotProvider).set({});
  container.notifier(jointStatesProvider)->updateAll({});
  container.notifier(endEffectorPoseProvider).set(std::nullopt);
  container.notifier(gripperStateProvider).set(std::nullopt);
  container.notifier(endEffectorStateProvider).set(std::nullopt);
  container.notifier(activeArmIdProvider).set(std::nullopt);
  container.notifier(connectedProductProfileProvider).set(std::nullopt);
  container.notifier(connectedControllerIpProvider).set(std::nullopt);
}

// With a null communicator and no selected robot, connectedRobotTargets() no longer finds a legacy
// link.
void clearLink(ProviderContainer& container) {
  container.notifier(communicatorProvider).set(nullptr);
  container.notifier(selectedRobotProvider).set(std::nullopt);
  container.notifier(connectionStatusProvider).set(kNotConnected);
}

}  // namespace

void setActiveArmSlot(ProviderContainer& container, ArmSlot slot) {
  ProviderBatch batch(container);
  // Written ahead of the checks, so an empty slot can be chosen; the return below then leaves the
  // previous arm's id, link and status text in place.
  container.notifier(activeArmSlotProvider).set(slot);
  const std::optional<ArmConnection> connection = container.read(connectedArmsProvider).value(slot);
  const std::optional<RobotCommunicatorPtr> link = container.read(communicatorBySlotProvider).value(slot);
  // The link map can lack the slot or hold a null pointer for it; both count as no link.
  if (!connection || !link || !*link) return;
  // An arm without an id clears the active id, or the previous arm's id would linger beside the
  // new link.
  container.notifier(activeArmIdProvider)
      .set(connection->armId.isEmpty() ? std::nullopt : std::optional<QString>(connection->armId));
  container.notifier(selectedRobotProvider).set(connection->toSelectedRobotMap());
  container.notifier(communicatorProvider).set(*link);
  container.notifier(connectionStatusProvider)
      .set(armSessionStatusLabel(container.read(armSessionStatusBySlotProvider).value(slot)));
}

void setActiveArmId(ProviderContainer& container, const QString& armId) {
  const std::optional<ArmConnection> connection = container.read(connectedArmInstancesProvider).value(armId);
  const std::optional<RobotCommunicatorPtr> link = container.read(communicatorByArmIdProvider).value(armId);
  if (!connection || !link || !*link) return;
  // Opened after the checks, as an unknown id or a missing link must leave the providers as they
  // were.
  ProviderBatch batch(container);
  container.notifier(activeArmIdProvider).set(armId);
  // The slot comes from the connection itself, which keeps the active slot and the active id on
  // the same arm.
  container.notifier(activeArmSlotProvider).set(connection->slot);
  container.notifier(selectedRobotProvider).set(connection->toSelectedRobotMap());
  container.notifier(communicatorProvider).set(*link);
  container.notifier(connectionStatusProvider)
      .set(armSessionStatusLabel(container.read(armSessionStatusByArmIdProvider).value(armId)));
}

std::vector<ConnectedRobotTarget> connectedRobotTargets(ProviderContainer& container) {
  std::vector<ConnectedRobotTarget> targets;
  const ByArmId<ArmConnection> byArmId = container.read(connectedArmInstancesProvider);
  const ByArmId<RobotCommunicatorPtr> linksByArmId = container.read(communicatorByArmIdProvider);
  // One entry in either map settles the source: ids without a usable link give an empty list here
  // and do not fall through to the slots.
  if (!byArmId.empty() || !linksByArmId.empty()) {
    for (const auto& [armId, connection] : byArmId) {
      const std::optional<RobotCommunicatorPtr> link = linksByArmId.value(armId);
      if (!link || !*link) continue;
      targets.push_back({*link, container.read(armCommandCoordinatorForArmIdProvider(armId)), connection.slot, armId});
    }
    return targets;
  }
  const BySlot<ArmConnection> bySlot = container.read(connectedArmsProvider);
  const BySlot<RobotCommunicatorPtr> linksBySlot = container.read(communicatorBySlotProvider);
  if (!bySlot.empty() || !linksBySlot.empty()) {
    for (ArmSlot slot : {ArmSlot::left, ArmSlot::right}) {
      const std::optional<ArmConnection> connection = bySlot.value(slot);
      const std::optional<RobotCommunicatorPtr> link = linksBySlot.value(slot);
      if (!connection || !link || !*link) continue;
      targets.push_back({*link, container.read(armCommandCoordinatorForSlotProvider(slot)), slot,
                         connection->armId.isEmpty() ? std::nullopt : std::optional<QString>(connection->armId)});
    }
    return targets;
  }
  const RobotCommunicatorPtr legacy = container.read(communicatorProvider);
  const std::optional<TextMap> selected = container.read(selectedRobotProvider);
  if (legacy && selected && textMapValue(*selected, QStringLiteral("ip")) && textMapValue(*selected, QStringLiteral("serial"))) {
    // With no slot and no id, clearRobotConnectionState() collects nothing from this target and so
    // takes its full reset path.
    targets.push_back({legacy, nullptr, std::nullopt, std::nullopt});
  }
  return targets;
}

std::vector<ArmConnection> connectedArmConnections(const ByArmId<ArmConnection>& byArmId, const BySlot<ArmConnection>& bySlot,
                                                   const RobotCommunicatorPtr& legacyLink,
                                                   const std::optional<TextMap>& selectedRobot) {
  std::vector<ArmConnection> arms = connectedArmList(byArmId, bySlot);
  // The legacy link counts only when the maps yield no arm; otherwise it could list an arm twice,
  // since the setters copy the active arm's link into the same provider.
  if (!arms.empty() || !legacyLink || !selectedRobot) return arms;
  const std::optional<QString> serial = textMapValue(*selectedRobot, QStringLiteral("serial"));
  const std::optional<QString> ip = textMapValue(*selectedRobot, QStringLiteral("ip"));
  if (!serial || !ip) return arms;
  // The arm id and slot keep the defaults of ArmConnection, as the map is not asked for either.
  ArmConnection arm;
  arm.serial = *serial;
  arm.ip = *ip;
  arm.displayName = textMapValue(*selectedRobot, QStringLiteral("display_name")).value_or(QString());
  arms.push_back(arm);
  return arms;
}

std::vector<ArmConnection> connectedArmConnections(ProviderContainer& container) {
  return connectedArmConnections(container.read(connectedArmInstancesProvider), container.read(connectedArmsProvider),
                                 container.read(communicatorProvider), container.read(selectedRobotProvider));
}

void clearRobotConnectionState(ProviderContainer& container, const std::vector<ConnectedRobotTarget>& targets) {
  std::vector<QString> ids;
  std::vector<ArmSlot> slotList;
  for (const ConnectedRobotTarget& target : targets) {
    // Each id and slot is collected once, even if several targets name it. A target without an id
    // still adds its slot, so it is removed by slot alone.
    if (target.armId && std::find(ids.begin(), ids.end(), *target.armId) == ids.end()) ids.push_back(*target.armId);
    if (target.slot && std::find(slotList.begin(), slotList.end(), *target.slot) == slotList.end()) slotList.push_back(*target.slot);
  }

  // Held until return, so watchers do not see an arm gone from one map but present in another, nor
  // the gap before the next arm is active.
  ProviderBatch batch(container);
  removeKeys(container, connectedArmInstancesProvider, ids);
  removeKeys(container, communicatorByArmIdProvider, ids);
  removeKeys(container, armSessionStatusByArmIdProvider, ids);
  removeKeys(container, jointStatesByArmIdProvider, ids);
  removeKeys(container, gripperStateByArmIdProvider, ids);
  removeKeys(container, endEffectorStateByArmIdProvider, ids);
  removeKeys(container, endEffectorPoseByArmIdProvider, ids);
  removeKeys(container, stateHzByArmIdProvider, ids);
  removeKeys(container, robotDiagnosticsByArmIdProvider, ids);
  removeKeys(container, productProfileByArmIdProvider, ids);

  // Taken for a legacy target and also for an empty target list, which therefore resets the
  // single-arm state too. The active slot is not touched on this path.
  if (slotList.empty()) {
    clearLink(container);
    resetSingleArmState(container);
    return;
  }

  removeKeys(container, connectedArmsProvider, slotList);
  removeKeys(container, communicatorBySlotProvider, slotList);
  for (ArmSlot slot : slotList) container.notifier(jointStatesBySlotProvider)->removeSlot(slot);
  removeKeys(container, endEffectorPoseBySlotProvider, slotList);
  removeKeys(container, stateHzBySlotProvider, slotList);
  removeKeys(container, gripperStateBySlotProvider, slotList);
  removeKeys(container, endEffectorStateBySlotProvider, slotList);
  removeKeys(container, armSessionStatusBySlotProvider, slotList);

  // Read again after the removals, so that an arm just forgotten cannot be chosen. With left and
  // right connected and left removed, right is the first remaining key and becomes active.
  const BySlot<ArmConnection> remaining = container.read(connectedArmsProvider);
  if (!remaining.empty() && !container.read(communicatorBySlotProvider).empty()) {
    setActiveArmSlot(container, remaining.begin()->first);
    return;
  }
  clearLink(container);
  container.notifier(activeArmSlotProvider).set(ArmSlot::left);
  resetSingleArmState(container);
}

}  // namespace core
