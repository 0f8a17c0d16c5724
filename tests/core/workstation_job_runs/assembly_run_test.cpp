// An assembly plan of the workstation service peer executed on the simulated arm: the commands as
// the controller received them, the review from the pre-grasp pose with its requests at the peer,
// the arm at the plan's last pose; reviews that fail (and say why), find no clusters, plan no
// candidate or one the arm cannot run, a process without an insertion step, and recording the
// place pose (which the review plans with).

#include "platform/providers/providers.h"

#include "job_runs_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace job_runs_test {
namespace {

const QString kScanPath = QStringLiteral("/api/point-cloud-grasp/scan");
const QString kReconstructPath = QStringLiteral("/api/point-cloud-grasp/reconstruct");
const QString kSegmentPath = QStringLiteral("/api/point-cloud-grasp/segment");
const QString kEstimatePath = QStringLiteral("/api/assembly/estimate-pose");
const QString kPlanPath = QStringLiteral("/api/assembly/plan-process");
const QString kReviewUpdated = QStringLiteral("抓前复核完成，已更新装配规划");
// The review's failure as the page shows it: that the plan stays, and why.
QString reviewFailed(const QString& reason) { return QStringLiteral("抓前复核失败，沿用原规划: ") + reason; }

class AssemblyRunTest : public JobRunTest {
 public:
  void SetUp() override {
    JobRunTest::SetUp();
    if (HasFatalFailure()) return;
    assembly = std::make_unique<AssemblyState>(container, service.baseUrl());
    watch(*assembly);
    task = assembly->_beginArmAction(true);
    ASSERT_TRUE(task);
    settings = core::WorkstationMotionSettings::capture(reader(), *task);
  }

  // Plans `processId` and clears what the controller and the peer have recorded so far.
  void plan(const QString& processId) {
    runToEnd(Background<void>(planAssembly(assembly.get(), task, processId)));
    ASSERT_TRUE(assembly->planResult() && assembly->planResult()->selectedPlan) << "the peer planned no assembly";
    original = *assembly->planResult();
    requests.clear();
    service.clearRequests();
    labels.clear();
    notices.clear();
  }

  WorkstationArmTaskPtr task;
  core::WorkstationMotionSettings settings;
  core::AssemblyProcessPlanResult original;
};

TEST_F(AssemblyRunTest, APlanRunsToItsNoticeThroughTheReviewAndTheArmEndsAtTheRetreatPose) {
  ASSERT_NO_FATAL_FAILURE(plan(kInsertProcess));
  const core::AssemblyPlanCandidate& first = *original.selectedPlan;
  const std::vector<double> estimatedAt = assembly->poseEstimate()->objectPose.translationXyz;
  // The review's plan differs from the first one: another template, width and retreat.
  PoseMatrix retreat = first.retreatPose.matrix;
  retreat[2][3] += 0.03;
  const auto reshapeReview = [&](const std::string& member, Json value) {
    grasp_service_sim::PathFault fault;
    fault.kind = grasp_service_sim::PathFault::Kind::setMember;
    fault.member = member;
    fault.value = std::move(value);
    service.addFault(kPlanPath, fault);
  };
  reshapeReview("selectedPlan.graspFrameLabel", "复核模板");
  reshapeReview("selectedPlan.gripperWidthMm", first.gripperWidthMm + 6.0);
  reshapeReview("selectedPlan.retreatPose",
                Json{{"matrix", retreat}, {"translationXyz", Json{retreat[0][3], retreat[1][3], retreat[2][3]}}});
  runToEnd(Background<void>(assembly->_executePlan()));

  EXPECT_EQ(assembly->error(), std::nullopt);
  ASSERT_TRUE(assembly->planResult() && assembly->planResult()->selectedPlan);
  const core::AssemblyPlanCandidate executed = *assembly->planResult()->selectedPlan;  // the review's
  EXPECT_EQ(executed.graspFrameLabel, QStringLiteral("复核模板"));
  EXPECT_EQ(assembly->notice(), QStringLiteral("装配执行完成 · 抓取模板 复核模板"));
  EXPECT_EQ(notices, (std::vector<QString>{kReviewUpdated, *assembly->notice()}));
  EXPECT_FALSE(assembly->busy());
  EXPECT_TRUE(assembly->usedCoordinators().empty());
  EXPECT_EQ(labels, (std::vector<QString>{"正在执行装配动作...", "正在切换到 Normal Mode...", "张开夹爪",
                                          "移动到预抓取位", "移动到预抓取位 · 重采样关节并保持", "正在抓前复核...",
                                          "移动到抓取位", "移动到抓取位 · 重采样关节并保持", "闭合夹爪", "抬起工件",
                                          "移动到预放置位", "移动到放置位", "移动到放置位 · 重采样关节并保持",
                                          "执行插装", "执行插装 · 重采样关节并保持", "释放工件", "撤离工件"}));

  // The review: one capture from the pre-grasp pose into the plan's session, then the chain again,
  // the estimate in the cluster nearest the previous one, a plan from where the arm stands.
  const Json scan = lastBodyTo(kScanPath);
  EXPECT_EQ(scan["sessionId"], original.sessionId.toStdString());
  EXPECT_EQ(scan["sessionHint"], (serial(0) + QStringLiteral("_review")).toStdString());
  EXPECT_EQ(scan["count"], 1);
  EXPECT_EQ(scan["intervalSeconds"], 0.0);
  EXPECT_EQ(scan["settleSeconds"], 0.25);
  EXPECT_EQ(scan["deviceBaseUrl"], core::buildHttpServiceOrigin(task->connection.ip).toStdString());
  const Json reconstruct = lastBodyTo(kReconstructPath);
  EXPECT_EQ(reconstruct["gripperExclusionBoxMm"], (Json{-110.0, 115.0, 10.0, 100.0, 0.0, 165.0}));
  EXPECT_EQ(reconstruct["removeTablePlane"], false);
  const Json segment = lastBodyTo(kSegmentPath);
  EXPECT_EQ(segment["voxelSizeMm"], 3.0);
  EXPECT_EQ(segment["removeTablePlane"], true);
  ASSERT_TRUE(assembly->segmentationResult());
  EXPECT_EQ(lastBodyTo(kEstimatePath)["clusterRank"],
            core::_pickNearestClusterRank(*assembly->segmentationResult(), estimatedAt));
  const Json replan = lastBodyTo(kPlanPath);
  ASSERT_TRUE(replan.contains("currentEefPose")) << replan.dump();
  const Json at = replan["currentEefPose"]["matrix"];
  EXPECT_NEAR(at[0][3].get<double>(), first.pregraspPose.matrix[0][3], 0.02);
  EXPECT_NEAR(at[1][3].get<double>(), first.pregraspPose.matrix[1][3], 0.02);
  EXPECT_NEAR(at[2][3].get<double>(), first.pregraspPose.matrix[2][3], 0.02);
  EXPECT_EQ(assembly->selectedClusterRank(), assembly->poseEstimate()->clusterRank);

  // The pre-grasp of the plan as it was, everything after it of the reviewed candidate.
  ASSERT_TRUE(executed.insertionPose);
  const std::vector<Json> expected{moveTarget(first.pregraspPose.matrix, settings),
                                   moveTarget(executed.graspPose.matrix, settings),
                                   moveTarget(executed.liftPose.matrix, settings),
                                   moveTarget(executed.preplacePose.matrix, settings),
                                   moveTarget(executed.placePose.matrix, settings),
                                   moveTarget(executed.insertionPose->matrix, settings),
                                   moveTarget(executed.retreatPose.matrix, settings)};
  EXPECT_EQ(targetsSent(), expected);
  const std::vector<Json> holds = requestsOf("enable_hold");
  ASSERT_EQ(holds.size(), 5u) << "normal mode and a soft hold after each of the four critical moves";
  EXPECT_EQ(holds[0]["params"]["max_vel"], 10.0);
  for (std::size_t i = 1; i < holds.size(); ++i) EXPECT_DOUBLE_EQ(holds[i]["params"]["max_vel"].get<double>(), 3.5);
  const core::DeviceConfig config = gripperConfig();
  const std::vector<double> gripper = gripperPositionsSent();
  ASSERT_EQ(gripper.size(), 3u);
  EXPECT_DOUBLE_EQ(gripper[0], config.gripperPercentToPosition(std::min((first.gripperWidthMm + 10) / 80, 1.0)));
  EXPECT_DOUBLE_EQ(gripper[1], config.gripperPercentToPosition(std::max(executed.gripperWidthMm - 4, 0.0) / 80));
  EXPECT_DOUBLE_EQ(gripper[2], config.gripperPercentToPosition(1.0));
  expectEveryCommandUnder(kAssemblyOwner);
  expectArmAt(retreat);
}

// A review that does not give a candidate: the run goes on with the plan's own.
struct ReviewRow {
  const char* name;
  QString processId;
  std::function<void(grasp_service_sim::GraspServiceSim&)> spoil;
  std::optional<QString> reviewNotice;  // shown after the review, and again below the run's notice
  bool reviewPlanKept;                  // the review's plan replaced the page's
};

class AssemblyReviewTest : public AssemblyRunTest, public ::testing::WithParamInterface<ReviewRow> {};

TEST_P(AssemblyReviewTest, WithoutAReviewedCandidateTheRunGoesOnWithThePlansOwn) {
  const ReviewRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(plan(row.processId));
  const core::AssemblyPlanCandidate& first = *original.selectedPlan;
  row.spoil(service);
  runToEnd(Background<void>(assembly->_executePlan()));

  EXPECT_EQ(assembly->error(), std::nullopt);
  QString done = QStringLiteral("装配执行完成 · 抓取模板 ") + first.graspFrameLabel;
  if (row.reviewNotice) done += QLatin1Char('\n') + *row.reviewNotice;
  EXPECT_EQ(assembly->notice(), done);
  std::vector<QString> expectedNotices;
  if (row.reviewNotice) expectedNotices.push_back(*row.reviewNotice);
  expectedNotices.push_back(done);
  EXPECT_EQ(notices, expectedNotices);
  ASSERT_TRUE(assembly->planResult());
  if (row.reviewPlanKept) {
    EXPECT_EQ(assembly->planResult()->selectedPlan, std::nullopt) << "the review's plan without a candidate";
  } else {
    EXPECT_EQ(assembly->planResult()->selectedPlan->graspFrameLabel, first.graspFrameLabel);
    EXPECT_EQ(assembly->planResult()->sessionId, original.sessionId);
  }

  std::vector<Json> expected{moveTarget(first.pregraspPose.matrix, settings), moveTarget(first.graspPose.matrix, settings),
                             moveTarget(first.liftPose.matrix, settings), moveTarget(first.preplacePose.matrix, settings),
                             moveTarget(first.placePose.matrix, settings)};
  if (first.insertionPose) expected.push_back(moveTarget(first.insertionPose->matrix, settings));
  expected.push_back(moveTarget(first.retreatPose.matrix, settings));
  EXPECT_EQ(targetsSent(), expected);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), QStringLiteral("执行插装")), first.insertionPose ? 1 : 0);
  // The gripper opens for, closes on and lets go of the plan's own part.
  const core::DeviceConfig config = gripperConfig();
  EXPECT_EQ(gripperPositionsSent(),
            (std::vector<double>{config.gripperPercentToPosition(core::_pregraspOpenPercent(config, first.gripperWidthMm)),
                                 config.gripperPercentToPosition(core::_graspClosePercent(config, first.gripperWidthMm)),
                                 config.gripperPercentToPosition(1.0)}));
  expectArmAt(first.retreatPose.matrix);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AssemblyReviewTest,
    ::testing::Values(
        ReviewRow{"service_stopped", kInsertProcess, [](grasp_service_sim::GraspServiceSim& s) { s.stop(); },
                  reviewFailed(QStringLiteral("本地工作站服务通信失败：连接被拒绝，对方端口未开放")), false},
        ReviewRow{"no_clusters", kStageProcess,
                  [](grasp_service_sim::GraspServiceSim& s) {
                    s.execute(QStringLiteral("fault /api/point-cloud-grasp/segment set clusters []"));
                    s.execute(QStringLiteral("fault /api/point-cloud-grasp/segment set clusterCount 0"));
                  },
                  reviewFailed(QStringLiteral("Bad state: 抓前复核没有检测到可用工件聚类")), false},
        ReviewRow{"no_candidate", kStageProcess,
                  [](grasp_service_sim::GraspServiceSim& s) { s.execute(QStringLiteral("assembly unreachable on")); },
                  std::nullopt, true},
        // The review's candidate is checked from the pre-grasp pose before the grasp: one whose
        // retreat no move reaches fails the review, and the page keeps the plan it had.
        ReviewRow{"a_candidate_the_arm_cannot_finish", kInsertProcess,
                  [](grasp_service_sim::GraspServiceSim& s) {
                    s.execute(QStringLiteral("fault /api/assembly/plan-process set selectedPlan.retreatPose.matrix "
                                             "[[1,0,0,1e308],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]"));
                  },
                  reviewFailed(QStringLiteral("缺少或非法字段: retreatPose")), false},
        // A review candidate whose insertion, 5 cm straight below its place, the arm makes only
        // with its elbow turned over: refused before the grasp, its moves never sent.
        ReviewRow{"a_candidate_that_turns_the_arm_over_on_its_insertion", kInsertProcess,
                  [](grasp_service_sim::GraspServiceSim& s) {
                    s.execute(QStringLiteral("fault /api/assembly/plan-process set selectedPlan.preplacePose.matrix ") +
                              turningOverPose(0.07));
                    s.execute(QStringLiteral("fault /api/assembly/plan-process set selectedPlan.placePose.matrix ") +
                              turningOverPose(0.0));
                    s.execute(
                        QStringLiteral("fault /api/assembly/plan-process set selectedPlan.insertionPose.matrix ") +
                        turningOverPose(-0.05));
                  },
                  reviewFailed(QStringLiteral("规划路径不安全: 执行插装（insertionPose）按关节插补运动时末端偏离直线 "
                                              "19.3 厘米，超过 2 厘米")),
                  false},
        // A candidate wider than the gripper opens is refused before the grasp: closing on it
        // would send fully open, and the part would never be gripped.
        ReviewRow{"a_candidate_wider_than_the_gripper_opens", kInsertProcess,
                  [](grasp_service_sim::GraspServiceSim& s) {
                    s.execute(QStringLiteral("fault /api/assembly/plan-process set selectedPlan.gripperWidthMm 100"));
                  },
                  reviewFailed(QStringLiteral(
                      "夹爪宽度超出夹爪能力: gripperWidthMm 为 100 毫米，须大于 0 且不超过夹爪最大张开 80 毫米")),
                  false}),
    [](const ::testing::TestParamInfo<ReviewRow>& info) { return std::string(info.param.name); });

TEST_F(AssemblyRunTest, AnotherArmSelectedDuringTheReviewEndsTheRunWithoutText) {
  ASSERT_NO_FATAL_FAILURE(plan(kStageProcess));
  const Background<void> run(assembly->_executePlan());
  ASSERT_TRUE(stepUntil([&] { return requestsTo(kScanPath) > 0; }, 60s));
  const std::size_t sent = armCommands();
  connect(1);
  EXPECT_EQ(assembly->armTask(), nullptr);
  EXPECT_EQ(assembly->planResult(), std::nullopt);
  runToEnd(run);
  EXPECT_EQ(assembly->error(), std::nullopt);
  EXPECT_EQ(assembly->notice(), std::nullopt);
  EXPECT_EQ(armCommands(), sent);
  EXPECT_EQ(assembly->planResult(), std::nullopt) << "the review's late replies are not written";
  EXPECT_FALSE(assembly->busy());
}

TEST_F(AssemblyRunTest, RecordingThePlacePoseTakesTheArmsPoseAndDropsThePlan) {
  ASSERT_NO_FATAL_FAILURE(plan(kStageProcess));
  // The operator brings the arm to where the part belongs.
  const PoseMatrix place = original.selectedPlan->placePose.matrix;
  AssemblyState* page = assembly.get();
  runToEnd(Background<void>(assembly->_runAction(QStringLiteral("移动"), [page, task = task, s = settings, place]() -> QCoro::Task<void> {
    co_await page->_moveToPose(task, s, false, core::WorkstationArrivalProfile::critical, QStringLiteral("移动"), place);
  }, task->coordinator, task)));
  expectArmAt(place);
  assembly->setError(QStringLiteral("旧错误"));
  assembly->_recordCurrentPlacePose();
  EXPECT_EQ(assembly->placePoseOverride(), core::_poseToMatrix(pose()));
  EXPECT_EQ(assembly->planResult(), std::nullopt) << "a plan made without the place pose";
  EXPECT_TRUE(assembly->poseEstimate());
  EXPECT_EQ(assembly->notice(), QStringLiteral("已记录当前末端为装配位姿，重新装配规划后生效"));
  EXPECT_EQ(assembly->error(), std::nullopt);

  // Planned again with it, the run's review plans with it too, and the part is set down there.
  const PoseMatrix recorded = *assembly->placePoseOverride();
  runToEnd(Background<void>(planAssembly(assembly.get(), task, kStageProcess, recorded)));
  ASSERT_TRUE(assembly->planResult() && assembly->planResult()->selectedPlan);
  ASSERT_TRUE(assembly->planResult()->placePoseOverrideApplied);
  service.clearRequests();
  runToEnd(Background<void>(assembly->_executePlan()));
  EXPECT_EQ(assembly->error(), std::nullopt);
  EXPECT_TRUE(assembly->notice() && assembly->notice()->startsWith(QStringLiteral("装配执行完成 · 抓取模板 ")));
  EXPECT_EQ(lastBodyTo(kPlanPath)["placePoseOverride"]["matrix"], Json(recorded));
  EXPECT_EQ(assembly->placePoseOverride(), recorded);
  PoseMatrix above = recorded;
  above[2][3] = assembly->planResult()->selectedPlan->retreatPose.matrix[2][3];
  expectArmAt(above);
}

TEST(AssemblyPlacePose, WithoutALiveArmItIsNotAvailableAndNothingElseChanges) {
  platform::ProviderContainer container;
  AssemblyState state(container, QString());
  state.setNotice(QStringLiteral("旧通知"));
  state._recordCurrentPlacePose();
  EXPECT_EQ(state.error(), QStringLiteral("当前末端位姿不可用，无法记录安装点"));
  EXPECT_EQ(state.notice(), QStringLiteral("旧通知"));
  EXPECT_EQ(state.placePoseOverride(), std::nullopt);
}

}  // namespace
}  // namespace job_runs_test
