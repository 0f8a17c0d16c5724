// The coordinator against the simulated controller over loopback: sessions, motion to a target,
// cancels, a dropped socket, a runtime restart and two arms at once.

#include "coordinator_on_link.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "failure_of.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using Json = platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;
using coordinator_test::anchorKnown;
using coordinator_test::failureOf;
using coordinator_test::LinkedArm;

class ArmCommandSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0}, &error)) << error.toStdString();
  }
  void TearDown() override {
    for (const auto& arm : arms) runTask(arm->coordinator->dispose());
    disposeLinks();
  }

  // The connect step: the bridge link, the session handshake, the arm's connection, its coordinator.
  LinkedArm& connect(int arm) {
    const testing_support::SimArmLink opened = runTask(openSession(arm));
    arms.push_back(std::make_unique<LinkedArm>(opened.link, opened.connection));
    return *arms.back();
  }

  std::vector<std::unique_ptr<LinkedArm>> arms;
};

TEST_F(ArmCommandSimTest, OpensASessionAndMovesToAJointTarget) {
  LinkedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:manual_joint:1");
  const Json move = jointMove(0, 0.1);
  const ArmCommandResult result = runTask(arm.coordinator->send(move, owner));
  EXPECT_EQ(result.type, ArmCommandResultType::completed);
  const arm_sim::SimArm& simArm = sim->arm(0);
  ASSERT_TRUE(simArm.session().has_value());
  EXPECT_EQ(simArm.session()->owner, owner.toStdString());
  EXPECT_EQ(QString::fromStdString(simArm.session()->id), arm.coordinator->session()->sessionId);
  EXPECT_NEAR(simArm.jointPositions()[0], move["target"]["q_rad"][0].get<double>(), 1e-6);
  const std::int64_t sequence = std::stoll((*result.operationId)["sequence"].get<std::string>());
  EXPECT_EQ(simArm.operation(sequence)->state, "SUCCEEDED");
  ASSERT_EQ(arm.acceptances().size(), 1u);
  EXPECT_EQ(arm.acceptances()[0].type, ArmCommandResultType::completed);
  EXPECT_TRUE(arm.coordinator->acceptedTargetActive());

  // A target the controller refuses comes back with its reason and leaves the earlier one in force.
  const ArmCommandException refused = failureOf(arm.coordinator->send(jointMove(0, 10.0), owner));
  EXPECT_EQ(refused.reason(), QStringLiteral("joint_target_out_of_range"));
  EXPECT_TRUE(refused.isCandidateRejection());
  EXPECT_TRUE(refused.acceptedTargetRetained());
  ASSERT_EQ(arm.failures().size(), 1u);
  EXPECT_FALSE(arm.coordinator->activeTerminalOperation());
}

TEST_F(ArmCommandSimTest, CancelsARunningMove) {
  LinkedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:manual_joint:1");
  auto move = arm.coordinator->send(jointMove(0, 1.0, 0.2), owner);
  ASSERT_TRUE(waitUntil([&] { return arm.coordinator->hasActiveOperation(owner); }));
  // Another owner has nothing to cancel; moves of anyone wait for the running one.
  EXPECT_FALSE(runTask(arm.coordinator->cancelActiveOperation(QStringLiteral("other"))));
  EXPECT_EQ(failureOf(arm.coordinator->send(jointMove(0, 0.2), QStringLiteral("other"))).reason(),
            QStringLiteral("motion_busy"));

  auto first = arm.coordinator->cancelActiveOperation(owner);
  auto second = arm.coordinator->cancelActiveOperation(owner);
  EXPECT_TRUE(runTask(std::move(first)));
  EXPECT_TRUE(runTask(std::move(second)));
  EXPECT_EQ(failureOf(std::move(move)).reason(), QStringLiteral("motion_operation_canceled"));
  EXPECT_FALSE(arm.coordinator->activeTerminalOperation());
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_LT(std::abs(sim->arm(0).jointPositions()[0] - sim->arm(0).initialPose()[0]), 0.9);
  EXPECT_TRUE(arm.failures().empty());  // a cancel asked for is no failure to report

  // The arm takes the next move.
  EXPECT_EQ(runTask(arm.coordinator->send(jointMove(0, 0.05), owner)).type, ArmCommandResultType::completed);
}

TEST_F(ArmCommandSimTest, ResumesItsSessionAfterADroppedSocket) {
  LinkedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:gripper:1");
  runTask(arm.coordinator->send(Json{{"type", "recover_fault"}}, owner));
  const QString sessionId = arm.coordinator->session()->sessionId;

  sim->closeBridgeConnections(0);
  ASSERT_TRUE(waitUntil([&] { return arm.coordinator->transportLost(); }));
  EXPECT_EQ(failureOf(arm.coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, owner)).reason(),
            QStringLiteral("target_ttl_unadvertised"));

  const std::shared_ptr<RobotCommunicator> next = runTask(openBridge(0));
  runTask(arm.coordinator->rebindCommunicator(next));
  ASSERT_TRUE(waitUntil([&] { return anchorKnown(*arm.coordinator); }));
  const ArmCommandResult result =
      runTask(arm.coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, owner));
  EXPECT_EQ(result.type, ArmCommandResultType::accepted);
  EXPECT_EQ(arm.coordinator->session()->sessionId, sessionId);
  EXPECT_EQ(QString::fromStdString(sim->arm(0).session()->id), sessionId);
  EXPECT_FALSE(arm.coordinator->needsResume());
}

TEST_F(ArmCommandSimTest, ARuntimeRestartFailsPendingRequests) {
  LinkedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:manual_joint:1");
  // The state listener's part: a frame of another runtime or epoch is reported to the coordinator.
  coordinator_test::RuntimeChangeWatch watch(*arm.link, arm.coordinator);

  runTask(arm.coordinator->send(jointMove(0, 0.05), owner));
  sim->dropReplies("move_once", 1, 0);
  auto pending = arm.coordinator->send(jointMove(0, 0.1), owner);
  ASSERT_TRUE(waitUntil([&] { return arm.coordinator->pendingReplyCount() == 1; }));
  sim->restartRuntime(0);
  EXPECT_EQ(failureOf(std::move(pending)).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(arm.coordinator->runtimeGeneration(), 1);
  EXPECT_EQ(watch.runtimeId, QString::fromStdString(sim->arm(0).runtimeId()));
  EXPECT_FALSE(arm.coordinator->activeTerminalOperation());

  // The new runtime takes commands in a new session.
  ASSERT_TRUE(waitUntil([&] { return anchorKnown(*arm.coordinator); }));
  EXPECT_EQ(runTask(arm.coordinator->send(jointMove(0, 0.05), owner)).type, ArmCommandResultType::completed);
  EXPECT_EQ(arm.coordinator->session()->runtimeId, watch.runtimeId);
}

TEST_F(ArmCommandSimTest, CommandsTwoArmsAtOnceWithoutCrossing) {
  LinkedArm& left = connect(0);
  LinkedArm& right = connect(1);
  const Json leftMove = jointMove(0, 0.15);
  const Json rightMove = jointMove(1, -0.1);
  auto leftTask = left.coordinator->send(leftMove, QStringLiteral("tessel_gui:dual:left"));
  auto rightTask = right.coordinator->send(rightMove, QStringLiteral("tessel_gui:dual:right"));
  EXPECT_EQ(runTask(std::move(leftTask)).type, ArmCommandResultType::completed);
  EXPECT_EQ(runTask(std::move(rightTask)).type, ArmCommandResultType::completed);
  EXPECT_NEAR(sim->arm(0).jointPositions()[0], leftMove["target"]["q_rad"][0].get<double>(), 1e-6);
  EXPECT_NEAR(sim->arm(1).jointPositions()[0], rightMove["target"]["q_rad"][0].get<double>(), 1e-6);
  EXPECT_EQ(sim->arm(0).session()->owner, "tessel_gui:dual:left");
  EXPECT_EQ(sim->arm(1).session()->owner, "tessel_gui:dual:right");
  EXPECT_EQ(left.coordinator->session()->runtimeId, QString::fromStdString(sim->arm(0).runtimeId()));
  EXPECT_EQ(right.coordinator->session()->runtimeId, QString::fromStdString(sim->arm(1).runtimeId()));
  EXPECT_TRUE(left.failures().empty());
  EXPECT_TRUE(right.failures().empty());
}

}  // namespace
}  // namespace core
