// A plan is checked whole before the arm moves: plans of the workstation service peer spoiled by
// its faults and handed to the assembly and print-bed pickup jobs on the simulated arm. A pose
// late in the plan that the arm cannot reach, a rotation that is no rotation, a width that is
// none or an estimate whose pose holds no numbers is refused with the member named, a short move
// the arm makes only by turning its elbow over with the step and member named, and the
// controller receives no command; a plan whose rejected alternative carries no poses runs.

#include "core/utils/arm_geometry.h"
#include "platform/text/errors.h"

#include "job_runs_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace job_runs_test {
namespace {

const QString kAssemblyPlanPath = QStringLiteral("/api/assembly/plan-process");
const QString kAssemblyEstimatePath = QStringLiteral("/api/assembly/estimate-pose");
const QString kPickupPlanPath = QStringLiteral("/api/print-bed-pickup/plan");
const QString kPickupEstimatePath = QStringLiteral("/api/print-bed-pickup/estimate-pose");
const QString kPickupExecutePath = QStringLiteral("/api/print-bed-pickup/execute");

// A finite translation that no distance from anywhere holds, and one just out of the arm's reach.
const char* const kFarRetreat = "[[1,0,0,1e308],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]";
const char* const kRotationOfZeros = "[[0,0,0,0.3],[0,0,0,0.05],[0,0,0,0.1],[0,0,0,1]]";
// A pre-grasp over the print bed near joint 6's limit from the arm's start, and its grasp 5 cm
// lower, which the arm reaches only in its other configuration.
const char* const kTurningOverBedPregrasp =
    "[[0.110037,0.260979,0.959053,0.1528],[-0.026906,0.965341,-0.259603,0.3224],[-0.993563,0.002762,0.113245,0.1686],"
    "[0,0,0,1]]";
const char* const kTurningOverBedGrasp =
    "[[0.110037,0.260979,0.959053,0.1528],[-0.026906,0.965341,-0.259603,0.3224],[-0.993563,0.002762,0.113245,0.1186],"
    "[0,0,0,1]]";
// A planner that found no IK solution for its only alternative sent none of its poses.
const char* const kRejectedAlternativeWithoutPoses =
    "[{\"graspFrameId\":\"side\",\"graspFrameLabel\":\"侧向夹取\",\"symmetryDeg\":0,\"accepted\":false,"
    "\"rejectReasons\":[\"ik_unreachable:graspPose\"],\"score\":0,\"ikReachable\":false,\"gripperWidthMm\":40}]";

QString widthRefusal(const char* width) {
  return QStringLiteral("夹爪宽度超出夹爪能力: gripperWidthMm 为 ") + QLatin1String(width) +
         QStringLiteral(" 毫米，须大于 0 且不超过夹爪最大张开 80 毫米");
}

enum class Job { assembly, pickup };
// Where a refusal comes: reading the service's reply (nothing to execute), or the check before
// the run's first command.
enum class RefusedAt { planning, execution, nowhere };

struct Row {
  const char* name;
  Job job;
  QString path;
  QStringList faults;  // each "set MEMBER JSON" or "missing MEMBER"
  RefusedAt refusedAt;
  QString refusal;  // the text shown; empty for a run that completes
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The format error a finished task failed with; empty when it succeeded.
QString formatErrorOf(const Background<void>& task) {
  try {
    task.value();
    return QString();
  } catch (const platform::FormatException& error) {
    return QString::fromUtf8(error.what());
  } catch (const std::exception& error) {
    return QStringLiteral("<other: ") + QString::fromUtf8(error.what()) + QLatin1Char('>');
  }
}

// The page of a job on the peer, its arm action begun before its plan is asked for.
class PlanTest : public JobRunTest {
 protected:
  // Makes the page state of `job` (watched) and begins its arm action: the task (null when
  // refused).
  WorkstationArmTaskPtr beginArmAction(Job job) {
    if (job == Job::assembly) {
      assembly = std::make_unique<AssemblyState>(container, service.baseUrl());
      watch(*assembly);
      return assembly->_beginArmAction(true);
    }
    pickup = std::make_unique<PickupState>(container, service.baseUrl());
    watch(*pickup);
    return pickup->_beginArmAction(true);
  }
  core::WorkstationJobState* jobState(Job job) {
    if (job == Job::assembly) return assembly.get();
    return pickup.get();
  }
};

class PlanCheckTest : public PlanTest, public ::testing::WithParamInterface<Row> {};

TEST_P(PlanCheckTest, IsRefusedBeforeTheArmMovesOrRuns) {
  const Row& row = GetParam();
  for (const QString& fault : row.faults) {
    ASSERT_EQ(service.execute(QStringLiteral("fault ") + row.path + QLatin1Char(' ') + fault), QStringLiteral("ok"));
  }

  const WorkstationArmTaskPtr task = beginArmAction(row.job);
  ASSERT_TRUE(task);
  core::WorkstationJobState* state = jobState(row.job);
  std::optional<Background<void>> planning;
  if (row.job == Job::assembly) {
    planning.emplace(planAssembly(assembly.get(), task, kInsertProcess));
  } else {
    planning.emplace(planPickup(pickup.get(), task));
  }
  runToEnd(*planning);
  const bool planned = row.job == Job::assembly ? assembly->planResult().has_value() : pickup->planResult().has_value();
  if (row.refusedAt == RefusedAt::planning) {
    EXPECT_EQ(formatErrorOf(*planning), row.refusal);
    EXPECT_FALSE(planned) << "a refused reply leaves nothing to execute";
    if (row.path == kAssemblyEstimatePath) EXPECT_EQ(requestsTo(kAssemblyPlanPath), 0);
    if (row.path == kPickupEstimatePath) EXPECT_EQ(requestsTo(kPickupPlanPath), 0);
  } else {
    ASSERT_EQ(formatErrorOf(*planning), QString());
    ASSERT_TRUE(planned);
    // The check the page runs as the plan arrives refuses it the same way: "执行" is not offered.
    const std::optional<QString> refusal = row.job == Job::assembly
                                               ? assembly->_planRefusalFor(*assembly->planResult(), *task)
                                               : pickup->_planRefusalFor(*pickup->planResult(), *task);
    EXPECT_EQ(refusal, row.refusedAt == RefusedAt::execution ? std::optional<QString>(row.refusal) : std::nullopt);
  }
  requests.clear();
  service.clearRequests();

  if (row.job == Job::assembly) {
    runToEnd(Background<void>(assembly->_executePlan()));
  } else {
    runToEnd(Background<void>(pickup->_executePlan()));
  }
  EXPECT_FALSE(state->busy());
  EXPECT_TRUE(state->usedCoordinators().empty());
  if (row.refusedAt == RefusedAt::nowhere) {
    EXPECT_EQ(state->error(), std::nullopt);
    const std::optional<QString> alternative = row.job == Job::assembly
                                                   ? assembly->planResult()->alternativePlans.at(0).unusablePose
                                                   : pickup->planResult()->alternativePlans.at(0).unusablePose;
    EXPECT_EQ(alternative, row.job == Job::assembly ? QStringLiteral("graspPose") : QStringLiteral("pregraspPose"));
    if (row.job == Job::assembly) {
      EXPECT_TRUE(state->notice() && state->notice()->startsWith(QStringLiteral("装配执行完成 · 抓取模板 ")));
      expectArmAt(assembly->planResult()->selectedPlan->retreatPose.matrix);
    } else {
      EXPECT_EQ(state->notice(), QStringLiteral("打印板取件执行完成"));
      expectArmAt(pickup->planResult()->selectedPlan->retreatPose.matrix);
    }
    return;
  }
  if (row.refusedAt == RefusedAt::execution) {
    EXPECT_EQ(state->error(), row.refusal);
    EXPECT_TRUE(row.job == Job::assembly ? assembly->planResult().has_value() : pickup->planResult().has_value())
        << "the plan stays on the page";
    EXPECT_TRUE(state->armTask()) << "a refusal keeps the job's arm";
  } else {
    EXPECT_EQ(state->error(), row.job == Job::assembly ? QStringLiteral("当前没有可执行的装配规划")
                                                       : QStringLiteral("请先生成可执行的打印板取件规划"));
  }
  EXPECT_EQ(armCommands(), 0u) << "the controller received a command of the refused plan";
  EXPECT_EQ(requestsTo(kPickupExecutePath), 0) << "the service was asked to confirm a refused plan";
  EXPECT_TRUE(standingStill(0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlanCheckTest,
    ::testing::Values(
        // A retreat (the last move) far off: found before the part is picked, not after it was set down.
        Row{"assembly_retreat_far_off", Job::assembly, kAssemblyPlanPath,
            {QStringLiteral("set selectedPlan.retreatPose.matrix ") + kFarRetreat}, RefusedAt::execution,
            QStringLiteral("缺少或非法字段: retreatPose")},
        Row{"assembly_insertion_out_of_reach", Job::assembly, kAssemblyPlanPath,
            {QStringLiteral("set selectedPlan.insertionPose.matrix [[1,0,0,0.9],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]")},
            RefusedAt::execution, QStringLiteral("缺少或非法字段: insertionPose")},
        Row{"assembly_negative_width", Job::assembly, kAssemblyPlanPath,
            {QStringLiteral("set selectedPlan.gripperWidthMm -5")}, RefusedAt::execution, widthRefusal("-5")},
        // A part wider than the gripper opens: every gripper step would send fully open.
        Row{"assembly_width_beyond_the_gripper", Job::assembly, kAssemblyPlanPath,
            {QStringLiteral("set selectedPlan.gripperWidthMm 100")}, RefusedAt::execution, widthRefusal("100")},
        Row{"pickup_width_beyond_the_gripper", Job::pickup, kPickupPlanPath,
            {QStringLiteral("set selectedPlan.gripperWidthMm 100")}, RefusedAt::execution, widthRefusal("100")},
        Row{"pickup_no_width", Job::pickup, kPickupPlanPath, {QStringLiteral("set selectedPlan.gripperWidthMm 0")},
            RefusedAt::execution, widthRefusal("0")},
        Row{"pickup_retreat_far_off", Job::pickup, kPickupPlanPath,
            {QStringLiteral("set selectedPlan.retreatPose.matrix ") + kFarRetreat}, RefusedAt::execution,
            QStringLiteral("缺少或非法字段: retreatPose")},
        Row{"pickup_outfeed_out_of_reach", Job::pickup, kPickupPlanPath,
            {QStringLiteral("set selectedPlan.outfeedPlacePose.matrix [[1,0,0,0],[0,1,0,0],[0,0,1,0.95],[0,0,0,1]]")},
            RefusedAt::execution, QStringLiteral("缺少或非法字段: outfeedPlacePose")},
        // A grasp 5 cm straight below its pre-grasp that the arm reaches from there only with its
        // elbow turned over: on the joint path the tool would swing far off the approach.
        Row{"assembly_grasp_only_in_another_configuration", Job::assembly, kAssemblyPlanPath,
            {QStringLiteral("set selectedPlan.pregraspPose.matrix ") + turningOverPose(0.0),
             QStringLiteral("set selectedPlan.graspPose.matrix ") + turningOverPose(-0.05)},
            RefusedAt::execution,
            QStringLiteral("规划路径不安全: 移动到抓取位（graspPose）按关节插补运动时末端偏离直线 19.3 厘米，超过 2 厘米")},
        Row{"pickup_grasp_only_in_another_configuration", Job::pickup, kPickupPlanPath,
            {QStringLiteral("set selectedPlan.pregraspPose.matrix ") + kTurningOverBedPregrasp,
             QStringLiteral("set selectedPlan.graspPose.matrix ") + kTurningOverBedGrasp},
            RefusedAt::execution,
            QStringLiteral("规划路径不安全: 移动到抓取位（graspPose）按关节插补运动时末端偏离直线 13.7 厘米，超过 2 厘米")},
        // A rotation part of zeros would be sent as a half turn about z.
        Row{"assembly_pregrasp_rotation_of_zeros", Job::assembly, kAssemblyPlanPath,
            {QStringLiteral("set selectedPlan.pregraspPose.matrix ") + kRotationOfZeros}, RefusedAt::planning,
            QStringLiteral("缺少或非法字段: pregraspPose")},
        Row{"pickup_lift_rotation_of_zeros", Job::pickup, kPickupPlanPath,
            {QStringLiteral("set selectedPlan.initialLiftPose.matrix ") + kRotationOfZeros}, RefusedAt::planning,
            QStringLiteral("缺少或非法字段: initialLiftPose")},
        // Read as zeros, the estimate would choose the cluster nearest the arm's base.
        Row{"assembly_estimate_of_no_numbers", Job::assembly, kAssemblyEstimatePath,
            {QStringLiteral("set objectPose.translationXyz [null,\"n/a\",true]")}, RefusedAt::planning,
            QStringLiteral("缺少或非法字段: objectPose")},
        Row{"pickup_estimate_of_no_numbers", Job::pickup, kPickupEstimatePath,
            {QStringLiteral("set objectPose.translationXyz [null,\"n/a\",true]")}, RefusedAt::planning,
            QStringLiteral("缺少或非法字段: objectPose")},
        // The arm never uses a rejected alternative: the plan runs on its selected candidate.
        Row{"assembly_rejected_alternative_without_poses", Job::assembly, kAssemblyPlanPath,
            {QStringLiteral("set alternativePlans ") + kRejectedAlternativeWithoutPoses}, RefusedAt::nowhere,
            QString()},
        Row{"pickup_rejected_alternative_without_poses", Job::pickup, kPickupPlanPath,
            {QStringLiteral("set alternativePlans ") + kRejectedAlternativeWithoutPoses}, RefusedAt::nowhere,
            QString()}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Plans that a real planner writes and the arm runs: every pose of the plan written to three
// decimals (its rotations then a few thousandths off orthonormal), and a retreat that the arm
// reaches tilted some 30 degrees from straight down, which the solver's fixed postures missed,
// straight above the place it rises from (and the pre-place above that). Each is offered and runs
// to its notice, with the arm at the retreat; every rotation the jobs move by is the nearest
// proper rotation of what was written.
struct RunRow {
  const char* name;
  Job job;
  QString path;
  QStringList faults;
};

void PrintTo(const RunRow& row, std::ostream* os) { *os << row.name; }

class PlanRunTest : public PlanTest, public ::testing::WithParamInterface<RunRow> {};

// The joints with which the arm puts its tool at the retreat, and that pose written to four
// decimals; `raise` metres higher (the place below it: negative).
QString tiltedRetreat(double raise = 0.0) {
  arm_geometry::JointVector q;
  q << 0.6382, -1.6503, -1.0549, 1.0262, -1.3764, -0.6952;
  const Eigen::Matrix4d m = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), q).matrix();
  QStringList rows;
  for (int r = 0; r < 4; ++r) {
    QStringList entries;
    for (int c = 0; c < 4; ++c) {
      entries.append(QString::number(std::round(m(r, c) * 1e4) / 1e4 + (r == 2 && c == 3 ? raise : 0.0), 'f', 4));
    }
    rows.append(QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']'));
  }
  return QLatin1Char('[') + rows.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Straight down, turned 6 degrees about z, written to three decimals, at height `z`.
QString sixDegreesOfYaw(const char* z) {
  return QStringLiteral("[[0,-0.105,0.995,0.2525],[0,0.995,0.105,0.2418],[-1,0,0,") + QLatin1String(z) +
         QStringLiteral("],[0,0,0,1]]");
}

double offOrthonormal(const PoseMatrix& m) {
  Eigen::Matrix3d r;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) r(row, column) = m[row][column];
  }
  return (r.transpose() * r - Eigen::Matrix3d::Identity()).norm();
}

TEST_P(PlanRunTest, IsOfferedAndRunsToItsNotice) {
  const RunRow& row = GetParam();
  for (const QString& fault : row.faults) {
    ASSERT_EQ(service.execute(QStringLiteral("fault ") + row.path + QLatin1Char(' ') + fault), QStringLiteral("ok"));
  }
  const WorkstationArmTaskPtr task = beginArmAction(row.job);
  ASSERT_TRUE(task);
  core::WorkstationJobState* state = jobState(row.job);
  std::vector<PoseMatrix> poses;
  PoseMatrix retreat;
  if (row.job == Job::assembly) {
    runToEnd(Background<void>(planAssembly(assembly.get(), task, kStageProcess)));
    ASSERT_TRUE(assembly->planResult() && assembly->planResult()->selectedPlan);
    // Offered: the check that the page runs as the plan arrives lets it through.
    EXPECT_EQ(assembly->_planRefusalFor(*assembly->planResult(), *task), std::nullopt);
    const core::AssemblyPlanCandidate& c = *assembly->planResult()->selectedPlan;
    poses = {c.pregraspPose.matrix, c.graspPose.matrix, c.liftPose.matrix, c.preplacePose.matrix, c.placePose.matrix,
             c.retreatPose.matrix};
    retreat = c.retreatPose.matrix;
  } else {
    runToEnd(Background<void>(planPickup(pickup.get(), task)));
    ASSERT_TRUE(pickup->planResult() && pickup->planResult()->selectedPlan);
    EXPECT_EQ(pickup->_planRefusalFor(*pickup->planResult(), *task), std::nullopt);
    const core::PrintBedPickupPlanCandidate& c = *pickup->planResult()->selectedPlan;
    poses = {c.pregraspPose.matrix, c.graspPose.matrix, c.initialLiftPose.matrix, c.clearPrinterPose.matrix,
             c.outfeedPreplacePose.matrix, c.outfeedPlacePose.matrix, c.retreatPose.matrix};
    retreat = c.retreatPose.matrix;
  }
  for (const PoseMatrix& pose : poses) EXPECT_LT(offOrthonormal(pose), 1e-12);
  requests.clear();
  service.clearRequests();

  if (row.job == Job::assembly) {
    runToEnd(Background<void>(assembly->_executePlan()));
    EXPECT_TRUE(state->notice() && state->notice()->startsWith(QStringLiteral("装配执行完成 · 抓取模板 ")))
        << state->notice().value_or(QStringLiteral("<none>")).toStdString();
  } else {
    runToEnd(Background<void>(pickup->_executePlan()));
    EXPECT_EQ(state->notice(), QStringLiteral("打印板取件执行完成"));
  }
  EXPECT_EQ(state->error(), std::nullopt);
  EXPECT_FALSE(state->busy());
  EXPECT_GE(requestsOf("move_once").size(), poses.size() - 1) << "the review plans anew from the pre-grasp pose";
  expectArmAt(retreat);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlanRunTest,
    ::testing::Values(
        RunRow{"assembly_written_to_three_decimals", Job::assembly, kAssemblyPlanPath,
               {QStringLiteral("decimals 3 selectedPlan")}},
        RunRow{"pickup_written_to_three_decimals", Job::pickup, kPickupPlanPath,
               {QStringLiteral("decimals 3 selectedPlan")}},
        // Straight down, turned 6 degrees about z: cos and sin to three decimals are 0.995 and
        // 0.105, whose squares sum to 1.00105.
        RunRow{"assembly_retreat_six_degrees_of_yaw_to_three_decimals", Job::assembly, kAssemblyPlanPath,
               {QStringLiteral("set selectedPlan.preplacePose.matrix ") + sixDegreesOfYaw("0.2693"),
                QStringLiteral("set selectedPlan.placePose.matrix ") + sixDegreesOfYaw("0.1993"),
                QStringLiteral("set selectedPlan.retreatPose.matrix ") + sixDegreesOfYaw("0.2593")}},
        RunRow{"assembly_retreat_tilted_from_straight_down", Job::assembly, kAssemblyPlanPath,
               {QStringLiteral("set selectedPlan.preplacePose.matrix ") + tiltedRetreat(0.01),
                QStringLiteral("set selectedPlan.placePose.matrix ") + tiltedRetreat(-0.06),
                QStringLiteral("set selectedPlan.retreatPose.matrix ") + tiltedRetreat()}},
        RunRow{"pickup_retreat_tilted_from_straight_down", Job::pickup, kPickupPlanPath,
               {QStringLiteral("set selectedPlan.outfeedPreplacePose.matrix ") + tiltedRetreat(-0.02),
                QStringLiteral("set selectedPlan.outfeedPlacePose.matrix ") + tiltedRetreat(-0.08),
                QStringLiteral("set selectedPlan.retreatPose.matrix ") + tiltedRetreat()}}),
    [](const ::testing::TestParamInfo<RunRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace job_runs_test
