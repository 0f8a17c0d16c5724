#pragma once

// The state a command sequence is meant to end in, given by the caller of sendSequenceAndWait.
// The coordinator checks it and keeps nothing of it: a sequence ends with its operation's
// terminal state.

#include <array>
#include <chrono>
#include <map>
#include <optional>

namespace core {

struct ArmStateCompletionTarget {
  // Joint id (1-6) -> expected position in radians.
  std::map<int, double> joints;
  // The four components of the orientation quaternion, then the position (x, y, z).
  std::optional<std::array<double, 7>> pose;
  std::optional<double> gripperPosition;
  bool endEffectorStopped = false;
  bool endEffectorDisabled = false;
  double jointTolerance = 0.03;
  double jointVelocityTolerance = 0.08;
  double positionTolerance = 0.01;
  double orientationTolerance = 0.05;
  double gripperTolerance = 0.02;
  double velocityTolerance = 0.05;

  bool operator==(const ArmStateCompletionTarget&) const = default;
};

// Fails with ArmCommandException "invalid_completion_target" when a tolerance is not finite and
// positive, a joint is unknown or outside its limits, the pose is not finite or its quaternion
// not of unit length (within 0.05), or the gripper position is not finite.
void _validateCompletionTarget(const ArmStateCompletionTarget& target);
// Fails with ArmCommandException "invalid_completion_timeout" for a duration of zero or less.
void _validateCompletionTimeout(std::chrono::milliseconds timeout);

}  // namespace core
