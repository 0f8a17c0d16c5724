#pragma once

// The arithmetic behind the workstation jobs' arm steps, shared by the assembly and the print-bed
// pickup pages: gripper openings from a width in millimetres, the "move_once" pose command of a
// plan's 4x4 pose matrix with its quaternion, the two arrival profiles with their tolerances and
// time-outs, and the end-effector pose as a matrix. Pure functions; nothing here talks to an arm.
//
// A pose matrix is a list of rows; rows 0 to 2 are read, each with at least four numbers: columns
// 0 to 2 hold the rotation, column 3 the translation in metres in the arm's base frame. A matrix
// with fewer rows or shorter rows fails with PoseMatrixRangeError, never with an out-of-range read.

#include "core/models/block_pose_command.h"
#include "core/models/device_config.h"
#include "core/providers/pose.h"
#include "core/services/arm_command/arm_state_completion_target.h"
#include "core/services/workstation/print_bed_pickup_models.h"
#include "core/services/workstation_jobs/workstation_arm_task.h"
#include "platform/async/durations.h"
#include "platform/text/json.h"

#include <QString>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

namespace core {

using PoseMatrix = std::vector<std::vector<double>>;
// Positions of joints 1 to 6 in radians.
using JointPositions = std::array<double, 6>;

// A pose matrix read past the end of a row or of its rows: "RangeError (index): Index out of
// range: index should be less than <length>: <index>" ("no indices are valid" for an empty list).
class PoseMatrixRangeError : public std::out_of_range {
 public:
  PoseMatrixRangeError(std::size_t index, std::size_t length);
};

// How closely a move must arrive and how long it may take. `critical` moves (towards and away
// from a grasp or place) are held softly afterwards in the job sequences; `transit` moves are not.
enum class WorkstationArrivalProfile { critical, transit };

// Gripper width that maps to fully open: the widest the gripper opens, and so the widest part
// a plan may ask it to grip.
inline constexpr double kGripperFullyOpenWidthMm = 80.0;
// Added to the candidate's width before the grasp; taken off it for the grasp itself.
inline constexpr double kPregraspExtraWidthMm = 10.0;
inline constexpr double kGraspSqueezeWidthMm = 4.0;
// Factors of the soft hold on the speed parameters.
inline constexpr double kSoftHoldVelocityFactor = 0.35;
inline constexpr double kSoftHoldAccelerationFactor = 0.35;
inline constexpr double kSoftHoldJerkFactor = 0.2;
// Time a gripper step has to reach its opening.
inline constexpr platform::NamedDuration kWorkstationGripperTimeout{"workstation.gripper",
                                                                    std::chrono::milliseconds(3000)};

// "safe" 0.15, "normal" 0.5, "sport" 1.0; none for any other mode.
std::optional<double> _speedRatioForMode(const QString& speedMode);

// width / 80 clamped to 0..1, or `fallback` when the device has no gripper model.
double _gripperOpenPercentForWidthMm(const DeviceConfig& config, double widthMm, double fallback);
// The opening before the grasp: width + 10 mm (fully open without a gripper model).
double _pregraspOpenPercent(const DeviceConfig& config, double widthMm);
// The closing of the grasp: width − 4 mm, not below 0 (closed without a gripper model).
double _graspClosePercent(const DeviceConfig& config, double widthMm);

// PoseMatrixRangeError unless rows 0 to 2 exist with at least four numbers each.
void _checkPoseMatrix(const PoseMatrix& matrix);

// (w, x, y, z) of the rotation in rows 0 to 2, columns 0 to 2: the branch of the first strict
// test that holds (trace > 0, m00 largest, m11 larger than m22, else m22), so that ties between
// diagonal entries fall to the later branch and a NaN takes the last one; normalised when the
// norm exceeds 1e-9, else returned as computed.
QuaternionWXYZ _quaternionFromRotationMatrix(const PoseMatrix& matrix);

// Straight-line distance between the translations (column 3) of two pose matrices, in metres.
double _translationDistance(const PoseMatrix& a, const PoseMatrix& b);

// critical: max(round(d × 18000) + 7000, 10000) ms; transit: max(round(d × 12000) + 5000,
// 7000) ms; rounding halves away from zero. A distance that is negative, not finite or too large
// for a duration fails with platform::FormatException.
std::chrono::milliseconds _arrivalTimeoutForProfile(WorkstationArrivalProfile profile, double distanceMetres);

// The completion target of a move to `pose` with the profile's tolerances (position 0.02 / 0.04,
// orientation 0.45 / 0.9, gripper 0.02; the other three 0.03, 0.08, 0.05).
ArmStateCompletionTarget _arrivalCompletionTarget(WorkstationArrivalProfile profile, const BlockPoseCommand& pose);
// The completion target of a gripper step to `position` (gripper 0.04, position 0.01,
// orientation 0.05, the other three 0.03, 0.08, 0.05).
ArmStateCompletionTarget _gripperCompletionTarget(double position);

struct WorkstationMoveCommand {
  platform::ordered_json command;  // the "move_once" command
  BlockPoseCommand poseCommand;    // the checked pose it moves to
};

// The quaternion of the matrix, the speed ratio of the settings' speed mode (FormatException
// "不支持的速度模式: " + mode), the tool id (ArmCommandException
// "cartesian_tool_id_unadvertised" when empty), the pose checked as a moveToPose block's
// parameters (finite numbers, a quaternion of norm at least 1e-9), then its "move_once" command
// in joint plan mode: {"type": "move_once", "target": {"type": "POSE", "frame": "base",
// "tool_id", "position_m", "orientation_xyzw"}, "requirements": {"path": "JOINT", "mode": 1,
// "speed_scale"}}.
WorkstationMoveCommand _buildMoveOncePoseCommandFromMatrix(const PoseMatrix& matrix,
                                                           const WorkstationMotionSettings& settings);

// The pose as four rows of four numbers (its quaternion normalised when its norm exceeds 1e-9),
// none for no pose.
std::optional<PoseMatrix> _poseToMatrix(const std::optional<Pose>& pose);

// ---- The whole plan before its first command ------------------------------------------------

// The steps of the job sequences that move the arm, as the page shows them while they run.
inline const QString kMovePregraspLabel = QStringLiteral("移动到预抓取位");
inline const QString kMoveGraspLabel = QStringLiteral("移动到抓取位");
inline const QString kMoveLiftLabel = QStringLiteral("抬起工件");
inline const QString kMovePreplaceLabel = QStringLiteral("移动到预放置位");
inline const QString kMovePlaceLabel = QStringLiteral("移动到放置位");
inline const QString kMoveInsertionLabel = QStringLiteral("执行插装");
inline const QString kMoveRetreatLabel = QStringLiteral("撤离工件");
inline const QString kMoveOffBedLabel = QStringLiteral("离板抬起");
inline const QString kMoveClearPrinterLabel = QStringLiteral("退出打印机安全位");
inline const QString kMoveOutfeedPreplaceLabel = QStringLiteral("移动到出料预放位");
inline const QString kMoveOutfeedPlaceLabel = QStringLiteral("移动到出料放置位");
inline const QString kMoveOutfeedRetreatLabel = QStringLiteral("撤离出料位");

// How far the tool may stray on a short move of a plan (onto a part or a place, into a fixture, up
// from them) while the joints turn from the pose before to the pose after: off the straight
// segment between the two poses, and below the lower of the two. The second only leaves room for
// rounding: a joint path of a few centimetres bows by a few millimetres at most.
inline constexpr double kStraightMoveDeviationMetres = 0.02;
inline constexpr double kStraightMoveBelowMetres = 0.002;

// One move of a job's plan: the plan member that names it in a refusal, its pose matrix, its
// arrival profile, the step that makes it, and whether it is a short move that must keep to the
// straight segment from the pose before (the grasp, a lift, the place, the insertion, a retreat)
// rather than a transit that may take any way there.
struct WorkstationPlannedMove {
  const char* key;
  PoseMatrix pose;
  WorkstationArrivalProfile profile;
  QString label = {};
  bool straight = false;
};

// A gripper width the gripper can grip: finite, above 0 and at most kGripperFullyOpenWidthMm;
// else platform::FormatException "夹爪宽度超出夹爪能力: gripperWidthMm 为 <width> 毫米，须大于 0
// 且不超过夹爪最大张开 80 毫米". A width is never clamped into the gripper's range: a part wider
// than the gripper opens would be approached fully open and never gripped.
void _checkGripperWidth(double widthMm);

// Checks what a job will send for `moves` (in the order it makes them) and its gripper widths
// before it sends anything, so that a plan the arm cannot finish is refused before the arm moves
// rather than after it has carried the part half way:
//  1. the speed parameters and ratio of the speed mode and the tool id, with the failures of
//     speedParams() and _buildMoveOncePoseCommandFromMatrix;
//  2. each width: _checkGripperWidth;
//  3. each move: its "move_once" command builds; its rotation part is a proper rotation
//     (arm_geometry::isProperRotation); its arrival time-out from the move before (the first:
//     from `start`, the arm's pose now; none: no distance, as the move itself takes it) is one;
//     and the arm model reaches it within its joint limits (within its reach radius, and the
//     inverse kinematics finds joints for it). The solver is seeded as the controller's is: the
//     first move with `startJoints` (the arm's joints now; none: all zero), each later one with
//     the joints that reached the move before; it falls back on its closed form and its fixed
//     postures, so only a pose that no joints within the limits reach is refused;
//  4. each straight move: the controller moves on a joint path, every joint turning in proportion
//     from the joints of the pose before (the first move: `startJoints`, else those the solver
//     finds for `start` from all zero; no start: not followed) to those found for the move. The
//     tool, followed along that path (arm_geometry::sweepAlongJointPath), must keep within
//     kStraightMoveDeviationMetres of the straight segment between the two poses and not go more
//     than kStraightMoveBelowMetres below the lower of them. A pose the arm reaches from the one
//     before only in another configuration (its elbow or wrist turned over) fails here: the moves
//     are not changed, the plan is refused.
// A width that fails: the width's text above; a move that fails 3: platform::FormatException
// "缺少或非法字段: " + the move's key; a move that fails 4: platform::FormatException
// "规划路径不安全: <label>（<key>）按关节插补运动时末端偏离直线 <d> 厘米，超过 2 厘米" or
// "规划路径不安全: <label>（<key>）按关节插补运动时末端低于两端中较低的一端 <d> 厘米" (d in
// centimetres to one decimal).
void _checkPlannedMoves(const std::vector<WorkstationPlannedMove>& moves, const std::vector<double>& gripperWidthsMm,
                        const WorkstationMotionSettings& settings, const std::optional<PoseMatrix>& start,
                        const std::optional<JointPositions>& startJoints = std::nullopt);

// The check above over a job's candidate, before anything of it is sent: a pose the reply left
// unusable fails on its key; then the candidate's moves in the order its job makes them, with its
// gripper width. The assembly's moves: pre-grasp (unless `fromGrasp`: those after the pre-grasp
// review, the arm then standing at the pre-grasp pose), grasp, lift, pre-place, place, the
// insertion when the process has one, retreat; all but the pre-grasp and the pre-place straight.
// The pickup's: pre-grasp, grasp, initial lift, clear of the printer, outfeed pre-place, outfeed
// place, retreat; the grasp, the initial lift, the outfeed place and the retreat straight.
void checkAssemblyCandidate(const AssemblyPlanCandidate& candidate, bool fromGrasp,
                            const WorkstationMotionSettings& settings, const std::optional<PoseMatrix>& start,
                            const std::optional<JointPositions>& startJoints = std::nullopt);
void checkPickupCandidate(const PrintBedPickupPlanCandidate& candidate, const WorkstationMotionSettings& settings,
                          const std::optional<PoseMatrix>& start,
                          const std::optional<JointPositions>& startJoints = std::nullopt);

}  // namespace core
