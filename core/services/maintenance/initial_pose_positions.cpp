/*
 * Copies six positions out of a map keyed by joint number.
 */
#include "core/services/maintenance/initial_pose_positions.h"

namespace core {

std::optional<std::array<double, 6>> currentInitialPosePositions(const JointStates& jointStates) {
  std::array<double, 6> positions{};
  for (int joint = 1; joint <= 6; ++joint) {
    const auto it = jointStates.find(joint);
    if (it == jointStates.end()) return std::nullopt;
    // Keys count from 1 and indexes from 0: joint 6 lands at index 5.
    positions[static_cast<std::size_t>(joint - 1)] = it->second.position;
  }
  return positions;
}

}  // namespace core
