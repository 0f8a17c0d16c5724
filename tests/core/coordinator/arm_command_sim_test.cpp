// The coordinator against the simulated controller over loopback: sessions, motion to a target,
// cancels, a dropped socket, a runtime restart and two arms at once.

#include "core/communication/ws_communicator.h"
#include "core/services/arm_command_coordinator.h"
#include "core/services/arm_connect_handover.h"
#include "core/services/arm_session_readiness.h"
#include "failure_of.h"
#include "platform/testing/test_support.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using Json = platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;
using coordinator_test::failureOf;

struct ConnectedArm {
  std::shared_ptr<RobotCommunicator> link;
  ArmConnection connection;
  std::shared_ptr<ArmCommandCoordinator> coordinator;
  std::vector<ArmCommandException> failures;
  std::vector<ArmCommandResult> acceptances;
};

class ArmCommandSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arm_sim::SimOptions options;
    options.controlPort = 0;
    options.bridgeBasePort = 0;
    options.secondBridgePort = 0;
    options.stateRateHz = 100.0;
    sim = std::make_unique<arm_sim::ArmSimulator>(options);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    sim->startRuntime(0);
    sim->startRuntime(1);
  }
  void TearDown() override {
    for (const auto& arm : arms) {
      runTask(arm->coordinator->dispose());
      runTask(arm->link->dispose());
    }
    for (const auto& link : extraLinks) runTask(link->dispose());
  }

  QString serial(int arm) const { return QString::fromStdString(sim->arm(arm).serial()); }

  QCoro::Task<std::shared_ptr<RobotCommunicator>> openBridge(int arm) {
    co_return co_await createCommunicator(TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                                  {QStringLiteral("ws_port"), QString::number(sim->bridgePort(arm))},
                                                  {QStringLiteral("serial"), serial(arm)}});
  }

  // The connect step: the bridge link, the session handshake, the arm's connection, its coordinator.
  ConnectedArm& connect(int arm) {
    auto connected = std::make_unique<ConnectedArm>();
    connected->link = runTask(openBridge(arm));
    const ArmOperationalSession session = runTask(
        waitForOperationalArmSession(connected->link, std::nullopt, serial(arm), kArmSessionConnectTimeout.get()));
    ArmConnection base;
    base.slot = arm == 0 ? ArmSlot::left : ArmSlot::right;
    base.ip = QStringLiteral("127.0.0.1");
    base.serial = serial(arm);
    base.wsPort = sim->bridgePort(arm);
    base.armId = QString::fromStdString(sim->arm(arm).spec().armId);
    connected->connection = armConnectionWithSession(base, session);
    ConnectedArm* raw = connected.get();
    connected->coordinator = ArmCommandCoordinator::create(
        connected->link, connected->connection, [] { return true; },
        [raw](const ArmCommandException& e) { raw->failures.push_back(e); },
        [raw](const ArmCommandResult& r) { raw->acceptances.push_back(r); });
    arms.push_back(std::move(connected));
    return *arms.back();
  }

  // A joint target `delta` radians from the arm's initial pose on joint 1.
  Json jointTarget(int arm, double delta, double speedScale = 1.0) const {
    Json q = sim->arm(arm).initialPose();
    q[0] = q[0].get<double>() + delta;
    return Json{{"type", "move_once"},
                {"target", {{"type", "JOINT"}, {"q_rad", q}}},
                {"requirements", {{"speed_scale", speedScale}}}};
  }

  static bool anchorKnown(const ArmCommandCoordinator& coordinator) {
    try {
      coordinator.freezeTargetAnchor();
      return true;
    } catch (const ArmCommandException&) {
      return false;
    }
  }

  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::vector<std::unique_ptr<ConnectedArm>> arms;
  std::vector<std::shared_ptr<RobotCommunicator>> extraLinks;
};

TEST_F(ArmCommandSimTest, OpensASessionAndMovesToAJointTarget) {
  ConnectedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:manual_joint:1");
  const Json move = jointTarget(0, 0.1);
  const ArmCommandResult result = runTask(arm.coordinator->send(move, owner));
  EXPECT_EQ(result.type, ArmCommandResultType::completed);
  const arm_sim::SimArm& simArm = sim->arm(0);
  ASSERT_TRUE(simArm.session().has_value());
  EXPECT_EQ(simArm.session()->owner, owner.toStdString());
  EXPECT_EQ(QString::fromStdString(simArm.session()->id), arm.coordinator->session()->sessionId);
  EXPECT_NEAR(simArm.jointPositions()[0], move["target"]["q_rad"][0].get<double>(), 1e-6);
  const std::int64_t sequence = std::stoll((*result.operationId)["sequence"].get<std::string>());
  EXPECT_EQ(simArm.operation(sequence)->state, "SUCCEEDED");
  ASSERT_EQ(arm.acceptances.size(), 1u);
  EXPECT_EQ(arm.acceptances[0].type, ArmCommandResultType::completed);
  EXPECT_TRUE(arm.coordinator->acceptedTargetActive());

  // A target the controller refuses comes back with its reason and leaves the earlier one in force.
  const ArmCommandException refused = failureOf(arm.coordinator->send(jointTarget(0, 10.0), owner));
  EXPECT_EQ(refused.reason(), QStringLiteral("joint_target_out_of_range"));
  EXPECT_TRUE(refused.isCandidateRejection());
  EXPECT_TRUE(refused.acceptedTargetRetained());
  ASSERT_EQ(arm.failures.size(), 1u);
  EXPECT_FALSE(arm.coordinator->activeTerminalOperation());
}

TEST_F(ArmCommandSimTest, CancelsARunningMove) {
  ConnectedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:manual_joint:1");
  auto move = arm.coordinator->send(jointTarget(0, 1.0, 0.2), owner);
  ASSERT_TRUE(waitUntil([&] { return arm.coordinator->hasActiveOperation(owner); }));
  // Another owner has nothing to cancel; moves of anyone wait for the running one.
  EXPECT_FALSE(runTask(arm.coordinator->cancelActiveOperation(QStringLiteral("other"))));
  EXPECT_EQ(failureOf(arm.coordinator->send(jointTarget(0, 0.2), QStringLiteral("other"))).reason(),
            QStringLiteral("motion_busy"));

  auto first = arm.coordinator->cancelActiveOperation(owner);
  auto second = arm.coordinator->cancelActiveOperation(owner);
  EXPECT_TRUE(runTask(std::move(first)));
  EXPECT_TRUE(runTask(std::move(second)));
  EXPECT_EQ(failureOf(std::move(move)).reason(), QStringLiteral("motion_operation_canceled"));
  EXPECT_FALSE(arm.coordinator->activeTerminalOperation());
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_LT(std::abs(sim->arm(0).jointPositions()[0] - sim->arm(0).initialPose()[0]), 0.9);
  EXPECT_TRUE(arm.failures.empty());  // a cancel asked for is no failure to report

  // The arm takes the next move.
  EXPECT_EQ(runTask(arm.coordinator->send(jointTarget(0, 0.05), owner)).type, ArmCommandResultType::completed);
}

TEST_F(ArmCommandSimTest, ResumesItsSessionAfterADroppedSocket) {
  ConnectedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:gripper:1");
  runTask(arm.coordinator->send(Json{{"type", "recover_fault"}}, owner));
  const QString sessionId = arm.coordinator->session()->sessionId;

  sim->closeBridgeConnections(0);
  ASSERT_TRUE(waitUntil([&] { return arm.coordinator->transportLost(); }));
  EXPECT_EQ(failureOf(arm.coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, owner)).reason(),
            QStringLiteral("target_ttl_unadvertised"));

  const std::shared_ptr<RobotCommunicator> next = runTask(openBridge(0));
  extraLinks.push_back(next);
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
  ConnectedArm& arm = connect(0);
  const QString owner = QStringLiteral("tessel_gui:manual_joint:1");
  // The state listener's part: a frame of another runtime or epoch is reported to the coordinator.
  QString runtimeId = arm.connection.runtimeId;
  QString stateEpoch = arm.connection.stateEpoch;
  platform::Subscription listener = arm.link->stateStream().listen([&](const Json& frame) {
    const auto runtime = platform::optString(frame, "runtime_id");
    const auto epoch = platform::optString(frame, "state_epoch");
    if (!runtime || !epoch || (*runtime == runtimeId && *epoch == stateEpoch)) return;
    runtimeId = *runtime;
    stateEpoch = *epoch;
    arm.coordinator->invalidateForRuntimeChange(runtimeId, stateEpoch);
  });

  runTask(arm.coordinator->send(jointTarget(0, 0.05), owner));
  sim->dropReplies("move_once", 1, 0);
  auto pending = arm.coordinator->send(jointTarget(0, 0.1), owner);
  ASSERT_TRUE(waitUntil([&] { return arm.coordinator->pendingReplyCount() == 1; }));
  sim->restartRuntime(0);
  EXPECT_EQ(failureOf(std::move(pending)).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(arm.coordinator->runtimeGeneration(), 1);
  EXPECT_EQ(runtimeId, QString::fromStdString(sim->arm(0).runtimeId()));
  EXPECT_FALSE(arm.coordinator->activeTerminalOperation());

  // The new runtime takes commands in a new session.
  ASSERT_TRUE(waitUntil([&] { return anchorKnown(*arm.coordinator); }));
  EXPECT_EQ(runTask(arm.coordinator->send(jointTarget(0, 0.05), owner)).type, ArmCommandResultType::completed);
  EXPECT_EQ(arm.coordinator->session()->runtimeId, runtimeId);
}

TEST_F(ArmCommandSimTest, CommandsTwoArmsAtOnceWithoutCrossing) {
  ConnectedArm& left = connect(0);
  ConnectedArm& right = connect(1);
  const Json leftMove = jointTarget(0, 0.15);
  const Json rightMove = jointTarget(1, -0.1);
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
  EXPECT_TRUE(left.failures.empty());
  EXPECT_TRUE(right.failures.empty());
}

}  // namespace
}  // namespace core
