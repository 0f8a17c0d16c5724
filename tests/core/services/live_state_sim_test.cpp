// From a connected bridge link to live state, against the simulated controller over loopback:
// the providers follow the arm, go stale when its frames stop and fresh when they resume, a
// runtime restart invalidates the coordinator, and two arms run at once.

#include "live_sim_fixture.h"

#include <cmath>

namespace live_sim {
namespace {

using core::ArmCommandResultType;
using core::ArmConnectionPhase;

TEST_F(LiveSimTest, ConnectedArmIsLiveAndOperational) {
  const core::ArmConnection connection = connect(0);
  EXPECT_EQ(container.read(core::activeArmConnectionProvider), connection);
  step(1100ms);
  ASSERT_TRUE(operational(0));
  EXPECT_EQ(status(0)->reason, QStringLiteral("operational"));
  EXPECT_EQ(status(0)->stopState, QStringLiteral("CONFIRMED"));
  EXPECT_EQ(status(0)->stateSeq, sim->arm(0).stateSeq());
  EXPECT_TRUE(container.read(core::activeArmOperationalProvider));
  EXPECT_EQ(container.read(core::activeArmConnectionStatusProvider), QStringLiteral("已连接"));
  EXPECT_NEAR(container.read(core::activeStateHzProvider), 100.0, 2.0);
  const core::JointStates joints = container.read(core::activeJointStatesProvider);
  ASSERT_EQ(joints.size(), 6u);
  for (int id = 1; id <= 6; ++id) EXPECT_NEAR(joints.at(id).position, sim->arm(0).jointPositions()[id - 1], 1e-9) << id;
  EXPECT_TRUE(container.read(core::activeEndEffectorPoseProvider).has_value());

  // A page's move through the active coordinator; the joint providers follow the arm there.
  const core::ArmCommandCoordinatorPtr active = container.read(core::activeArmCommandCoordinatorProvider);
  ASSERT_NE(active, nullptr);
  const Json move = jointMove(0, 0.2);
  EXPECT_EQ(finish(Background(active->send(move, kOwner))).type, ArmCommandResultType::completed);
  step(50ms);
  EXPECT_NEAR(container.read(core::activeJointStatesProvider).at(1).position, move["target"]["q_rad"][0].get<double>(), 1e-6);
  EXPECT_TRUE(standingStill(0));
}

TEST_F(LiveSimTest, StaleWhenFramesStopAndFreshAgainWhenTheyResume) {
  connect(0);
  step(100ms);
  ASSERT_TRUE(operational(0));
  sim->setFramesPaused(0, true);
  step(490ms);  // within half a second of the last frame
  EXPECT_TRUE(operational(0));
  step(260ms);  // one more watchdog tick
  const core::ArmSessionStatus stale = *status(0);
  EXPECT_EQ(stale.phase, ArmConnectionPhase::stale);
  EXPECT_EQ(stale.reason, QStringLiteral("state_timeout"));
  EXPECT_FALSE(container.read(core::activeArmOperationalProvider));
  EXPECT_EQ(container.read(core::activeArmConnectionStatusProvider), QStringLiteral("状态超时"));
  EXPECT_EQ(container.read(core::connectionStatusProvider), QStringLiteral("状态超时"));
  // Motion is refused at once while the state is stale; nothing reaches the arm.
  const Background refused(coordinator(0)->send(jointMove(0, 0.2), kOwner));
  step(kStep);
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(refused.failureReason(), QStringLiteral("arm_not_operational"));
  EXPECT_FALSE(sim->arm(0).session().has_value());

  sim->setFramesPaused(0, false);
  step(20ms);
  EXPECT_TRUE(operational(0));
  EXPECT_EQ(status(0)->stateSeq, sim->arm(0).stateSeq());
  EXPECT_EQ(container.read(core::activeArmConnectionStatusProvider), QStringLiteral("已连接"));
  EXPECT_EQ(finish(Background(coordinator(0)->send(jointMove(0, 0.1), kOwner))).type, ArmCommandResultType::completed);
}

TEST_F(LiveSimTest, RuntimeRestartInvalidatesTheCoordinatorAndFailsPendingCommands) {
  const core::ArmConnection connection = connect(0);
  step(50ms);
  const core::ArmCommandCoordinatorPtr arm = coordinator(0);
  EXPECT_EQ(finish(Background(arm->send(jointMove(0, 0.05), kOwner))).type, ArmCommandResultType::completed);
  const QString oldSession = arm->session()->sessionId;

  // A move whose acceptance never comes back is pending when the runtime restarts.
  sim->dropReplies("move_once", 1, 0);
  const Background pending(arm->send(jointMove(0, 0.3), kOwner));
  ASSERT_TRUE(stepUntil([&] { return arm->pendingReplyCount() == 1; }, 100ms));
  sim->restartRuntime(0);
  ASSERT_TRUE(stepUntil([&] { return pending.done(); }, 100ms));  // at the first frame, not at the 2 s limit
  EXPECT_EQ(pending.failureReason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(arm->runtimeGeneration(), 1);
  EXPECT_EQ(arm->effectiveRuntimeId(), QString::fromStdString(sim->arm(0).runtimeId()));
  EXPECT_NE(arm->effectiveRuntimeId(), connection.runtimeId);
  EXPECT_EQ(arm->session(), nullptr);
  EXPECT_EQ(arm->pendingReplyCount(), 0u);
  // The frames of the new runtime are the arm's live state.
  step(50ms);
  EXPECT_TRUE(operational(0));
  EXPECT_EQ(status(0)->stateSeq, sim->arm(0).stateSeq());

  // The same coordinator opens a session with the new runtime and moves the arm.
  EXPECT_EQ(coordinator(0), arm);
  EXPECT_EQ(finish(Background(arm->send(jointMove(0, 0.1), kOwner))).type, ArmCommandResultType::completed);
  EXPECT_NE(arm->session()->sessionId, oldSession);
  EXPECT_EQ(arm->session()->runtimeId, QString::fromStdString(sim->arm(0).runtimeId()));
  EXPECT_TRUE(standingStill(0));
}

TEST_F(LiveSimTest, TwoArmsAtOnce) {
  const Background left(connectTask(0));
  const Background right(connectTask(1));
  ASSERT_TRUE(stepUntil([&] { return left.done() && right.done(); }, 15s));
  ASSERT_FALSE(left.error());
  ASSERT_FALSE(right.error());
  step(1100ms);
  for (int arm : {0, 1}) {
    SCOPED_TRACE(arm);
    EXPECT_TRUE(operational(arm));
    EXPECT_EQ(status(arm)->stateSeq, sim->arm(arm).stateSeq());
    EXPECT_NEAR(*container.read(core::stateHzByArmIdProvider).value(armId(arm)), 100.0, 2.0);
    EXPECT_EQ(container.read(core::jointStatesByArmIdProvider).value(armId(arm))->size(), 6u);
    EXPECT_NE(coordinator(arm), nullptr);
  }
  EXPECT_NE(coordinator(0), coordinator(1));
  const QString active = *container.read(core::activeArmIdProvider);
  EXPECT_EQ(container.read(core::activeArmCommandCoordinatorProvider), coordinator(active == armId(0) ? 0 : 1));

  // Both arms move at once, each to its own target; each arm's providers follow its own arm.
  const Json leftMove = jointMove(0, 0.2);
  const Json rightMove = jointMove(1, -0.3);
  const Background leftDone(coordinator(0)->send(leftMove, kOwner));
  const Background rightDone(coordinator(1)->send(rightMove, kOwner));
  ASSERT_TRUE(stepUntil([&] { return leftDone.done() && rightDone.done(); }, 10s));
  EXPECT_EQ(leftDone.result()->type, ArmCommandResultType::completed);
  EXPECT_EQ(rightDone.result()->type, ArmCommandResultType::completed);
  step(50ms);
  const auto joints = container.read(core::jointStatesByArmIdProvider);
  EXPECT_NEAR(joints.value(armId(0))->at(1).position, leftMove["target"]["q_rad"][0].get<double>(), 1e-6);
  EXPECT_NEAR(joints.value(armId(1))->at(1).position, rightMove["target"]["q_rad"][0].get<double>(), 1e-6);
  EXPECT_EQ(container.read(core::activeJointStatesProvider), *joints.value(active));

  // One arm's frames stopping makes only that arm stale.
  sim->setFramesPaused(1, true);
  step(800ms);
  EXPECT_TRUE(operational(0));
  EXPECT_EQ(status(1)->phase, ArmConnectionPhase::stale);
}

}  // namespace
}  // namespace live_sim
