#pragma once

#include <functional>
#include <optional>

#include "core/models/arm_session_status.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/providers/provider_core.h"

namespace core {

// The error says that the arm may still be moving because its state frames stopped or its link
// failed ("motion_state_unconfirmed", "motion_completion_unconfirmed").
bool isArmMotionUnknown(const ArmCommandException& error);

// Fresh state of the arm, on a live link, shows it stopped: what such an error said no longer holds.
bool armSeenStopped(const std::optional<ArmSessionStatus>& status);

// A page's notice of `error` may wait behind other notices before it shows. One that says the arm
// may still be moving (isArmMotionUnknown) no longer holds once the arm is seen stopped
// (armSeenStopped): the check returned says so when the notice's turn comes. Every other notice
// holds (no check: an empty function).
std::function<bool()> armMotionNoticeStillTrue(platform::ProviderContainer& container, const ArmCommandException& error,
                                               const std::optional<ActiveControlSession>& binding);

}  // namespace core
