// What the operator is told about a move against what the simulated arm does, in stepped time:
// a link lost while an accepted move runs, a reconnect with the same runtime while the old move
// runs and after it ended, and a cancel whose stop the controller never confirms.

#include "core/services/arm_command/arm_command_error_text.h"

#include "../live_sim_fixture.h"
#include "tests/support/qstring_printer.h"

#include <ostream>

namespace live_sim {
namespace {

using core::ArmCommandResult;
using core::ArmCommandResultType;

const QString kOtherOwner = QStringLiteral("tessel_gui:live_test:2");

// The operator's sentence for the last failure reported for the left arm, or "" for none.
QString shownFailure(LiveSim& w) {
  const auto errors = w.container.read(core::armCommandErrorBySlotProvider);
  const core::ArmCommandException* error = errors.find(core::ArmSlot::left);
  return error != nullptr ? core::describeArmCommandException(*error) : QString();
}

TEST_F(LiveSimTest, ALinkLostDuringAMoveSaysTheArmMayStillMoveAndAReconnectFreesTheArmOnceTheMoveEnded) {
  connect(0);
  step(50ms);
  const core::ArmCommandCoordinatorPtr arm = coordinator(0);
  ASSERT_NE(arm, nullptr);
  Background<ArmCommandResult> move(arm->send(jointMove(0, 1.0, 0.2), kOwner));
  ASSERT_TRUE(stepUntil([&] { return arm->hasActiveOperation(kOwner); }, 1s));
  step(200ms);

  // The link drops while the controller carries the move out: the move's wait fails, but not as
  // a command that never reached the device.
  sim->closeBridgeConnections(0);
  ASSERT_TRUE(stepUntil([&] { return move.done(); }, 3s));
  EXPECT_EQ(move.reason(), QStringLiteral("motion_completion_unconfirmed"));
  EXPECT_EQ(sim->arm(0).stopState(), "MOVING");
  EXPECT_EQ(shownFailure(*this),
            QStringLiteral("控制连接中断或无应答，无法确认动作是否结束，机械臂可能仍在运动。请在现场确认设备状态。"));

  // Reconnected to the same runtime while the old move still runs: the arm stays busy.
  connect(0);
  ASSERT_EQ(coordinator(0), arm);
  ASSERT_FALSE(arm->transportLost());
  step(100ms);
  ASSERT_EQ(sim->arm(0).stopState(), "MOVING");
  Background<ArmCommandResult> early(arm->send(jointMove(0, 0.2), kOtherOwner));
  ASSERT_TRUE(stepUntil([&] { return early.done(); }, 1s));
  EXPECT_EQ(early.reason(), QStringLiteral("motion_busy"));

  // The old move ends on the controller: the next move of any page goes through.
  ASSERT_TRUE(stepUntil([&] { return standingStill(0); }, 10s));
  step(100ms);
  EXPECT_FALSE(arm->activeTerminalOperation());
  const ArmCommandResult next = finish(Background(arm->send(jointMove(0, 0.2), kOtherOwner)));
  EXPECT_EQ(next.type, ArmCommandResultType::completed);
  EXPECT_NEAR(sim->arm(0).jointPositions()[0], jointMove(0, 0.2)["target"]["q_rad"][0].get<double>(), 1e-6);
}

TEST_F(LiveSimTest, AnUnansweredPollOfARunningMoveSaysTheArmMayStillMove) {
  connect(0);
  step(50ms);
  const core::ArmCommandCoordinatorPtr arm = coordinator(0);
  Background<ArmCommandResult> move(arm->send(jointMove(0, 1.0, 0.2), kOwner));
  ASSERT_TRUE(stepUntil([&] { return arm->hasActiveOperation(kOwner); }, 1s));
  sim->dropReplies("get_operation", 1, 0);
  ASSERT_TRUE(stepUntil([&] { return move.done(); }, core::kArmCommandReplyTimeout.get() + 500ms));
  EXPECT_EQ(move.reason(), QStringLiteral("motion_completion_unconfirmed"));
  EXPECT_EQ(sim->arm(0).stopState(), "MOVING");

  // The link stayed: once the frames show the move ended, the arm is free again.
  ASSERT_TRUE(stepUntil([&] { return standingStill(0); }, 10s));
  step(100ms);
  EXPECT_EQ(finish(Background(arm->send(jointMove(0, 0.2), kOtherOwner))).type, ArmCommandResultType::completed);
}

TEST_F(LiveSimTest, ACancelWhoseStopIsNeverConfirmedEndsAfterTheStopLimit) {
  connect(0);
  step(50ms);
  const core::ArmCommandCoordinatorPtr arm = coordinator(0);
  Background<ArmCommandResult> move(arm->send(jointMove(0, 1.0, 0.2), kOwner));
  ASSERT_TRUE(stepUntil([&] { return arm->hasActiveOperation(kOwner); }, 1s));
  sim->setStopNeverConfirms(0, true);

  const qint64 startedAt = clock.monotonicMicros();
  Background<bool> cancel(arm->cancelActiveOperation(kOwner));
  const milliseconds limit = core::kArmOperationStopTimeout.get();
  ASSERT_TRUE(stepUntil([&] { return cancel.done(); }, limit + 1s, 50ms));
  EXPECT_GE(cancel.endedAtMicros() - startedAt, std::chrono::microseconds(limit).count());
  EXPECT_EQ(cancel.reason(), QStringLiteral("motion_stop_unconfirmed"));
  // The page's move ends with it, and the operator hears that the stop is not confirmed.
  ASSERT_TRUE(move.done());
  EXPECT_EQ(move.reason(), QStringLiteral("motion_stop_unconfirmed"));
  EXPECT_EQ(shownFailure(*this), QStringLiteral("设备尚未确认机械臂停止，暂时无法获取控制权或使能。"));

  // While the stop stays unconfirmed no new move starts; once the device confirms it, one does.
  Background<ArmCommandResult> early(arm->send(jointMove(0, 0.2), kOtherOwner));
  ASSERT_TRUE(stepUntil([&] { return early.done(); }, 1s));
  EXPECT_EQ(early.reason(), QStringLiteral("motion_busy"));
  sim->setStopNeverConfirms(0, false);
  step(100ms);
  EXPECT_FALSE(arm->activeTerminalOperation());
  EXPECT_EQ(finish(Background(arm->send(jointMove(0, 0.2), kOtherOwner))).type, ArmCommandResultType::completed);
}

}  // namespace
}  // namespace live_sim
