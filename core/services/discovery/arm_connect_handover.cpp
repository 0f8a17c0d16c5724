/*
 * Writes the arm-state providers through the stages of a connect: connecting, state syncing, then
 * operational. The first two go through writeSlotStatus(), which touches the slot's status and
 * perhaps the shared text. The last goes through handOver(), which also publishes the connection
 * and its link and makes the arm active. The state sequence in the operational status is taken
 * from the connection, so armConnectionWithSession() has to fill it in first. Each stage accepts a
 * container or a provider's Ref and runs the same template for both.
 */
#include "core/services/discovery/arm_connect_handover.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"

#include <utility>

namespace core {
namespace {

const QString kConnectingText = QStringLiteral("连接中");
const QString kStateSyncingText = QStringLiteral("状态同步中");
const QString kConnectedText = QStringLiteral("已连接");

// `Access` is a ProviderContainer or a provider's Ref: both read and write the same way.
template <typename Access>
void writeSlotStatus(Access& access, ArmSlot slot, ArmSessionStatus status, const QString& textWhenAlone) {
  platform::ProviderBatch batch(access);
  // handOver() is what adds an arm to connectedArmsProvider, so an arm on its first connect does
  // not count itself. With one arm already connected, a second connect leaves the text "已连接" as it
  // is.
  const bool alone = access.read(connectedArmsProvider).empty();
  access.notifier(armSessionStatusBySlotProvider)
      .set(access.read(armSessionStatusBySlotProvider).with(slot, std::move(status)));
  if (alone) access.notifier(connectionStatusProvider).set(textWhenAlone);
}

template <typename Access>
void handOver(Access& access, const ArmConnection& connection, const RobotCommunicatorPtr& link) {
  const ArmSlot slot = connection.slot;
  const QString& armId = connection.armId;
  const bool hasArmId = !armId.isEmpty();
  // Watchers (the state listener, the shell) see the arm arrive whole, in one wave.
  platform::ProviderBatch batch(access);
  access.notifier(activeArmSlotProvider).set(slot);
  access.notifier(connectedArmsProvider).set(access.read(connectedArmsProvider).with(slot, connection));
  // Without an id the active id is cleared, or it would still name the arm that was active before.
  access.notifier(activeArmIdProvider).set(hasArmId ? std::optional<QString>(armId) : std::nullopt);
  // Guarded because an empty id would become a key of its own, shared by every arm without one.
  if (hasArmId) {
    access.notifier(connectedArmInstancesProvider)
        .set(access.read(connectedArmInstancesProvider).with(armId, connection));
  }
  access.notifier(communicatorBySlotProvider).set(access.read(communicatorBySlotProvider).with(slot, link));
  if (hasArmId) {
    access.notifier(communicatorByArmIdProvider).set(access.read(communicatorByArmIdProvider).with(armId, link));
  }
  access.notifier(selectedRobotProvider).set(connection.toSelectedRobotMap());
  access.notifier(communicatorProvider).set(link);
  access.notifier(armSessionStatusBySlotProvider)
      .set(access.read(armSessionStatusBySlotProvider)
               .with(slot, handshakeOperationalArmSessionStatus(connection.stateSeq, platform::clock().wallMicros())));
  if (hasArmId) {
    access.notifier(armSessionStatusByArmIdProvider)
        .set(access.read(armSessionStatusByArmIdProvider)
                 .with(armId, handshakeOperationalArmSessionStatus(connection.stateSeq, platform::clock().wallMicros())));
  }
  // Unlike in writeSlotStatus(), set even when other arms are connected, as this arm has just
  // become the active one.
  access.notifier(connectionStatusProvider).set(kConnectedText);
}

}  // namespace

// Starts from a default status, so nothing carries over from an earlier session in the same slot.
ArmSessionStatus connectingArmSessionStatus() {
  return ArmSessionStatus{}.copyWith({.phase = ArmConnectionPhase::connecting,
                                      .reason = QStringLiteral("connecting"),
                                      .stateSeq = 0,
                                      .motionReady = false});
}

ArmSessionStatus handshakeOperationalArmSessionStatus(std::int64_t stateSeq, std::int64_t nowMicros) {
  return ArmSessionStatus{}.copyWith({.phase = ArmConnectionPhase::operational,
                                      .reason = QStringLiteral("operational"),
                                      .stateSeq = stateSeq,
                                      .lastOperationalAt = std::optional<std::int64_t>(nowMicros),
                                      .motionReady = false});
}

// `base` is taken by value, so the caller's connection is unchanged. Fields not assigned here, the
// slot and arm id among them, keep what the caller gave; a new session field has to be copied here
// as well to reach the providers through the connection.
ArmConnection armConnectionWithSession(ArmConnection base, const ArmOperationalSession& session) {
  base.resource = session.resource;
  base.connectionId = session.connectionId;
  base.stateEpoch = session.stateEpoch;
  base.stateSeq = session.stateSeq;
  base.runtimeId = session.runtimeId;
  base.eefName = session.eefName;
  base.anchorId = session.anchorId;
  base.deviceTAnchor = session.deviceTAnchor;
  base.validForNs = session.validForNs;
  base.discreteTargetTtlNs = session.discreteTargetTtlNs;
  base.streamTargetTtlNs = session.streamTargetTtlNs;
  base.tfLimitsContract = session.tfLimitsContract;
  base.cartesianLimits = session.cartesianLimits;
  base.initialJointPositionsRad = session.initialJointPositionsRad;
  return base;
}

void writeArmConnecting(platform::ProviderContainer& container, ArmSlot slot) {
  writeSlotStatus(container, slot, connectingArmSessionStatus(), kConnectingText);
}
void writeArmConnecting(const platform::Ref& ref, ArmSlot slot) {
  writeSlotStatus(ref, slot, connectingArmSessionStatus(), kConnectingText);
}

// Replaces the slot's connecting status whole; its reason and sequence do not carry over.
void writeArmStateSyncing(platform::ProviderContainer& container, ArmSlot slot) {
  writeSlotStatus(container, slot, ArmSessionStatus::waitingForFreshState(), kStateSyncingText);
}
void writeArmStateSyncing(const platform::Ref& ref, ArmSlot slot) {
  writeSlotStatus(ref, slot, ArmSessionStatus::waitingForFreshState(), kStateSyncingText);
}

// The slot, arm id and single-arm providers share the link, so it stays alive at least until each
// has let it go.
void writeOperationalArm(platform::ProviderContainer& container, const ArmConnection& connection,
                         std::shared_ptr<RobotCommunicator> bridgeLink) {
  handOver(container, connection, bridgeLink);
}
void writeOperationalArm(const platform::Ref& ref, const ArmConnection& connection,
                         std::shared_ptr<RobotCommunicator> bridgeLink) {
  handOver(ref, connection, bridgeLink);
}

}  // namespace core
