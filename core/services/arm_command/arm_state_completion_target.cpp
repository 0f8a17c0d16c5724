/*
 * Rejects a completion target or timeout by throwing ArmCommandException at the first value that
 * fails. Both functions only check: nothing is corrected or returned, so a normal return means the
 * values passed.
 */
#include "core/services/arm_command/arm_state_completion_target.h"

#include "core/services/arm_command/arm_command_result.h"
#include "core/trajectory/joint_limits.h"

#include <cmath>

namespace core {

namespace {

[[noreturn]] void invalidTarget() { throw ArmCommandException(QStringLiteral("invalid_completion_target")); }

}  // namespace

void _validateCompletionTarget(const ArmStateCompletionTarget& target) {
  for (const double tolerance : {target.jointTolerance, target.jointVelocityTolerance, target.positionTolerance,
                                 target.orientationTolerance, target.gripperTolerance, target.velocityTolerance}) {
    if (!std::isfinite(tolerance) || tolerance <= 0.0) invalidTarget();
  }
  for (const auto& [joint, position] : target.joints) {
    if (joint < 1 || joint > 6 || !std::isfinite(position)) invalidTarget();
    // Joint ids start at 1 while the limit lookup counts from 0, so joint 6 is looked up as 5; the
    // range check above has to come first.
    if (!withinJointLimit(joint - 1, position)) invalidTarget();
  }
  if (target.pose) {
    const auto& pose = *target.pose;
    for (std::size_t i = 4; i < 7; ++i) {
      if (!std::isfinite(pose[i])) invalidTarget();
    }
    // The loop above skips the quaternion, because a NaN or infinite component makes this norm
    // non-finite too. A norm of 1.04 passes, 1.06 is refused.
    const double norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
    if (!std::isfinite(norm) || norm <= 1e-9 || std::abs(norm - 1.0) > 0.05) invalidTarget();
  }
  if (target.gripperPosition && !std::isfinite(*target.gripperPosition)) invalidTarget();
}

void _validateCompletionTimeout(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds(0)) {
    throw ArmCommandException(QStringLiteral("invalid_completion_timeout"));
  }
}

}  // namespace core
