#pragma once

// One motor sample. Joint states are maps from joint id 1..6 to a MotorState.

#include "platform/text/json_fwd.h"

#include <cstdint>
#include <map>

namespace core {

struct MotorState {
  double position = 0.0;
  double velocity = 0.0;
  double torque = 0.0;
  bool enable = false;
  std::int64_t mode = 0;

  // All five keys are required. Numbers may come as JSON numbers or decimal texts; failures
  // are platform::FormatException with "Expected number, got ", "Expected finite number, got ",
  // "Expected bool, got " or "Expected integer, got " and the value's text form, or the number
  // parser's own error for a text that is not a number.
  static MotorState fromJson(const platform::ordered_json& json);
  // {"position", "velocity", "torque", "enable", "mode"}.
  platform::ordered_json toJson() const;

  bool operator==(const MotorState&) const = default;
};

using JointStates = std::map<int, MotorState>;

}  // namespace core
