#pragma once

#include <functional>
#include <optional>

#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/providers/provider_core.h"

namespace core {

// A page's notice of `error` may wait behind other notices before it shows. One that says the arm
// may still be moving because its state frames stopped or its link failed
// ("motion_state_unconfirmed", "motion_completion_unconfirmed") no longer holds once fresh state
// of that arm, on a live link, shows it stopped: the check returned says so when the notice's turn
// comes. Every other notice holds (no check: an empty function).
std::function<bool()> armMotionNoticeStillTrue(platform::ProviderContainer& container, const ArmCommandException& error,
                                               const std::optional<ActiveControlSession>& binding);

}  // namespace core
