#pragma once

// The arm's current pose as an initial pose: the positions of joints 1 to 6.

#include "core/models/motor_state.h"

#include <array>
#include <optional>

namespace core {

// The positions of joints 1 to 6 in joint order; none as soon as one of them is missing.
std::optional<std::array<double, 6>> currentInitialPosePositions(const JointStates& jointStates);

}  // namespace core
