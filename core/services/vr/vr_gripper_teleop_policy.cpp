/*
 * Turns a trigger reading into an end effector command and tells whether a value is due for
 * sending. The configuration first selects a target; the same target and trigger formulas then
 * feed both the value compared between sends and the command itself, so the two stay in step.
 * Nothing is remembered here: the caller keeps the time and value of the last send and passes them
 * in.
 */
#include "core/services/vr/vr_gripper_teleop_policy.h"

#include <cmath>

namespace core {

QString debugName(VrEndEffectorTeleopTarget target) {
  switch (target) {
    case VrEndEffectorTeleopTarget::gripper:
      return QStringLiteral("VrEndEffectorTeleopTarget.gripper");
    case VrEndEffectorTeleopTarget::screwdriver:
      return QStringLiteral("VrEndEffectorTeleopTarget.screwdriver");
    case VrEndEffectorTeleopTarget::none:
      break;
  }
  return QStringLiteral("VrEndEffectorTeleopTarget.none");
}

VrEndEffectorTeleopTarget VrGripperTeleopPolicy::activeTarget(const DeviceConfig& config, bool vrEnabled) {
  if (!vrEnabled) return VrEndEffectorTeleopTarget::none;
  if (config.endEffectorType == EndEffectorType::gripper && config.gripperModel) return VrEndEffectorTeleopTarget::gripper;
  if (config.endEffectorType == EndEffectorType::screwdriver) return VrEndEffectorTeleopTarget::screwdriver;
  return VrEndEffectorTeleopTarget::none;
}

double VrGripperTeleopPolicy::normalizeTrigger(double trigger) {
  // NaN needs its own test: both comparisons below are false for it, so it would pass through the
  // clamp.
  if (std::isnan(trigger)) return 0.0;
  return trigger < 0.0 ? 0.0 : (trigger > 1.0 ? 1.0 : trigger);
}

double VrGripperTeleopPolicy::triggerToGripperPercent(double trigger) {
  // Clamping first keeps a negative base out of pow, which would give NaN with this exponent. The
  // curve closes slowly against travel: a trigger of 0.0625 gives 1 - 0.125 = 0.875, still above
  // half open at 0.25 (about 0.65).
  return 1.0 - std::pow(normalizeTrigger(trigger), 0.75);
}

double VrGripperTeleopPolicy::triggerToScrewdriverVelocity(const DeviceConfig& config, double trigger) {
  return normalizeTrigger(trigger) * config.screwdriverConfig.maxVelocity;
}

std::optional<double> VrGripperTeleopPolicy::trackingValueForTrigger(const DeviceConfig& config, bool vrEnabled,
                                                                     double trigger) {
  switch (activeTarget(config, vrEnabled)) {
    case VrEndEffectorTeleopTarget::gripper:
      return triggerToGripperPercent(trigger);
    case VrEndEffectorTeleopTarget::screwdriver:
      return triggerToScrewdriverVelocity(config, trigger);
    case VrEndEffectorTeleopTarget::none:
      break;
  }
  return std::nullopt;
}

// There is no VR flag here, so the target is chosen as if VR were on; a caller that must respect
// the flag checks trackingValueForTrigger first.
std::optional<platform::ordered_json> VrGripperTeleopPolicy::buildCommand(const DeviceConfig& config, double trigger) {
  switch (activeTarget(config, true)) {
    case VrEndEffectorTeleopTarget::gripper: {
      platform::ordered_json command = platform::ordered_json::object();
      command["type"] = "set_gripper";
      command["target_pos"] = config.gripperPercentToPosition(triggerToGripperPercent(trigger));
      return command;
    }
    case VrEndEffectorTeleopTarget::screwdriver: {
      const double speed = triggerToScrewdriverVelocity(config, trigger);
      // The magnitude is compared, so a negative speed counts as running too. With maxVelocity 10,
      // a trigger of 0.5 sends 5.0 enabled, and a released one sends exactly 0.0 disabled.
      const bool enabled = std::abs(speed) > kVrEndEffectorEpsilon;
      platform::ordered_json command = platform::ordered_json::object();
      command["type"] = "set_screwdriver";
      command["target_vel"] = enabled ? speed : 0.0;
      command["enable"] = enabled;
      return command;
    }
    case VrEndEffectorTeleopTarget::none:
      break;
  }
  return std::nullopt;
}

bool VrGripperTeleopPolicy::shouldSend(std::optional<qint64> lastSentAtMicros, std::optional<double> lastValue,
                                       qint64 nowMicros, double value) {
  // Either one missing counts as no previous send, and it keeps the dereferences below valid.
  if (!lastSentAtMicros || !lastValue) return true;
  const bool unchanged = std::abs(value - *lastValue) <= kVrEndEffectorEpsilon;
  // Only an unchanged value waits: it is held back at 49999 microseconds and sent at 50000, while
  // a changed one goes out at once.
  return !(unchanged && nowMicros - *lastSentAtMicros < kVrEndEffectorRepeatMicros);
}

}  // namespace core
