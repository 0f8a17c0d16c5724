/*
 * Copies the motion limits out of a JSON value, walking kTfLimitKeys rather than the input, so the
 * result follows that key order and other members are dropped.
 */
#include "core/services/arm_command/cartesian_motion_limits.h"

#include "platform/text/json.h"

#include <cmath>

namespace core {

platform::ordered_json parseCartesianMotionLimits(const platform::ordered_json& value) {
  platform::ordered_json limits = platform::ordered_json::object();
  if (!value.is_object()) return limits;
  for (const std::string_view key : kTfLimitKeys) {
    const platform::ordered_json* limit = platform::findKey(value, key);
    // Returns a fresh empty object because limits may already hold earlier keys.
    if (limit == nullptr || !limit->is_number()) return platform::ordered_json::object();
    const double number = limit->get<double>();
    if (!std::isfinite(number) || number <= 0.0) return platform::ordered_json::object();
    // Stored as a double, so an integer 2 becomes 2.0.
    limits[std::string(key)] = number;
  }
  return limits;
}

}  // namespace core
