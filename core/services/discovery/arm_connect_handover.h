#pragma once

// What the connect flow writes into the arm-state providers around an arm's session handshake:
// the slot's status while the link opens and while the session syncs, and, once the session is
// operational, the hand-over of the arm and its bridge link to the providers.

#include "core/models/arm_connection.h"
#include "core/models/arm_enums.h"
#include "core/models/arm_session_status.h"

#include <cstdint>
#include <memory>

namespace platform {
class ProviderContainer;
class Ref;
}  // namespace platform

namespace core {

class RobotCommunicator;
struct ArmOperationalSession;

// Phase connecting, reason "connecting", sequence 0, not motion-ready.
ArmSessionStatus connectingArmSessionStatus();
// Phase operational, reason "operational", the handshake's state sequence, `nowMicros` as the
// last operational time, not motion-ready (the state listener tells that from the frames).
ArmSessionStatus handshakeOperationalArmSessionStatus(std::int64_t stateSeq, std::int64_t nowMicros);

// `base` (what the controller told the connect flow: address, serial, bridge port, model, names,
// arm and camera ids) with everything the session handshake established.
ArmConnection armConnectionWithSession(ArmConnection base, const ArmOperationalSession& session);

// At the start of a connect: the slot's status becomes connectingArmSessionStatus(), and the
// connection text "连接中" when no arm is connected yet.
void writeArmConnecting(platform::ProviderContainer& container, ArmSlot slot);
void writeArmConnecting(const platform::Ref& ref, ArmSlot slot);

// Just before waiting for the session: the slot's status waits for a fresh complete state, and
// the connection text becomes "状态同步中" when no arm is connected yet.
void writeArmStateSyncing(platform::ProviderContainer& container, ArmSlot slot);
void writeArmStateSyncing(const platform::Ref& ref, ArmSlot slot);

// The hand-over of an operational arm, in one batch: the connection at its slot and arm id, the
// arm made active, `bridgeLink` at its slot, arm id and as the single-arm link, the selected-
// robot map, the handshake's operational status at slot and arm id (each with its own time),
// and the connection text "已连接". An arm without an arm id is kept by slot only and leaves no
// active arm id. Every map is written as a new map with the one entry set.
void writeOperationalArm(platform::ProviderContainer& container, const ArmConnection& connection,
                         std::shared_ptr<RobotCommunicator> bridgeLink);
void writeOperationalArm(const platform::Ref& ref, const ArmConnection& connection,
                         std::shared_ptr<RobotCommunicator> bridgeLink);

}  // namespace core
