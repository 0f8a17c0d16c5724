#pragma once

// The command coordinator of each connected arm as providers. A coordinator is made when its
// arm's connection and bridge link are both known, kept in one cache across rebuilds and
// disconnections, rebound (connection, link, callbacks) while the arm stays in the same device
// session, and replaced when the session changes (another runtime, resource or slot).
//
//   auto coordinator = ref.watch(activeArmCommandCoordinatorProvider);   // none without an arm
//   auto left = container.read(armCommandCoordinatorForArmIdProvider(QStringLiteral("left_arm")));
//
// The providers also keep the last command failure of each arm for the shell's feedback banner.

#include "core/models/arm_connection.h"
#include "core/models/arm_enums.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/providers/family.h"
#include "platform/providers/provider.h"

#include <QString>

#include <memory>
#include <optional>

namespace core {

class ArmCommandCoordinator;
class ArmCommandCoordinatorCache;
using ArmCommandCoordinatorPtr = std::shared_ptr<ArmCommandCoordinator>;

// One cache for the scope; disposing the provider disposes the cache and every coordinator in it.
extern const platform::Provider<std::shared_ptr<ArmCommandCoordinatorCache>> armCommandCoordinatorCacheProvider;

// The arm's coordinator, or none while its connection or link is missing. Reading may create it.
// A disconnected arm's cached coordinator is still given (bound to its old link).
extern const platform::ProviderFamily<ArmCommandCoordinatorPtr, QString> armCommandCoordinatorForArmIdProvider;
// The coordinator of the arm connected in the slot (the arm-id family's, by the connection's arm
// id); none for a slot without a connection. Never makes a coordinator of its own.
extern const platform::ProviderFamily<ArmCommandCoordinatorPtr, ArmSlot> armCommandCoordinatorForSlotProvider;

// The last failure reported for the arm in each slot; an accepted command of the arm clears it.
extern const platform::StateProvider<BySlot<ArmCommandException>> armCommandErrorBySlotProvider;

// The active arm's coordinator: by the active arm id, else by the active slot.
extern const platform::Provider<ArmCommandCoordinatorPtr> activeArmCommandCoordinatorProvider;
// The failure stored at the active slot. One that carries a session id is shown only while an
// arm is connected there and the id is the empty text (a failure of a controller reply).
extern const platform::Provider<std::optional<ArmCommandException>> activeArmCommandErrorProvider;

// Whether the arm in the slot has a stop-and-disable that an attempt did not confirm and that its
// owner keeps sending (ArmCommandCoordinator::stopAndDisablePending with a
// stopAndDisableFailure; the arm's inputs stay fenced meanwhile), whoever asked for it. Looked at
// again whenever a failure is reported (every failed attempt reports one); false once the arm
// confirmed it or its coordinator went.
extern const platform::ProviderFamily<bool, ArmSlot> armStopDisablePendingBySlotProvider;
// The same for the active arm.
extern const platform::Provider<bool> activeArmStopDisablePendingProvider;

// Equal arm id, serial, slot, resource and runtime id: the coordinator may keep serving the arm.
bool _sameCoordinatorDevice(const ArmConnection& a, const ArmConnection& b);

// Gives the coordinator the three callbacks of the build behind `ref`: whether the arm id's
// session is operational and motion-ready, storing a failure at the slot of the coordinator's
// current connection, and clearing that slot after an accepted command. Once that build is
// superseded or disposed they do nothing (and the arm reads as not operational).
void _bindArmIdCoordinatorCallbacks(const platform::Ref& ref, const QString& armId,
                                    const ArmCommandCoordinatorPtr& coordinator);

}  // namespace core
