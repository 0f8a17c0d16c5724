/*
 * Turns planned 4x4 poses and gripper widths into arm commands, time-outs and completion targets,
 * and tests a whole plan before a job sends it. The two candidate checks at the end list a job's
 * moves in order and hand them to _checkPlannedMoves. That check builds each move's command
 * through the matrix-to-quaternion code, solves the arm model for its joints, and follows the
 * joint path of the short moves. Pose, solver seed and joints carry over from one move to the
 * next, so the order of the list matters. Failures leave as exceptions; no state outlives a call
 * except constant tables.
 */
#include "core/services/workstation_jobs/workstation_motion.h"

#include "core/services/arm_command/arm_command_result.h"
#include "core/services/workstation/workstation_http.h"
#include "core/utils/arm_geometry.h"
#include "core/utils/arm_model_assets.h"
#include "platform/text/errors.h"
#include "platform/text/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace core {

using platform::ordered_json;

namespace {

constexpr std::size_t kPoseRows = 3;
constexpr std::size_t kPoseColumns = 4;

struct ArrivalRule {
  double positionTolerance;
  double orientationTolerance;
  double millisecondsPerMetre;
  double baseMilliseconds;
  double minimumMilliseconds;
};

// The table entries are function-local statics, so the returned reference stays valid after the
// call. A profile other than critical gets the transit rule.
const ArrivalRule& arrivalRule(WorkstationArrivalProfile profile) {
  static const ArrivalRule critical{0.02, 0.45, 18000.0, 7000.0, 10000.0};
  static const ArrivalRule transit{0.04, 0.9, 12000.0, 5000.0, 7000.0};
  return profile == WorkstationArrivalProfile::critical ? critical : transit;
}

std::string rangeText(std::size_t index, std::size_t length) {
  std::string text = "RangeError (index): Index out of range: ";
  text += length == 0 ? std::string("no indices are valid: ")
                      : "index should be less than " + std::to_string(length) + ": ";
  return text + std::to_string(index);
}

}  // namespace

PoseMatrixRangeError::PoseMatrixRangeError(std::size_t index, std::size_t length)
    : std::out_of_range(rangeText(index, length)) {}

// The comparison is exact and case-sensitive, so "Safe" gives none; callers must test the result
// before dereferencing it.
std::optional<double> _speedRatioForMode(const QString& speedMode) {
  if (speedMode == QLatin1String("safe")) return 0.15;
  if (speedMode == QLatin1String("normal")) return 0.5;
  if (speedMode == QLatin1String("sport")) return 1.0;
  return std::nullopt;
}

// The fallback is the caller's choice because the harmless opening differs: 1.0 before a grasp,
// 0.0 for closing. For a 30 mm part the approach opens to 40 / 80 = 0.5 and the grasp closes to 26
// / 80 = 0.325. Widths past 80 mm saturate at 1, which is why plans have their widths checked
// separately.
double _gripperOpenPercentForWidthMm(const DeviceConfig& config, double widthMm, double fallback) {
  if (!gripperVisualSpecForDeviceConfig(config)) return fallback;
  return std::clamp(widthMm / kGripperFullyOpenWidthMm, 0.0, 1.0);
}

double _pregraspOpenPercent(const DeviceConfig& config, double widthMm) {
  return _gripperOpenPercentForWidthMm(config, widthMm + kPregraspExtraWidthMm, 1.0);
}

double _graspClosePercent(const DeviceConfig& config, double widthMm) {
  return _gripperOpenPercentForWidthMm(config, std::max(widthMm - kGraspSqueezeWidthMm, 0.0), 0.0);
}

void _checkPoseMatrix(const PoseMatrix& matrix) {
  // The size is passed as both index and length because the first missing index equals the size:
  // two rows give "index should be less than 2: 2", and an empty matrix gives "no indices are
  // valid: 0".
  if (matrix.size() < kPoseRows) throw PoseMatrixRangeError(matrix.size(), matrix.size());
  for (std::size_t row = 0; row < kPoseRows; ++row) {
    const std::size_t length = matrix[row].size();
    if (length < kPoseColumns) throw PoseMatrixRangeError(length, length);
  }
}

QuaternionWXYZ _quaternionFromRotationMatrix(const PoseMatrix& matrix) {
  _checkPoseMatrix(matrix);
  // Indexes without a range check, so _checkPoseMatrix has to run first.
  auto m = [&](int row, int column) { return matrix[row][column]; };
  const double tr = m(0, 0) + m(1, 1) + m(2, 2);
  QuaternionWXYZ q;
  // Each branch divides by s, four times the quaternion component it takes as largest, which keeps
  // the divisor well away from zero for a true rotation. The identity has trace 3, so s = 4 and w
  // = 1. A half turn about x, with diagonal 1, -1, -1, has trace -1 and goes to the next branch,
  // where s = 4, x = 1 and w = 0.
  if (tr > 0) {
    const double s = 2.0 * std::sqrt(tr + 1.0);
    q = {s / 4.0, (m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s};
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    q = {(m(2, 1) - m(1, 2)) / s, s / 4.0, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s};
  } else if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    q = {(m(0, 2) - m(2, 0)) / s, (m(0, 1) + m(1, 0)) / s, s / 4.0, (m(1, 2) + m(2, 1)) / s};
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
    q = {(m(1, 0) - m(0, 1)) / s, (m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, s / 4.0};
  }
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // A NaN norm fails this comparison too, so NaN components pass through unchanged and are left
  // for the pose check in the command builder to refuse.
  if (n > 1e-9) q = {q.w / n, q.x / n, q.y / n, q.z / n};
  return q;
}

double _translationDistance(const PoseMatrix& a, const PoseMatrix& b) {
  _checkPoseMatrix(a);
  _checkPoseMatrix(b);
  const double dx = a[0][3] - b[0][3];
  const double dy = a[1][3] - b[1][3];
  const double dz = a[2][3] - b[2][3];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::chrono::milliseconds _arrivalTimeoutForProfile(WorkstationArrivalProfile profile, double distanceMetres) {
  const ArrivalRule& rule = arrivalRule(profile);
  // The distance part is rounded to whole milliseconds before the base is added: 0.5 m on the
  // critical profile gives 9000 + 7000 = 16000 ms.
  const double scaled = std::round(distanceMetres * rule.millisecondsPerMetre) + rule.baseMilliseconds;
  // 2^62 ms is far beyond any arm move and still exact as a double and as an integer.
  constexpr double kLargest = 4611686018427387904.0;
  // This must come before the cast below, since converting a NaN or an out-of-range double to an
  // integer is undefined behaviour.
  if (!std::isfinite(scaled) || distanceMetres < 0.0 || scaled >= kLargest) {
    throw platform::FormatException(QStringLiteral("运动距离必须是有限的非负数值"));
  }
  // The minimum decides for short moves: 0.1 m gives 1800 + 7000 = 8800 ms on the critical
  // profile, raised to 10000, and 1200 + 5000 = 6200 ms on transit, raised to 7000. With these
  // numbers both profiles outgrow their minimum at one sixth of a metre.
  return std::chrono::milliseconds(static_cast<long long>(std::max(scaled, rule.minimumMilliseconds)));
}

ArmStateCompletionTarget _arrivalCompletionTarget(WorkstationArrivalProfile profile, const BlockPoseCommand& pose) {
  const ArrivalRule& rule = arrivalRule(profile);
  ArmStateCompletionTarget target;
  // The order is the quaternion with w first, then the position; the "move_once" command carries
  // its orientation as x, y, z, w, so the two layouts are not interchangeable.
  target.pose = std::array<double, 7>{pose.qw, pose.qx, pose.qy, pose.qz, pose.x, pose.y, pose.z};
  target.jointTolerance = 0.03;
  target.jointVelocityTolerance = 0.08;
  target.positionTolerance = rule.positionTolerance;
  target.orientationTolerance = rule.orientationTolerance;
  target.gripperTolerance = 0.02;
  target.velocityTolerance = 0.05;
  return target;
}

ArmStateCompletionTarget _gripperCompletionTarget(double position) {
  ArmStateCompletionTarget target;
  // Only the gripper position is set as a goal here; no pose is assigned, unlike in the arrival
  // target.
  target.gripperPosition = position;
  target.jointTolerance = 0.03;
  target.jointVelocityTolerance = 0.08;
  target.positionTolerance = 0.01;
  target.orientationTolerance = 0.05;
  target.gripperTolerance = 0.04;
  target.velocityTolerance = 0.05;
  return target;
}

WorkstationMoveCommand _buildMoveOncePoseCommandFromMatrix(const PoseMatrix& matrix,
                                                           const WorkstationMotionSettings& settings) {
  // Runs first because it also checks the matrix size, which makes the direct reads of column 3
  // below valid. A malformed matrix is therefore reported ahead of a bad speed mode or an empty
  // tool id.
  const QuaternionWXYZ q = _quaternionFromRotationMatrix(matrix);
  const std::optional<double> ratio = _speedRatioForMode(settings.speedMode);
  if (!ratio) throw platform::FormatException(QStringLiteral("不支持的速度模式: ") + settings.speedMode);
  if (settings.toolId.isEmpty()) throw ArmCommandException(QStringLiteral("cartesian_tool_id_unadvertised"));
  const ordered_json params{{"x", matrix[0][3]}, {"y", matrix[1][3]}, {"z", matrix[2][3]}, {"qw", q.w},
                            {"qx", q.x},         {"qy", q.y},         {"qz", q.z},         {"planMode", "joint"}};
  WorkstationMoveCommand out;
  out.poseCommand = BlockPoseCommand::fromDocumentParams(params);
  out.command = out.poseCommand.toMoveOnceCommand(settings.toolId, *ratio);
  return out;
}

std::optional<PoseMatrix> _poseToMatrix(const std::optional<Pose>& pose) {
  if (!pose) return std::nullopt;
  double w = pose->qw;
  double x = pose->qx;
  double y = pose->qy;
  double z = pose->qz;
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  // A quaternion of practically zero length is left undivided; its products then vanish and the
  // rotation part comes out as the identity. For a quarter turn about z, w and z are both about
  // 0.7071, and the first row becomes 0, -1, 0 followed by the x position.
  if (n > 1e-9) {
    w /= n;
    x /= n;
    y /= n;
    z /= n;
  }
  return PoseMatrix{
      {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), pose->x},
      {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), pose->y},
      {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), pose->z},
      {0.0, 0.0, 0.0, 1.0},
  };
}

namespace {

// The joints with which the arm model puts its tool at the pose of `move`, the solver seeded with
// `seed` (then with its closed form and its fixed postures), or none when it cannot.
std::optional<arm_geometry::JointVector> armReaches(const BlockPoseCommand& move, const arm_geometry::JointVector& seed) {
  const arm_geometry::ArmGeometry& geometry = arm_geometry::defaultArmGeometry();
  const Eigen::Vector3d position(move.x, move.y, move.z);
  // Written as a negated "within reach" so that a NaN position is refused as well. It also spares
  // the solver a target that lies outside the arm's reach sphere.
  if (!(position.norm() <= arm_geometry::reachRadius(geometry))) return std::nullopt;
  // Eigen's four-number constructor takes w first, although it stores the coefficients as x, y, z,
  // w.
  const Eigen::Quaterniond orientation(move.qw, move.qx, move.qy, move.qz);
  const arm_geometry::IkResult result =
      arm_geometry::inverseKinematics(geometry, arm_geometry::poseFrom(position, orientation), seed);
  // Convergence alone is not enough: the solver's joints must also lie within the limits, or the
  // pose counts as unreachable.
  if (!result.converged || !arm_geometry::withinLimits(geometry, result.q)) return std::nullopt;
  return result.q;
}

Eigen::Matrix3d rotationOf(const PoseMatrix& matrix) {
  Eigen::Matrix3d rotation;
  // Reads nine entries unchecked; _checkPlannedMoves calls this after the command builder has
  // verified the matrix.
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) rotation(row, column) = matrix[row][column];
  }
  return rotation;
}

QString millimetreText(double value) { return QString::number(value, 'g', 10); }

// Metres as centimetres to one decimal, whole ones without it (0.02 -> "2", 0.1934 -> "19.3").
QString centimetreText(double metres) {
  QString text = platform::toFixed(metres * 100.0, 1);
  if (text.endsWith(QLatin1String(".0"))) text.chop(2);
  return text;
}

Eigen::Vector3d translationOf(const PoseMatrix& matrix) { return {matrix[0][3], matrix[1][3], matrix[2][3]}; }

}  // namespace

void _checkGripperWidth(double widthMm) {
  if (std::isfinite(widthMm) && widthMm > 0.0 && widthMm <= kGripperFullyOpenWidthMm) return;
  throw platform::FormatException(QStringLiteral("夹爪宽度超出夹爪能力: gripperWidthMm 为 ") + millimetreText(widthMm) +
                                  QStringLiteral(" 毫米，须大于 0 且不超过夹爪最大张开 ") +
                                  millimetreText(kGripperFullyOpenWidthMm) + QStringLiteral(" 毫米"));
}

void _checkPlannedMoves(const std::vector<WorkstationPlannedMove>& moves, const std::vector<double>& gripperWidthsMm,
                        const WorkstationMotionSettings& settings, const std::optional<PoseMatrix>& start,
                        const std::optional<JointPositions>& startJoints) {
  // 1. What every command of the job needs, with its own failure.
  (void)settings.speedParams();
  // The command builder repeats this test and the tool id test, but the loop below catches its
  // exceptions and blames the move's pose. Testing here first keeps a settings problem from being
  // reported as a missing pose field.
  if (!_speedRatioForMode(settings.speedMode)) {
    throw platform::FormatException(QStringLiteral("不支持的速度模式: ") + settings.speedMode);
  }
  if (settings.toolId.isEmpty()) throw ArmCommandException(QStringLiteral("cartesian_tool_id_unadvertised"));
  // 2. The gripper widths: what the gripper can open to, never clamped into it.
  for (const double width : gripperWidthsMm) _checkGripperWidth(width);
  // 3. The moves, each from where the one before leaves the arm: the solver starts from the arm's
  //    joints, then from the joints that reached the pose before, as the controller will.
  std::optional<PoseMatrix> from = start;
  arm_geometry::JointVector seed = arm_geometry::JointVector::Zero();
  if (startJoints) {
    for (int i = 0; i < arm_geometry::kJointCount; ++i) seed[i] = (*startJoints)[std::size_t(i)];
  }
  // The joints that hold the arm at `from`: the arm's own, else what the solver makes of its pose.
  std::optional<arm_geometry::JointVector> fromJoints;
  // Measured joints serve both as solver seed and as the beginning of the first joint path.
  // Without them the seed stays at zero, and the start joints are solved from the start pose, if
  // there is one.
  if (startJoints) {
    fromJoints = seed;
  } else if (start) {
    try {
      fromJoints = armReaches(_buildMoveOncePoseCommandFromMatrix(*start, settings).poseCommand, seed);
    } catch (const std::exception&) {
      // A start the arm reports in no usable form: no path is followed from it.
    }
  }
  for (const WorkstationPlannedMove& move : moves) {
    const QString key = QString::fromLatin1(move.key);
    // Stays empty on each way a move can fail: an exception, an improper rotation, or no joints
    // found. All of them end in the same refusal under the move's key.
    std::optional<arm_geometry::JointVector> reached;
    try {
      const WorkstationMoveCommand command = _buildMoveOncePoseCommandFromMatrix(move.pose, settings);
      const double distance = from ? _translationDistance(*from, move.pose) : 0.0;
      (void)_arrivalTimeoutForProfile(move.profile, distance);
      // The quaternion formulas yield a unit quaternion even for many skewed or mirrored matrices,
      // so the solver would aim at a different orientation than the plan gave. The matrix itself
      // is therefore tested before solving.
      if (arm_geometry::isProperRotation(rotationOf(move.pose))) reached = armReaches(command.poseCommand, seed);
    } catch (const std::exception&) {
      // The rows, the numbers, the quaternion or the time-out: the pose is what is wrong.
    }
    // The call has to leave by throwing, because reached is dereferenced from here on.
    if (!reached) throwMissingField(key);
    // 4. A short move the way the arm makes it: the joints turn together from those of the pose
    //    before to those just found.
    if (move.straight && from && fromJoints) {
      const arm_geometry::JointPathSweep sweep = arm_geometry::sweepAlongJointPath(
          arm_geometry::defaultArmGeometry(), *fromJoints, *reached, translationOf(*from), translationOf(move.pose));
      const QString lead = QStringLiteral("规划路径不安全: ") + move.label + QStringLiteral("（") + key +
                           QStringLiteral("）按关节插补运动时末端");
      if (sweep.farthestFromSegment > kStraightMoveDeviationMetres) {
        throw platform::FormatException(lead + QStringLiteral("偏离直线 ") + centimetreText(sweep.farthestFromSegment) +
                                        QStringLiteral(" 厘米，超过 ") + centimetreText(kStraightMoveDeviationMetres) +
                                        QStringLiteral(" 厘米"));
      }
      // Catches what the deviation test lets through: a dip of 5 mm under the lower end is well
      // inside the 2 cm corridor, yet exceeds 2 mm and is refused with "0.5" in the text.
      if (sweep.deepestBelowLowerEnd > kStraightMoveBelowMetres) {
        throw platform::FormatException(lead + QStringLiteral("低于两端中较低的一端 ") +
                                        centimetreText(sweep.deepestBelowLowerEnd) + QStringLiteral(" 厘米"));
      }
    }
    // Carries the accepted move forward as the beginning of the next. Updating the seed together
    // with the pose keeps the solver near the configuration the arm will be in, so a flipped elbow
    // or wrist shows up in the sweep.
    from = move.pose;
    seed = *reached;
    fromJoints = *reached;
  }
}

void checkAssemblyCandidate(const AssemblyPlanCandidate& candidate, bool fromGrasp,
                            const WorkstationMotionSettings& settings, const std::optional<PoseMatrix>& start,
                            const std::optional<JointPositions>& startJoints) {
  using Profile = WorkstationArrivalProfile;
  // Comes first, so a pose already marked unusable is refused by name before its matrix is read.
  if (candidate.unusablePose) throwMissingField(*candidate.unusablePose);
  std::vector<WorkstationPlannedMove> moves;
  // When this move is left out, the grasp becomes the first move and is still straight, so start
  // and startJoints must describe the arm at the pre-grasp pose.
  if (!fromGrasp) {
    moves.push_back({"pregraspPose", candidate.pregraspPose.matrix, Profile::critical, kMovePregraspLabel});
  }
  moves.push_back({"graspPose", candidate.graspPose.matrix, Profile::critical, kMoveGraspLabel, true});
  moves.push_back({"liftPose", candidate.liftPose.matrix, Profile::transit, kMoveLiftLabel, true});
  moves.push_back({"preplacePose", candidate.preplacePose.matrix, Profile::transit, kMovePreplaceLabel});
  moves.push_back({"placePose", candidate.placePose.matrix, Profile::critical, kMovePlaceLabel, true});
  // With an insertion, the retreat is measured and swept from the insertion pose; without one,
  // from the place pose.
  if (candidate.insertionPose) {
    moves.push_back({"insertionPose", candidate.insertionPose->matrix, Profile::critical, kMoveInsertionLabel, true});
  }
  moves.push_back({"retreatPose", candidate.retreatPose.matrix, Profile::transit, kMoveRetreatLabel, true});
  _checkPlannedMoves(moves, {candidate.gripperWidthMm}, settings, start, startJoints);
}

void checkPickupCandidate(const PrintBedPickupPlanCandidate& candidate, const WorkstationMotionSettings& settings,
                          const std::optional<PoseMatrix>& start, const std::optional<JointPositions>& startJoints) {
  using Profile = WorkstationArrivalProfile;
  if (candidate.unusablePose) throwMissingField(*candidate.unusablePose);
  // The initial lift uses the critical profile here, unlike the assembly's lift, so its time-out
  // is longer and its tolerances tighter. The two moves after it are not marked straight, so they
  // must be reachable but their path is not swept.
  _checkPlannedMoves(
      {{"pregraspPose", candidate.pregraspPose.matrix, Profile::critical, kMovePregraspLabel},
       {"graspPose", candidate.graspPose.matrix, Profile::critical, kMoveGraspLabel, true},
       {"initialLiftPose", candidate.initialLiftPose.matrix, Profile::critical, kMoveOffBedLabel, true},
       {"clearPrinterPose", candidate.clearPrinterPose.matrix, Profile::transit, kMoveClearPrinterLabel},
       {"outfeedPreplacePose", candidate.outfeedPreplacePose.matrix, Profile::transit, kMoveOutfeedPreplaceLabel},
       {"outfeedPlacePose", candidate.outfeedPlacePose.matrix, Profile::critical, kMoveOutfeedPlaceLabel, true},
       {"retreatPose", candidate.retreatPose.matrix, Profile::transit, kMoveOutfeedRetreatLabel, true}},
      {candidate.gripperWidthMm}, settings, start, startJoints);
}

}  // namespace core
