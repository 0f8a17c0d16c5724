/*
 * Decides whether a waiting notice can go out of date and, if so, builds a closure that reads the
 * arm's session status again on each call. An unrelated error, or one without a session binding to
 * tell which arm it concerns, gets an empty function.
 */
#include "core/services/arm_command/arm_motion_notice.h"

#include "core/providers/arm_state_providers.h"

namespace core {

bool isArmMotionUnknown(const ArmCommandException& error) {
  const QString& reason = error.reason();
  return reason == QLatin1String("motion_state_unconfirmed") || reason == QLatin1String("motion_completion_unconfirmed");
}

bool armSeenStopped(const std::optional<ArmSessionStatus>& status) {
  // A missing status counts as not seen stopped, so the notice still shows when nothing is known
  // of the arm.
  return status && status->phase == ArmConnectionPhase::operational && status->stopState == QLatin1String("CONFIRMED");
}

std::function<bool()> armMotionNoticeStillTrue(platform::ProviderContainer& container, const ArmCommandException& error,
                                               const std::optional<ActiveControlSession>& binding) {
  if (!isArmMotionUnknown(error) || !binding) return {};
  const QString armId = binding->connection().armId;
  const ArmSlot slot = binding->connection().slot;
  // The container outlives the window whose notices wait; the page may not.
  platform::ProviderContainer* held = &container;
  return [held, armId, slot] {
    // An arm without an id is looked up by its slot.
    return !armSeenStopped(armId.isEmpty() ? held->read(armSessionStatusBySlotProvider).value(slot)
                                           : held->read(armSessionStatusByArmIdProvider).value(armId));
  };
}

}  // namespace core
