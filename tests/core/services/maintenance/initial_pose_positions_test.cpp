#include "core/services/maintenance/initial_pose_positions.h"

#include <gtest/gtest.h>

namespace core {
namespace {

MotorState at(double position) { return MotorState{position, 0.0, 0.0, true, 1}; }

TEST(InitialPosePositionsTest, SixJointsInOrderOrNothing) {
  // Ids out of the six (0, 7) are not positions; order comes from the ids, not from insertion.
  const JointStates all{{7, at(9)}, {6, at(0.6)}, {1, at(0.1)}, {3, at(0.3)}, {2, at(0.2)}, {5, at(0.5)}, {4, at(0.4)},
                        {0, at(9)}};
  EXPECT_EQ(currentInitialPosePositions(all), (std::array<double, 6>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}));
  JointStates missingFour = all;
  missingFour.erase(4);
  EXPECT_EQ(currentInitialPosePositions(missingFour), std::nullopt);
  EXPECT_EQ(currentInitialPosePositions({}), std::nullopt);
}

}  // namespace
}  // namespace core
