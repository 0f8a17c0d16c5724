#include "core/services/arm_command/arm_motion_notice.h"

#include "core/providers/arm_state_providers.h"

namespace core {

std::function<bool()> armMotionNoticeStillTrue(platform::ProviderContainer& container, const ArmCommandException& error,
                                               const std::optional<ActiveControlSession>& binding) {
  const QString& reason = error.reason();
  const bool motionUnknown =
      reason == QLatin1String("motion_state_unconfirmed") || reason == QLatin1String("motion_completion_unconfirmed");
  if (!motionUnknown || !binding) return {};
  const QString armId = binding->connection().armId;
  const ArmSlot slot = binding->connection().slot;
  // The container outlives the window whose notices wait; the page may not.
  platform::ProviderContainer* held = &container;
  return [held, armId, slot] {
    const std::optional<ArmSessionStatus> status = armId.isEmpty()
                                                       ? held->read(armSessionStatusBySlotProvider).value(slot)
                                                       : held->read(armSessionStatusByArmIdProvider).value(armId);
    const bool seenStopped = status && status->phase == ArmConnectionPhase::operational &&
                             status->stopState == QLatin1String("CONFIRMED");
    return !seenStopped;
  };
}

}  // namespace core
