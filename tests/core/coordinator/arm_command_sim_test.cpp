// The coordinator against the simulated controller over loopback: sessions, motion to a target,
// cancels, a dropped socket, a runtime restart, two arms at once, and what a command may do when
// its reply resumes it.

#include "coordinator_on_link.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "failure_of.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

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

// What a command run by the test on its own reported: its results, its failure, and whether it
// went on inside the link's delivery of something.
struct CommandRun {
  std::vector<ArmCommandResultType> results;
  std::optional<QString> failure;
  std::vector<bool> wentOnInsideDelivery;
  bool finished = false;
};

Json gripperTarget(double position) { return Json{{"type", "set_gripper"}, {"target_pos", position}}; }
const QString kGripperOwner = QStringLiteral("tessel_gui:gripper:1");

// Resumed by its reply, the command sends again; resumed by that reply, it closes its link and
// then tries once more.
QCoro::Task<void> commandAgainThenClose(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                        std::shared_ptr<RobotCommunicator> link, std::shared_ptr<CommandRun> run) {
  try {
    run->results.push_back((co_await coordinator->send(gripperTarget(0.5), kGripperOwner)).type);
    run->results.push_back((co_await coordinator->send(gripperTarget(0.4), kGripperOwner)).type);
    co_await link->dispose();
    run->results.push_back((co_await coordinator->send(gripperTarget(0.3), kGripperOwner)).type);
  } catch (const ArmCommandException& e) {
    run->failure = e.reason();
  }
  run->finished = true;
}

// Resumed by its reply, the command lets go of the arm (its coordinator and link) at once.
QCoro::Task<void> commandThenLetGo(std::unique_ptr<LinkedArm> arm, std::shared_ptr<CommandRun> run) {
  try {
    run->results.push_back((co_await arm->coordinator->send(gripperTarget(0.5), kGripperOwner)).type);
  } catch (const ArmCommandException& e) {
    run->failure = e.reason();
  }
  arm.reset();
  run->finished = true;
}

// One command; notes whether it went on inside a delivery that `delivering` marks.
QCoro::Task<void> commandNotingDelivery(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                        std::shared_ptr<const bool> delivering, std::shared_ptr<CommandRun> run) {
  try {
    run->results.push_back((co_await coordinator->send(gripperTarget(0.5), kGripperOwner)).type);
  } catch (const ArmCommandException& e) {
    run->failure = e.reason();
  }
  run->wentOnInsideDelivery.push_back(*delivering);
  run->finished = true;
}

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

// A command goes on only once the link has handed what ended its wait (the reply, or the link's
// end) to every listener, never from inside the socket's signal: frames that came in the same
// read are taken first, and nothing the command does can pull the socket's handler from under
// it. A first listener of the link marks the start of each delivery, a last one its end.
TEST_F(ArmCommandSimTest, ACommandGoesOnOnlyAfterTheLinkHasDeliveredWhatEndedItsWait) {
  struct Case {
    const char* name;
    int arm;
    bool linkEnds;  // the controller drops the reply and closes the connection
    std::vector<ArmCommandResultType> results;
    std::optional<QString> failure;
  };
  const Case cases[] = {
      {"reply", 0, false, {ArmCommandResultType::accepted}, std::nullopt},
      {"link end", 1, true, {}, QStringLiteral("command_result_stream_closed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::SimArmLink opened = runTask(openSession(c.arm));
    auto delivering = std::make_shared<bool>(false);
    platform::Subscription first = opened.link->rawMessageStream().listen(
        [delivering](const QString&) { *delivering = true; }, [delivering] { *delivering = true; });
    arms.push_back(std::make_unique<LinkedArm>(opened.link, opened.connection));
    LinkedArm& arm = *arms.back();
    platform::Subscription last = opened.link->rawMessageStream().listen(
        [delivering](const QString&) { *delivering = false; }, [delivering] { *delivering = false; });
    ASSERT_TRUE(waitUntil([&] { return anchorKnown(*arm.coordinator); }));

    if (c.linkEnds) sim->dropReplies("set_gripper", 1, c.arm);
    auto run = std::make_shared<CommandRun>();
    platform::detach(commandNotingDelivery(arm.coordinator, delivering, run));
    if (c.linkEnds) {
      ASSERT_TRUE(waitUntil([&] { return arm.coordinator->pendingReplyCount() == 1; }));
      sim->closeBridgeConnections(c.arm);
    }
    ASSERT_TRUE(waitUntil([&] { return run->finished; }));
    EXPECT_EQ(run->results, c.results);
    EXPECT_EQ(run->failure, c.failure);
    EXPECT_EQ(run->wentOnInsideDelivery, std::vector<bool>{false});
  }
}

// A command resumed by its reply may command again from there (a new wait) and close its link;
// what follows on the closed link fails with its reason instead of hanging.
TEST_F(ArmCommandSimTest, ACommandResumedByItsReplyMayCommandAgainAndCloseItsLink) {
  LinkedArm& arm = connect(0);
  ASSERT_TRUE(waitUntil([&] { return anchorKnown(*arm.coordinator); }));
  auto run = std::make_shared<CommandRun>();
  platform::detach(commandAgainThenClose(arm.coordinator, arm.link, run));
  ASSERT_TRUE(waitUntil([&] { return run->finished; }));
  EXPECT_EQ(run->results, (std::vector<ArmCommandResultType>{ArmCommandResultType::accepted, ArmCommandResultType::accepted}));
  EXPECT_EQ(run->failure, QStringLiteral("target_ttl_unadvertised"));
  EXPECT_TRUE(arm.coordinator->transportLost());
  EXPECT_TRUE(waitUntil([&] { return sim->bridgeConnectionCount(0) == 0; }));
}

// A command that lets go of its coordinator and link (the last references) as soon as its reply
// resumes it: both are freed, the socket ends at the controller's side, and nothing runs on what
// was freed.
TEST_F(ArmCommandSimTest, ACommandMayLetGoOfItsCoordinatorAndLinkWhenItsReplyResumesIt) {
  testing_support::SimArmLink opened = runTask(openSession(0));
  links.clear();
  newestLink.clear();
  auto arm = std::make_unique<LinkedArm>(std::move(opened.link), opened.connection);
  ASSERT_TRUE(waitUntil([&] { return anchorKnown(*arm->coordinator); }));
  const std::weak_ptr<ArmCommandCoordinator> coordinator = arm->coordinator;
  const std::weak_ptr<RobotCommunicator> link = arm->link;
  ASSERT_EQ(sim->bridgeConnectionCount(0), 1);

  auto run = std::make_shared<CommandRun>();
  platform::detach(commandThenLetGo(std::move(arm), run));
  ASSERT_TRUE(waitUntil([&] { return run->finished; }));
  EXPECT_FALSE(run->failure) << run->failure->toStdString();
  EXPECT_EQ(run->results, std::vector<ArmCommandResultType>{ArmCommandResultType::accepted});
  EXPECT_TRUE(waitUntil([&] { return coordinator.expired() && link.expired(); }));
  EXPECT_TRUE(waitUntil([&] { return sim->bridgeConnectionCount(0) == 0; }));
}

}  // namespace
}  // namespace core
