#pragma once

// The live state of the connected arms: one subscription per bridge link turns its state frames
// into the arm-state providers (session status, joints, gripper and end effector, diagnostics,
// pose, state rate), keeps a watchdog that marks the session stale when frames stop, and tells
// the arm's command coordinator when the controller's runtime or state epoch changed.
//
//   platform::Subscription live = container.listen(robotStateListenerProvider, [](auto) {});
//
// The shell keeps it watched while arms are connected. Which links it follows:
//  - every link of communicatorByArmIdProvider whose arm id has a connection (by arm id);
//  - else every link of communicatorBySlotProvider (by slot);
//  - else communicatorProvider, for the active slot.
// A change of those providers starts every subscription afresh.
//
// Each accepted frame writes its providers in one batch: watchers see one consistent wave. A
// frame whose "joints" is not a list, or whose "gripper", "end_effector" or "eef_pose" is not an
// object, stops its own handling there (what was written stays) and is reported to the
// uncaught-error sink; the same fault repeated frame after frame is reported once, and again
// only once it has been absent for a second.

#include "core/models/arm_enums.h"
#include "platform/async/durations.h"
#include "platform/async/subscription.h"
#include "platform/providers/provider.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace platform {
class FastJsonValue;
}  // namespace platform

namespace core {

class RobotCommunicator;

// The watchdog's period, and how long without an accepted frame makes a session stale.
inline constexpr platform::NamedDuration kArmStateWatchdogInterval{"arm_state.watchdog",
                                                                   std::chrono::milliseconds(250)};
inline constexpr platform::NamedDuration kArmStateStaleAfter{"arm_state.stale_after", std::chrono::milliseconds(500)};
// A malformed frame's fault is reported again once it has been absent this long.
inline constexpr platform::NamedDuration kArmStateFaultReportQuiet{"arm_state.fault_report_quiet",
                                                                   std::chrono::milliseconds(1000)};

// No value: reading or watching it creates the subscriptions; a rebuild or disposal ends them.
extern const platform::Provider<std::monostate> robotStateListenerProvider;

// Follows `link`'s state stream for the arm in `slot` (with its product-profile `armId`, or none
// for slot-keyed and single-arm links), writing through `ref`. With an arm id, the arm's
// connection is taken from connectedArmInstancesProvider now (a build that calls this watches
// it); by slot it is read at each frame. The watchdog ends when `ref`'s build ends; the stream
// subscription ends with the returned handle.
platform::Subscription _subscribeRobotState(const platform::Ref& ref, std::shared_ptr<RobotCommunicator> link,
                                            ArmSlot slot, std::optional<QString> armId);

// A joint's bus id: an integer as it is, another number truncated, a text trimmed and read as
// hexadecimal after "0x" (any case) or else as a decimal; none for anything else.
std::optional<std::int64_t> _parseCanId(const platform::ordered_json& value);
std::optional<std::int64_t> _parseCanId(const platform::FastJsonValue& value);

}  // namespace core
