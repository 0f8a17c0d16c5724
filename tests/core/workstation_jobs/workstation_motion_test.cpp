// The arithmetic of the workstation jobs' arm steps: quaternions of rotation matrices (every
// branch, ties between diagonal entries, NaN), gripper openings from widths, arrival time-outs
// with their rounding, the "move_once" command by speed mode, malformed pose matrices, the
// end-effector pose as a matrix, and the check of a whole plan before its first command.

#include "core/services/arm_command/arm_command_result.h"
#include "core/services/workstation_jobs/workstation_motion.h"
#include "core/utils/arm_geometry.h"
#include "platform/text/text_form.h"
#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>

namespace {

using core::PoseMatrix;
using core::WorkstationArrivalProfile;
using platform::ordered_json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A pose matrix of the rotation `r` (3x3) and the translation t.
PoseMatrix pose(const std::vector<std::vector<double>>& r, double x = 0.0, double y = 0.0, double z = 0.0) {
  return {{r[0][0], r[0][1], r[0][2], x}, {r[1][0], r[1][1], r[1][2], y}, {r[2][0], r[2][1], r[2][2], z}, {0, 0, 0, 1}};
}
PoseMatrix diag(double a, double b, double c) { return pose({{a, 0, 0}, {0, b, 0}, {0, 0, c}}); }

core::WorkstationMotionSettings settings(const QString& speedMode, const QString& toolId = QStringLiteral("gripper_tcp")) {
  core::WorkstationMotionSettings s;
  s.speedMode = speedMode;
  s.toolId = toolId;
  return s;
}

core::DeviceConfig gripperConfig() {
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::gripper;
  config.gripperModel = core::GripperModel::standardParallel;
  return config;
}

// The failure's text form, or "ok".
QString failureOf(const std::function<void()>& run) {
  try {
    run();
    return QStringLiteral("ok");
  } catch (const core::ArmCommandException& error) {
    return QStringLiteral("ArmCommandException ") + error.reason();
  } catch (const std::exception& error) {
    return platform::errorText(error);
  }
}

TEST(WorkstationMotion, QuaternionOfEachBranchTiesAndNaN) {
  const double h = std::sqrt(0.5);
  struct Row {
    const char* name;
    PoseMatrix matrix;
    double w, x, y, z;
  };
  const Row rows[] = {
      {"identity", diag(1, 1, 1), 1, 0, 0, 0},
      {"x half turn", diag(1, -1, -1), 0, 1, 0, 0},
      {"y half turn", diag(-1, 1, -1), 0, 0, 1, 0},
      {"z half turn", diag(-1, -1, 1), 0, 0, 0, 1},
      {"z quarter turn", pose({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}), h, 0, 0, h},
      // tr = 0 is not above 0; m00 = m11 > m22 is no strict win for m00: the m11 branch.
      {"tie m00 = m11", diag(0.5, 0.5, -1), 0, 0, 1, 0},
      // m11 = m22 > m00: the last branch.
      {"tie m11 = m22", diag(-1, 0.5, 0.5), 0, 0, 0, 1},
      // Every diagonal entry equal with tr < 0: the last branch as well.
      {"all equal", diag(-0.5, -0.5, -0.5), 0, 0, 0, 1},
  };
  for (const Row& row : rows) {
    const core::QuaternionWXYZ got = core::_quaternionFromRotationMatrix(row.matrix);
    EXPECT_NEAR(got.w, row.w, 1e-12) << row.name;
    EXPECT_NEAR(got.x, row.x, 1e-12) << row.name;
    EXPECT_NEAR(got.y, row.y, 1e-12) << row.name;
    EXPECT_NEAR(got.z, row.z, 1e-12) << row.name;
  }

  // A NaN fails every test and takes the last branch; a NaN norm is not above 1e-9, so nothing
  // is divided, and the command built from it fails as a pose of non-finite numbers.
  const PoseMatrix withNaN = diag(kNaN, 1, 1);
  const core::QuaternionWXYZ nan = core::_quaternionFromRotationMatrix(withNaN);
  EXPECT_TRUE(std::isnan(nan.w) && std::isnan(nan.x) && std::isnan(nan.y) && std::isnan(nan.z));
  EXPECT_EQ(failureOf([&] { core::_buildMoveOncePoseCommandFromMatrix(withNaN, settings("normal")); }),
            QStringLiteral("qw 必须是有限数值"));
}

TEST(WorkstationMotion, GripperOpeningsFromWidths) {
  core::DeviceConfig none;
  core::DeviceConfig screwdriver;
  screwdriver.endEffectorType = core::EndEffectorType::screwdriver;
  struct Row {
    const char* name;
    core::DeviceConfig config;
    double width, pregrasp, close;
  };
  const Row rows[] = {
      {"30 mm", gripperConfig(), 30.0, 0.5, 0.325},
      {"76 mm: open clamped", gripperConfig(), 76.0, 1.0, 0.9},
      {"3 mm: closed, never below", gripperConfig(), 3.0, 13.0 / 80.0, 0.0},
      {"negative width", gripperConfig(), -20.0, 0.0, 0.0},
      {"no end effector: the fallbacks", none, 30.0, 1.0, 0.0},
      {"screwdriver: the fallbacks", screwdriver, 30.0, 1.0, 0.0},
  };
  for (const Row& row : rows) {
    EXPECT_DOUBLE_EQ(core::_pregraspOpenPercent(row.config, row.width), row.pregrasp) << row.name;
    EXPECT_DOUBLE_EQ(core::_graspClosePercent(row.config, row.width), row.close) << row.name;
  }
}

TEST(WorkstationMotion, ArrivalTimeoutsRoundHalvesAwayFromZero) {
  struct Row {
    WorkstationArrivalProfile profile;
    double distance;
    long long ms;
  };
  const Row rows[] = {
      {WorkstationArrivalProfile::critical, 0.0, 10000},
      {WorkstationArrivalProfile::transit, 0.0, 7000},
      {WorkstationArrivalProfile::critical, 0.1, 10000},
      {WorkstationArrivalProfile::transit, 0.1, 7000},
      {WorkstationArrivalProfile::critical, 0.5, 16000},
      {WorkstationArrivalProfile::transit, 0.5, 11000},
      // 9/32 m × 18000 = 5062.5 exactly: away from zero 5063 (to even would give 5062).
      {WorkstationArrivalProfile::critical, 9.0 / 32.0, 12063},
      // 11/64 m × 12000 = 2062.5 exactly.
      {WorkstationArrivalProfile::transit, 11.0 / 64.0, 7063},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core::_arrivalTimeoutForProfile(row.profile, row.distance).count(), row.ms)
        << (row.profile == WorkstationArrivalProfile::critical ? "critical " : "transit ") << row.distance;
  }
  for (const double bad : {kNaN, kInf, -0.1, 1e300}) {
    EXPECT_EQ(failureOf([&] { core::_arrivalTimeoutForProfile(WorkstationArrivalProfile::critical, bad); }),
              QStringLiteral("运动距离必须是有限的非负数值"))
        << bad;
  }
  EXPECT_NEAR(core::_translationDistance(pose({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.1, 0.2, 0.3),
                                              pose({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, 0.4, 0.6, 0.3)),
              0.5, 1e-12);
}

TEST(WorkstationMotion, MoveOnceCommandBySpeedMode) {
  const PoseMatrix target = pose({{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, 0.25, -0.1, 0.3);
  const auto normal = core::_buildMoveOncePoseCommandFromMatrix(target, settings("normal"));
  EXPECT_EQ(normal.command, ordered_json::parse(R"({"type": "move_once",
      "target": {"type": "POSE", "frame": "base", "tool_id": "gripper_tcp", "position_m": [0.25, -0.1, 0.3],
                 "orientation_xyzw": [0.0, 1.0, 0.0, 0.0]},
      "requirements": {"path": "JOINT", "mode": 1, "speed_scale": 0.5}})"))
      << normal.command.dump();
  EXPECT_EQ(normal.poseCommand.y, -0.1);
  EXPECT_EQ(normal.poseCommand.qy, 1.0);

  struct Row {
    QString mode;
    QString toolId;
    QString outcome;  // the speed scale sent, or the failure
  };
  const Row rows[] = {
      {"safe", "gripper_tcp", "0.15"},
      {"sport", "gripper_tcp", "1.0"},
      {"turbo", "gripper_tcp", "不支持的速度模式: turbo"},
      {"", "gripper_tcp", "不支持的速度模式: "},
      // The speed mode is checked before the tool.
      {"turbo", "", "不支持的速度模式: turbo"},
      {"safe", "", "ArmCommandException cartesian_tool_id_unadvertised"},
  };
  for (const Row& row : rows) {
    QString outcome;
    const QString failure = failureOf([&] {
      const auto built = core::_buildMoveOncePoseCommandFromMatrix(target, settings(row.mode, row.toolId));
      outcome = platform::textForm(built.command["requirements"]["speed_scale"]);
      EXPECT_EQ(built.command["requirements"]["mode"], 1);
      EXPECT_EQ(built.command["requirements"]["path"], "JOINT");
    });
    EXPECT_EQ(failure == QStringLiteral("ok") ? outcome : failure, row.outcome) << row.mode.toStdString();
  }
}

TEST(WorkstationMotion, MalformedPoseMatricesFailReadably) {
  struct Row {
    const char* name;
    PoseMatrix matrix;
    QString failure;
  };
  const Row rows[] = {
      {"empty (a pose member that was absent)", {}, "RangeError (index): Index out of range: no indices are valid: 0"},
      {"two rows", {{1, 0, 0, 0}, {0, 1, 0, 0}},
       "RangeError (index): Index out of range: index should be less than 2: 2"},
      {"a row of three", {{1, 0, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}},
       "RangeError (index): Index out of range: index should be less than 3: 3"},
      {"a translation not finite", pose({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.1, kInf, 0.2), "y 必须是有限数值"},
      {"three rows are enough", {{1, 0, 0, 0.1}, {0, 1, 0, 0.2}, {0, 0, 1, 0.3}}, "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf([&] { core::_buildMoveOncePoseCommandFromMatrix(row.matrix, settings("normal")); }),
              row.failure)
        << row.name;
  }
  EXPECT_EQ(failureOf([] { core::_translationDistance(diag(1, 1, 1), {{1, 0, 0, 0}}); }),
            QStringLiteral("RangeError (index): Index out of range: index should be less than 1: 1"));
}

TEST(WorkstationMotion, PoseToMatrixNormalisesAndRoundTrips) {
  EXPECT_FALSE(core::_poseToMatrix(std::nullopt));
  EXPECT_EQ(*core::_poseToMatrix(core::Pose{0.1, 0.2, 0.3, 1, 0, 0, 0}), pose({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.1, 0.2, 0.3));
  // An unnormalised quaternion is normalised first; a zero one is used as it is.
  EXPECT_EQ(*core::_poseToMatrix(core::Pose{0, 0, 0, 0, 0, 0, 2}), diag(-1, -1, 1));
  EXPECT_EQ(*core::_poseToMatrix(core::Pose{0, 0, 0, 0, 0, 0, 0}), diag(1, 1, 1));

  const core::Pose poses[] = {core::Pose::fromComponents(0.3, -0.1, 0.25, 0.2, 0.9, -0.3, 0.1),
                              core::Pose::fromComponents(0, 0, 0, 0.1, -0.2, 0.95, 0.05),
                              core::Pose::fromComponents(0, 0, 0, -0.3, 0.1, 0.2, -0.9)};
  for (const core::Pose& p : poses) {
    const core::QuaternionWXYZ q = core::_quaternionFromRotationMatrix(*core::_poseToMatrix(p));
    // q and -q are the same rotation.
    const double sign = (q.w * p.qw + q.x * p.qx + q.y * p.qy + q.z * p.qz) < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(sign * q.w, p.qw, 1e-12);
    EXPECT_NEAR(sign * q.x, p.qx, 1e-12);
    EXPECT_NEAR(sign * q.y, p.qy, 1e-12);
    EXPECT_NEAR(sign * q.z, p.qz, 1e-12);
  }
}

// The tool pose of the arm model at joint angles `q` (so that the model reaches it).
PoseMatrix reachedAt(std::initializer_list<double> q) {
  arm_geometry::JointVector joints;
  int i = 0;
  for (const double angle : q) joints[i++] = angle;
  const Eigen::Matrix4d m = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), joints).matrix();
  PoseMatrix out(4, std::vector<double>(4));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r][c] = m(r, c);
  }
  return out;
}

TEST(WorkstationMotion, APlanIsCheckedWholeBeforeItsFirstCommand) {
  using Profile = WorkstationArrivalProfile;
  const PoseMatrix above = reachedAt({0.2, -0.4, 0.8, 0.0, -0.4, 0.0});
  const PoseMatrix at = reachedAt({0.2, -0.5, 1.0, 0.0, -0.5, 0.0});
  const PoseMatrix away = reachedAt({-0.6, -0.3, 0.9, 0.3, -0.6, 0.2});
  const PoseMatrix retreat = reachedAt({0.6382, -1.6503, -1.0549, 1.0262, -1.3764, -0.6952});
  const auto widthRefusal = [](const char* width) {
    return QStringLiteral("夹爪宽度超出夹爪能力: gripperWidthMm 为 ") + QLatin1String(width) +
           QStringLiteral(" 毫米，须大于 0 且不超过夹爪最大张开 80 毫米");
  };
  const auto withTranslation = [](PoseMatrix m, double x, double y, double z) {
    m[0][3] = x;
    m[1][3] = y;
    m[2][3] = z;
    return m;
  };
  const auto withRotation = [](PoseMatrix m, const PoseMatrix& r) {
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) m[row][column] = r[row][column];
    }
    return m;
  };
  // The last move differs per row; the speed mode and tool by the row too.
  struct Row {
    const char* name;
    PoseMatrix last;
    double width;
    QString speedMode;
    QString toolId;
    QString failure;
  };
  const Row rows[] = {
      {"a plan the arm can run", away, 30.0, "normal", "gripper_tcp", "ok"},
      {"a finite translation a distance overflows on", withTranslation(away, 1e308, 0.0, 0.2), 30.0, "normal",
       "gripper_tcp", "缺少或非法字段: retreatPose"},
      {"beyond the arm's reach", withTranslation(away, 0.9, 0.0, 0.2), 30.0, "normal", "gripper_tcp",
       "缺少或非法字段: retreatPose"},
      {"within the reach radius but no joint angles put the tool there", withTranslation(away, 0.0, 0.0, -0.3), 30.0,
       "normal", "gripper_tcp", "缺少或非法字段: retreatPose"},
      {"an all-zero rotation (a half turn once converted)", withRotation(away, diag(0, 0, 0)), 30.0, "normal",
       "gripper_tcp", "缺少或非法字段: retreatPose"},
      {"a mirrored rotation", withRotation(away, diag(1, 1, -1)), 30.0, "normal", "gripper_tcp",
       "缺少或非法字段: retreatPose"},
      {"an absent pose", {}, 30.0, "normal", "gripper_tcp", "缺少或非法字段: retreatPose"},
      {"a translation not finite", withTranslation(away, kNaN, 0.0, 0.2), 30.0, "normal", "gripper_tcp",
       "缺少或非法字段: retreatPose"},
      // The arm puts its tool there with joints the solver's fixed postures never led to.
      {"a retreat tilted from straight down", retreat, 30.0, "normal", "gripper_tcp", "ok"},
      // A width the gripper cannot open to, or none: the part would never be gripped.
      {"the gripper's full opening", away, 80.0, "normal", "gripper_tcp", "ok"},
      {"a width beyond the gripper's opening", away, 100.0, "normal", "gripper_tcp", widthRefusal("100")},
      {"a width just beyond it", away, 80.5, "normal", "gripper_tcp", widthRefusal("80.5")},
      {"no width", away, 0.0, "normal", "gripper_tcp", widthRefusal("0")},
      {"a negative width", away, -1.0, "normal", "gripper_tcp", widthRefusal("-1")},
      {"a width not finite", away, kInf, "normal", "gripper_tcp", widthRefusal("inf")},
      // What every command needs keeps its own failure, ahead of the plan's.
      {"an unknown speed mode", withTranslation(away, 0.9, 0.0, 0.2), 30.0, "turbo", "gripper_tcp",
       "不支持的速度模式: turbo"},
      {"no tool advertised", withTranslation(away, 0.9, 0.0, 0.2), 30.0, "normal", "",
       "ArmCommandException cartesian_tool_id_unadvertised"},
  };
  for (const Row& row : rows) {
    core::WorkstationMotionSettings s = settings(row.speedMode, row.toolId);
    s.speedParamsEntry = row.speedMode == QLatin1String("turbo") ? std::nullopt
                                                                 : std::optional<core::SpeedParams>(core::SpeedParams{30.0, 50.0, 10.0});
    const std::vector<core::WorkstationPlannedMove> moves{{"pregraspPose", above, Profile::critical},
                                                          {"graspPose", at, Profile::critical},
                                                          {"retreatPose", row.last, Profile::transit}};
    EXPECT_EQ(failureOf([&] { core::_checkPlannedMoves(moves, {row.width}, s, reachedAt({0, 0, 0, 0, 0, 0}), core::JointPositions{}); }),
              row.failure)
        << row.name;
  }

  // The first pose that fails names the refusal; without a known start the first move has no
  // distance, as the move itself takes none.
  core::WorkstationMotionSettings normal = settings("normal");
  normal.speedParamsEntry = core::SpeedParams{30.0, 50.0, 10.0};
  EXPECT_EQ(failureOf([&] {
              core::_checkPlannedMoves({{"pregraspPose", above, Profile::critical},
                                        {"graspPose", withRotation(at, diag(0, 0, 0)), Profile::critical},
                                        {"retreatPose", {}, Profile::transit}},
                                       {30.0}, normal, std::nullopt);
            }),
            QStringLiteral("缺少或非法字段: graspPose"));
  EXPECT_EQ(failureOf([&] { core::_checkPlannedMoves({{"pregraspPose", above, Profile::critical}}, {}, normal, std::nullopt); }),
            QStringLiteral("ok"));
  // A start the arm reports far away from the first pose (a time-out that no duration holds).
  EXPECT_EQ(failureOf([&] {
              core::_checkPlannedMoves({{"pregraspPose", above, Profile::critical}}, {}, normal,
                                       withTranslation(above, -1e308, 0.0, 0.0));
            }),
            QStringLiteral("缺少或非法字段: pregraspPose"));
}

// A short move is followed the way the arm makes it: the joints found for the pose before turn in
// proportion into those found for the pose after, from the arm's own joints on. A move that the
// arm makes only by turning its elbow over sweeps far off its line; a wrist that pitches through
// the move swings the tool below both ends while it keeps near the line. A transit may take any
// way.
TEST(WorkstationMotion, AShortMoveMustKeepToItsLineOnTheJointPath) {
  using Profile = WorkstationArrivalProfile;
  core::WorkstationMotionSettings normal = settings("normal");
  normal.speedParamsEntry = core::SpeedParams{30.0, 50.0, 10.0};
  const std::initializer_list<double> usual = {0.0, -0.4, 0.8, 0.0, -0.4, 0.0};
  // Near joint 6's limit from the usual posture; 5 cm lower only with the elbow turned over.
  const std::vector<std::vector<double>> nearTheLimit = {{-0.153015707, -0.969511529, 0.191399030},
                                                         {0.621701389, 0.056109583, 0.781242023},
                                                         {-0.768162468, 0.238535344, 0.594161016}};
  const PoseMatrix turningOver = pose(nearTheLimit, 0.264803102, 0.149647684, 0.251262683);
  const PoseMatrix turnedOver = pose(nearTheLimit, 0.264803102, 0.149647684, 0.201262683);
  // Joint 5 alone, a quarter radian either side of the posture that holds the tool tip straight
  // below its axis: the tip (0.1016 m from the axis) swings 0.1016 × (1 − cos 0.25) = 3.2 mm
  // below both ends, and as far off the line between them, which is level.
  const double tipAngle = std::atan2(0.02827643, 0.06 + 0.03756246);
  const double pitch = -M_PI / 2 - tipAngle - (-0.4 - 0.8);
  const std::initializer_list<double> pitchedBack = {0.0, -0.4, 0.8, 0.0, pitch - 0.25, 0.0};
  const PoseMatrix before = reachedAt(pitchedBack);
  const PoseMatrix after = reachedAt({0.0, -0.4, 0.8, 0.0, pitch + 0.25, 0.0});
  ASSERT_NEAR(before[2][3], after[2][3], 1e-12);
  const auto lowered = [](PoseMatrix m, double metres) {
    m[2][3] -= metres;
    return m;
  };
  const QString grasp = QStringLiteral("规划路径不安全: 移动到抓取位（graspPose）按关节插补运动时末端");
  struct Row {
    const char* name;
    std::initializer_list<double> startJoints;
    PoseMatrix first;
    PoseMatrix second;
    bool straight;
    QString failure;
  };
  const Row rows[] = {
      {"the elbow turned over", usual, turningOver, turnedOver, true,
       grasp + QStringLiteral("偏离直线 19.3 厘米，超过 2 厘米")},
      {"the elbow turned over on a transit", usual, turningOver, turnedOver, false, QStringLiteral("ok")},
      {"5 cm straight down from the usual posture", usual, reachedAt(usual), lowered(reachedAt(usual), 0.05), true,
       QStringLiteral("ok")},
      {"the wrist pitching through", pitchedBack, before, after, true,
       grasp + QStringLiteral("低于两端中较低的一端 0.3 厘米")},
      {"the wrist pitching through on a transit", pitchedBack, before, after, false, QStringLiteral("ok")},
  };
  for (const Row& row : rows) {
    core::JointPositions joints{};
    std::size_t i = 0;
    for (const double angle : row.startJoints) joints[i++] = angle;
    const std::vector<core::WorkstationPlannedMove> moves{
        {"pregraspPose", row.first, Profile::critical, core::kMovePregraspLabel},
        {"graspPose", row.second, Profile::critical, core::kMoveGraspLabel, row.straight}};
    EXPECT_EQ(failureOf([&] { core::_checkPlannedMoves(moves, {30.0}, normal, reachedAt(row.startJoints), joints); }),
              row.failure)
        << row.name;
  }
}

}  // namespace
