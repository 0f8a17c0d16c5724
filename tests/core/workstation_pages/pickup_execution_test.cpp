// "执行取件" from the page: a simulated printer marked ready, its plate scanned, the pickup planned
// and executed on the simulated arm, the service asked to confirm before the first arm command;
// and the service refusing the execution, which leaves the arm untouched.

#include "tests/core/workstation_pages/pickup_page_fixture.h"

#include "core/services/workstation_jobs/workstation_motion.h"
#include "platform/async/detach.h"

namespace pickup_page {
namespace {

class PickupExecutionTest : public PickupPageTest {
 protected:
  // The arm commands of the job (normal mode, soft holds, moves, gripper) the controller got.
  int armCommands() const {
    int n = 0;
    for (const Json& request : requests) {
      const std::string method = request.value("method", std::string());
      n += method == "enable_hold" || method == "move_once" || method == "set_gripper" ? 1 : 0;
    }
    return n;
  }
  // Records how many arm commands the controller had got when the service was asked to execute.
  void watchExecute() {
    QObject::connect(&service, &grasp_service_sim::GraspServiceSim::logLine, &service, [this](const QString& line) {
      if (line.startsWith(QStringLiteral("POST ") + kApi + QStringLiteral("execute"))) commandsAtExecute = armCommands();
    });
  }
  // Marks the (cooling) printer ready and plans through the page.
  void planWithAPrinterMarkedReady() {
    service.execute(QStringLiteral("printer state cooling"));
    step(QStringLiteral("pickup.refresh-catalogs"));
    step(QStringLiteral("pickup.mark-ready"));
    step(QStringLiteral("pickup.one-click"));
    ASSERT_EQ(state().error(), std::nullopt);
    ASSERT_NE(state().selectedCandidate(), nullptr);
    ASSERT_TRUE(enabled(QStringLiteral("pickup.execute")));
  }
  std::array<double, 3> armAt() const {
    const Json p = sim->arm(0).eefPoseJson();
    return {p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>()};
  }

  std::optional<int> commandsAtExecute;
};

TEST_F(PickupExecutionTest, APrinterMarkedReadyIsScannedPlannedAndPickedFromThePage) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open();
  watchExecute();
  ASSERT_NO_FATAL_FAILURE(planWithAPrinterMarkedReady());
  const core::PrintBedPickupPlanCandidate candidate = *state().selectedCandidate();
  const core::PrintBedPickupPlanResult plan = *state().planResult();
  requests.clear();

  // The outfeed place pose is reached on the way; the arm ends at the retreat above it.
  const core::PoseMatrix& outfeed = candidate.outfeedPlacePose.matrix;
  bool reachedOutfeed = false;
  press(QStringLiteral("pickup.execute"));
  ASSERT_TRUE(stepUntil(
      [&] {
        const std::array<double, 3> at = armAt();
        reachedOutfeed = reachedOutfeed || (std::abs(at[0] - outfeed[0][3]) < 0.02 &&
                                            std::abs(at[1] - outfeed[1][3]) < 0.02 &&
                                            std::abs(at[2] - outfeed[2][3]) < 0.02);
        return !state().busy();
      },
      180s));
  EXPECT_EQ(state().error(), std::nullopt);
  EXPECT_EQ(text(QStringLiteral("pickup.notice")), QStringLiteral("打印板取件执行完成"));
  EXPECT_EQ(lastBody(QStringLiteral("execute")), Json({{"sessionId", plan.sessionId.toStdString()},
                                                       {"printerId", kPrinterId.toStdString()},
                                                       {"recipeId", kRecipeId.toStdString()},
                                                       {"robotBusy", false}}));
  ASSERT_TRUE(commandsAtExecute.has_value()) << "the service was never asked";
  EXPECT_EQ(*commandsAtExecute, 0) << "the service confirms before the first arm command";
  // Every pose of the candidate that the job moves to, in order, under the page's owner.
  const std::vector<Json> moves = requestsOf("move_once");
  ASSERT_EQ(moves.size(), 7u);
  ASSERT_NE(state().armTask(), nullptr);
  const core::WorkstationMotionSettings settings =
      core::WorkstationMotionSettings::capture(platform::ProviderReader::reading(container), *state().armTask());
  const core::PoseMatrix* poses[] = {&candidate.pregraspPose.matrix,      &candidate.graspPose.matrix,
                                     &candidate.initialLiftPose.matrix,   &candidate.clearPrinterPose.matrix,
                                     &candidate.outfeedPreplacePose.matrix, &candidate.outfeedPlacePose.matrix,
                                     &candidate.retreatPose.matrix};
  for (std::size_t i = 0; i < std::size(poses); ++i) {
    EXPECT_EQ(moves[i]["params"]["target"], core::_buildMoveOncePoseCommandFromMatrix(*poses[i], settings).command["target"])
        << i;
  }
  for (const Json& request : requests) {
    if (request.contains("owner")) EXPECT_EQ(request["owner"], state().ownerTag().toStdString()) << request.dump();
  }
  EXPECT_TRUE(reachedOutfeed);
  const std::array<double, 3> at = armAt();
  const core::PoseMatrix& retreat = candidate.retreatPose.matrix;
  EXPECT_NEAR(at[0], retreat[0][3], 0.04);
  EXPECT_NEAR(at[1], retreat[1][3], 0.04);
  EXPECT_NEAR(at[2], retreat[2][3], 0.04);
  // The page lets go of the arm and offers the next job.
  EXPECT_TRUE(state().usedCoordinators().empty());
  EXPECT_TRUE(enabled(QStringLiteral("pickup.one-click")));
}

TEST_F(PickupExecutionTest, AnExecutionTheServiceRefusesSendsNothingToTheArm) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open();
  ASSERT_NO_FATAL_FAILURE(planWithAPrinterMarkedReady());
  service.execute(QStringLiteral("printer refuse-execute on"));
  requests.clear();
  step(QStringLiteral("pickup.execute"));
  EXPECT_EQ(text(QStringLiteral("pickup.error")), QStringLiteral("打印机拒绝了取件执行"));
  EXPECT_TRUE(shown(QStringLiteral("pickup.error")));
  EXPECT_EQ(armCommands(), 0);
  // The plan stays for another try.
  EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("取件规划就绪"));
  EXPECT_TRUE(enabled(QStringLiteral("pickup.execute")));
}

// A plan whose pose the arm cannot reach (a retreat at a finite translation no move reaches, an
// outfeed place just out of the arm's reach) is shown refused as soon as it arrives, with
// "执行取件" closed; a run started anyway is still refused before the service is asked.
TEST_F(PickupExecutionTest, APlanThePickupRunWouldRefuseIsNotOfferedAndARunSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open();
  watchExecute();
  struct Row {
    const char* member;
    const char* matrix;
    QString refusal;
  };
  const Row rows[] = {
      {"selectedPlan.retreatPose.matrix", "[[1,0,0,1e308],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]",
       QStringLiteral("缺少或非法字段: retreatPose")},
      {"selectedPlan.outfeedPlacePose.matrix", "[[1,0,0,0],[0,1,0,0],[0,0,1,0.95],[0,0,0,1]]",
       QStringLiteral("缺少或非法字段: outfeedPlacePose")},
  };
  service.execute(QStringLiteral("printer state cooling"));
  step(QStringLiteral("pickup.refresh-catalogs"));
  step(QStringLiteral("pickup.mark-ready"));
  for (const Row& row : rows) {
    service.clearFaults(kApi + QStringLiteral("plan"));
    ASSERT_EQ(service.execute(QStringLiteral("fault ") + kApi + QStringLiteral("plan set ") + QLatin1String(row.member) +
                              QLatin1Char(' ') + QLatin1String(row.matrix)),
              QStringLiteral("ok"));
    step(QStringLiteral("pickup.one-click"));
    ASSERT_NE(state().selectedCandidate(), nullptr) << row.member;
    EXPECT_EQ(state().planRefusal(), row.refusal) << row.member;
    EXPECT_TRUE(shown(QStringLiteral("pickup.error"))) << row.member;
    EXPECT_EQ(text(QStringLiteral("pickup.error")), row.refusal) << row.member;
    EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("板面位姿已估计")) << row.member;
    EXPECT_EQ(text(QStringLiteral("pickup.metric.plan.detail")), row.refusal) << row.member;
    EXPECT_FALSE(enabled(QStringLiteral("pickup.execute"))) << row.member;

    requests.clear();
    commandsAtExecute.reset();
    bool ran = false;
    const QObject watching;  // ends the watch with this row
    QObject::connect(&state(), &core::WorkstationJobState::changed, &watching, [&] { ran = ran || state().busy(); });
    platform::detach(state()._executePlan(), QStringLiteral("test step"));
    ASSERT_TRUE(stepUntil([&] { return ran && !state().busy(); }, 30s)) << row.member;
    EXPECT_EQ(text(QStringLiteral("pickup.error")), row.refusal) << row.member;
    EXPECT_EQ(armCommands(), 0) << row.member;
    EXPECT_FALSE(commandsAtExecute.has_value()) << row.member << ": the service was asked to confirm a refused plan";
    EXPECT_TRUE(state().usedCoordinators().empty()) << row.member;
  }
  // Planned again without the fault: offered as before.
  service.clearFaults(kApi + QStringLiteral("plan"));
  step(QStringLiteral("pickup.one-click"));
  EXPECT_EQ(state().planRefusal(), std::nullopt);
  EXPECT_EQ(text(QStringLiteral("pickup.stage")), QStringLiteral("取件规划就绪"));
  EXPECT_TRUE(enabled(QStringLiteral("pickup.execute")));
}

}  // namespace
}  // namespace pickup_page
