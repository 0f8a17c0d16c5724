#pragma once

// Brings a connected arm's bridge link back after it ended without being closed by the
// application (the controller closed it, the network dropped it): once a second a new link is
// opened to the same address and bridge port, and once it carries an operational session of the
// same arm (serial and resource) it takes the lost link's place in the providers. The arm's
// command coordinator and state listener follow the new link; nothing else of the arm changes
// (the active arm stays the active arm). Each controller of a followed arm is watched through a
// link to its control port held open meanwhile: a controller that went away (that link ended, or
// its control port stopped taking links), however short its outage, and came back without the
// arm's runtime gets the arm selected again, as connecting it did, once it names the controller
// id of the arm's profile; a runtime stopped while the controller stayed up is not started
// again. What the reconnect finds out (the restart, why the controller does not take the arm
// back) ends the arm's link notice (armLinkRecoveryProvider) and goes to the log.
//
//   platform::Subscription keeper = container.listen(armLinkReconnectProvider, [](auto) {});
//
// The shell keeps it watched while arms are connected. Attempts stop when the arm is
// disconnected, when another link replaces the lost one, or when the provider is rebuilt or
// disposed (a rebuild picks up a link that is still lost).

#include "core/models/arm_connection.h"
#include "platform/async/durations.h"
#include "platform/providers/provider.h"

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace platform {
class Ref;
}  // namespace platform

namespace core {

class RobotCommunicator;

// Pause before each attempt to open a lost link again.
inline constexpr platform::NamedDuration kArmLinkReconnectInterval{"arm_link.reconnect", std::chrono::milliseconds(1000)};
// Limit of one attempt's wait for the arm's operational session on the new link.
inline constexpr platform::NamedDuration kArmLinkReconnectSessionLimit{"arm_link.reconnect_session",
                                                                      std::chrono::milliseconds(5000)};

// Limit of each reply of the controller when the arm is selected again.
inline constexpr platform::NamedDuration kArmLinkReselectReplyLimit{"arm_link.reselect_reply",
                                                                   std::chrono::milliseconds(15000)};

extern const platform::Provider<std::monostate> armLinkReconnectProvider;

// What the shell tells the operator when an arm's link came back after its controller restarted
// and the arm was selected again (a new text each time).
extern const platform::StateProvider<std::optional<QString>> armControllerRestartNoticeProvider;

// The hand-over of a reconnected arm, in one batch: `connection` at its slot and arm id, `link`
// at its slot and arm id (and as the single-arm link and the selected-robot map when the arm is
// the active one), the handshake's operational status. The active arm is not changed.
void writeReconnectedArm(const platform::Ref& ref, const ArmConnection& connection,
                         const std::shared_ptr<RobotCommunicator>& link);

}  // namespace core
