#pragma once

// How the trigger of a hand drives the end effector of its arm while VR runs: a parallel gripper
// opens and closes along a fixed curve, a screwdriver turns at a speed proportional to the
// trigger's travel. Pure functions; the page's sender step decides when to send.
//
//   const auto value = VrGripperTeleopPolicy::trackingValueForTrigger(config, enabled, trigger);
//   if (value && VrGripperTeleopPolicy::shouldSend(lastAt, lastValue, now, *value)) {
//     sender->submit(*VrGripperTeleopPolicy::buildCommand(config, trigger));
//   }
//
// Times are monotonic microseconds (platform::Clock::monotonicMicros): a change of the wall
// clock neither stalls nor floods the repeats.

#include "core/models/device_config.h"
#include "platform/text/json.h"

#include <QString>

#include <QtGlobal>

#include <optional>

namespace core {

enum class VrEndEffectorTeleopTarget { none, gripper, screwdriver };

// "VrEndEffectorTeleopTarget." followed by the member's name.
QString debugName(VrEndEffectorTeleopTarget target);

// An unchanged value is sent again no sooner than this after the previous send.
inline constexpr qint64 kVrEndEffectorRepeatMicros = 50000;
// Values closer than this count as unchanged; a screwdriver speed within it counts as off.
inline constexpr double kVrEndEffectorEpsilon = 1e-6;

struct VrGripperTeleopPolicy {
  // none while VR is off; gripper for a gripper with its model set; screwdriver for a
  // screwdriver; none for everything else (no end effector, a gripper without model, custom motors).
  static VrEndEffectorTeleopTarget activeTarget(const DeviceConfig& config, bool vrEnabled);
  // The trigger clamped to [0, 1] (a value that is not a number reads 0).
  static double normalizeTrigger(double trigger);
  // Opening fraction 1 − t^0.75: 1 with the trigger released, 0 fully pulled.
  static double triggerToGripperPercent(double trigger);
  // t × the screwdriver's largest speed.
  static double triggerToScrewdriverVelocity(const DeviceConfig& config, double trigger);
  // The value compared between sends (opening fraction or speed); none when nothing is driven.
  static std::optional<double> trackingValueForTrigger(const DeviceConfig& config, bool vrEnabled, double trigger);
  // {"type": "set_gripper", "target_pos"} or {"type": "set_screwdriver", "target_vel", "enable"};
  // none when the configuration drives no end effector.
  static std::optional<platform::ordered_json> buildCommand(const DeviceConfig& config, double trigger);
  // True without a previous send; false for an unchanged value less than 50 ms after it.
  static bool shouldSend(std::optional<qint64> lastSentAtMicros, std::optional<double> lastValue, qint64 nowMicros,
                         double value);
};

}  // namespace core
