// A print-bed pickup plan of the workstation service peer executed on the simulated arm: the
// service's confirmation before the first arm command, the commands as the controller received
// them, the arm at the plan's last pose; a refused confirmation, another arm selected during the
// run, a move that overruns its arrival time, and the refusals before anything is sent.

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "platform/providers/providers.h"

#include "job_runs_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace job_runs_test {
namespace {

const QString kExecutePath = QStringLiteral("/api/print-bed-pickup/execute");

class PickupRunTest : public JobRunTest {
 public:
  void SetUp() override {
    JobRunTest::SetUp();
    if (HasFatalFailure()) return;
    pickup = std::make_unique<PickupState>(container, service.baseUrl());
    watch(*pickup);
    task = pickup->_beginArmAction(true);
    ASSERT_TRUE(task);
    runToEnd(Background<void>(planPickup(pickup.get(), task)));
    ASSERT_TRUE(pickup->planResult() && pickup->planResult()->selectedPlan) << "the peer planned no pickup";
    candidate = *pickup->planResult()->selectedPlan;
    settings = core::WorkstationMotionSettings::capture(reader(), *task);
    requests.clear();
    service.clearRequests();
    labels.clear();
    notices.clear();
  }

  WorkstationArmTaskPtr task;
  core::PrintBedPickupPlanCandidate candidate;
  core::WorkstationMotionSettings settings;
};

TEST_F(PickupRunTest, APlanRunsToItsNoticeAfterTheServiceConfirmedItAndTheArmEndsAtTheRetreatPose) {
  // How many arm commands the controller had when the service was asked to confirm.
  std::optional<std::size_t> armCommandsAtExecute;
  QObject::connect(&service, &grasp_service_sim::GraspServiceSim::logLine, [&](const QString& line) {
    if (line.contains(kExecutePath)) armCommandsAtExecute = armCommands();
  });
  runToEnd(Background<void>(pickup->_executePlan()));

  EXPECT_EQ(pickup->error(), std::nullopt);
  EXPECT_EQ(pickup->notice(), QStringLiteral("打印板取件执行完成"));
  EXPECT_FALSE(pickup->busy());
  EXPECT_TRUE(pickup->usedCoordinators().empty());
  EXPECT_TRUE(pickup->planResult()) << "the plan stays for another run";

  // The service confirmed the run before the arm moved.
  ASSERT_EQ(requestsTo(kExecutePath), 1);
  EXPECT_EQ(armCommandsAtExecute, std::optional<std::size_t>(0));
  const Json execute = lastBodyTo(kExecutePath);
  EXPECT_EQ(execute["sessionId"], pickup->planResult()->sessionId.toStdString());
  EXPECT_EQ(execute["printerId"], pickup->planResult()->printerId.toStdString());
  EXPECT_EQ(execute["recipeId"], pickup->planResult()->recipeId.toStdString());
  EXPECT_EQ(execute["robotBusy"], false);

  EXPECT_EQ(labels, (std::vector<QString>{"正在执行打印板取件...", "正在切换到 Normal Mode...", "张开夹爪", "移动到预抓取位",
                                          "移动到预抓取位 · 重采样关节并保持", "移动到抓取位",
                                          "移动到抓取位 · 重采样关节并保持", "闭合夹爪", "离板抬起",
                                          "离板抬起 · 重采样关节并保持", "退出打印机安全位", "移动到出料预放位",
                                          "移动到出料放置位", "移动到出料放置位 · 重采样关节并保持", "释放打印件",
                                          "撤离出料位"}));
  // The plan's seven poses in order, each as a joint-planned "move_once" at the normal speed.
  const std::vector<Json> expected{moveTarget(candidate.pregraspPose.matrix, settings),
                                   moveTarget(candidate.graspPose.matrix, settings),
                                   moveTarget(candidate.initialLiftPose.matrix, settings),
                                   moveTarget(candidate.clearPrinterPose.matrix, settings),
                                   moveTarget(candidate.outfeedPreplacePose.matrix, settings),
                                   moveTarget(candidate.outfeedPlacePose.matrix, settings),
                                   moveTarget(candidate.retreatPose.matrix, settings)};
  EXPECT_EQ(targetsSent(), expected);
  for (const Json& move : requestsOf("move_once")) {
    EXPECT_EQ(move["params"]["requirements"], (Json{{"path", "JOINT"}, {"mode", 1}, {"speed_scale", 0.5}}));
  }
  // Normal mode, then a soft hold after each of the four critical moves.
  const std::vector<Json> holds = requestsOf("enable_hold");
  ASSERT_EQ(holds.size(), 5u);
  EXPECT_EQ(holds[0]["params"]["max_vel"], 10.0);
  for (std::size_t i = 1; i < holds.size(); ++i) {
    EXPECT_DOUBLE_EQ(holds[i]["params"]["max_vel"].get<double>(), 3.5);
    EXPECT_DOUBLE_EQ(holds[i]["params"]["max_acc"].get<double>(), 10.5);
    EXPECT_DOUBLE_EQ(holds[i]["params"]["max_jerk"].get<double>(), 10.0);
  }
  // Open to the width + 10 mm, close to the width − 4 mm (of 80 mm), release fully open.
  const double w = candidate.gripperWidthMm;
  ASSERT_GT(w, 4.0);
  const core::DeviceConfig config = gripperConfig();
  const std::vector<double> gripper = gripperPositionsSent();
  ASSERT_EQ(gripper.size(), 3u);
  EXPECT_DOUBLE_EQ(gripper[0], config.gripperPercentToPosition(std::min((w + 10) / 80, 1.0)));
  EXPECT_DOUBLE_EQ(gripper[1], config.gripperPercentToPosition((w - 4) / 80));
  EXPECT_DOUBLE_EQ(gripper[2], config.gripperPercentToPosition(1.0));
  expectEveryCommandUnder(kPickupOwner);
  expectArmAt(candidate.retreatPose.matrix);
}

TEST_F(PickupRunTest, ARefusedConfirmationEndsTheRunBeforeAnyArmCommand) {
  service.execute(QStringLiteral("printer refuse-execute on"));
  runToEnd(Background<void>(pickup->_executePlan()));
  EXPECT_EQ(requestsTo(kExecutePath), 1);
  EXPECT_EQ(pickup->error(), QStringLiteral("打印机拒绝了取件执行"));
  EXPECT_EQ(armCommands(), 0u);
  EXPECT_FALSE(pickup->busy());
  EXPECT_TRUE(pickup->usedCoordinators().empty());
  EXPECT_TRUE(pickup->planResult());
}

TEST_F(PickupRunTest, AnotherArmSelectedDuringTheRunEndsItAtTheNextStepWithoutText) {
  const Background<void> run(pickup->_executePlan());
  ASSERT_TRUE(stepUntil([&] { return !requestsOf("move_once").empty(); }, 20s));
  const std::size_t sent = armCommands();

  connect(1);
  EXPECT_EQ(pickup->armTask(), nullptr);
  EXPECT_EQ(pickup->planResult(), std::nullopt) << "the results of the arm's job are dropped";
  EXPECT_EQ(pickup->scanResult(), std::nullopt);

  runToEnd(run);
  EXPECT_EQ(pickup->error(), std::nullopt);
  EXPECT_EQ(pickup->notice(), std::nullopt);
  EXPECT_FALSE(pickup->busy());
  EXPECT_EQ(armCommands(), sent) << "no step after the one under way";
  EXPECT_TRUE(pickup->usedCoordinators().empty());
}

TEST_F(PickupRunTest, AMoveThatOverrunsItsArrivalTimeIsCancelledAndNothingFollows) {
  sim->setMotionSlowdown(0, 50.0);
  runToEnd(Background<void>(pickup->_executePlan()));
  EXPECT_EQ(pickup->error(), core::describeArmCommandError(QStringLiteral("motion_completion_timeout_stopped")));
  const std::vector<Json> cancels = requestsOf("cancel_operation");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["owner"], kPickupOwner.toStdString());
  EXPECT_EQ(requestsOf("move_once").size(), 1u);
  EXPECT_EQ(requestsOf("set_gripper").size(), 1u) << "only the opening before the first move";
  EXPECT_TRUE(standingStill(0));
  EXPECT_FALSE(pickup->busy());
  EXPECT_TRUE(pickup->usedCoordinators().empty());
}

}  // namespace
}  // namespace job_runs_test
