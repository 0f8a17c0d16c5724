#pragma once

// The rules every arm command passes before it is sent (the fourteen command types with their
// fields, ranges and JSON safety limits), and the Cartesian motion limits that pose targets carry
// under the controller's tf-limits contract.

#include "core/models/arm_connection.h"
#include "core/services/arm_command/cartesian_motion_limits.h"
#include "platform/text/json.h"

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace core {

// The contract under which a pose target may carry motion limits.
inline constexpr const char* kTfLimitsContract = "kestrix.tf_limits.v1";

// Scale factor of the configured Cartesian limits -> its label, in ascending order.
const std::map<double, QString>& kCartesianLimitProfiles();

// Joint speed parameters of the current speed mode.
struct SpeedParameters {
  double vel = 0.0;
  double acc = 0.0;
  double jerk = 0.0;
};

// None when the command passes, else the reason. Never throws.
std::optional<QString> validateArmCommand(const platform::ordered_json& command);

// Every key of `command` is in `allowed`.
bool _hasOnlyFields(const platform::ordered_json& command, const std::set<std::string>& allowed);
// The value as a double when it is a finite number.
std::optional<double> _finite(const platform::ordered_json& value);
// "motion_limit_out_of_range" when a joint motion limit of a hold command is out of its bounds.
std::optional<QString> _validateMotionLimits(const platform::ordered_json& command);
// Depth at most 16, lists of at most 10,000 items, maps of at most 1,000 entries, finite numbers.
bool _isJsonSafeCommandValue(const platform::ordered_json& value, int depth = 0);

// The command carries any motion-limit key (whatever its value).
bool hasTfLimits(const platform::ordered_json& command);

// The motion-limit fields of a pose target: plan mode 0 plans in joint space, 1 in Cartesian
// space. Fails with ArmCommandException ("tf_limits_capability_missing", "tf_requires_dynamic",
// "motion_limit_out_of_range", "tf_limits_configuration_missing", "invalid_pose_plan_mode").
platform::ordered_json buildTfMotionLimits(const ArmConnection& connection, const SpeedParameters& speed, int planMode,
                                           bool precise = false);

}  // namespace core
