#pragma once

// A checked Cartesian target of the arm's tool: a position in metres in the base frame, a unit
// quaternion and a plan mode. Made from the parameter map of a moveToPose block (keys "x", "y",
// "z", "qw", "qx", "qy", "qz", "planMode"); builds the "move_once" command with a "POSE" target.
// Block programs check every moveToPose block through it, the program executor builds its pose
// moves with it, and the workstation jobs read its normalised pose for their completion targets.
//
// Every failure is a platform::FormatException with one fixed message; nothing is clamped.

#include "platform/text/json_fwd.h"

#include <QString>

namespace core {

enum class BlockPosePlanMode { joint = 0, cartesian = 1 };

// "joint" or "cartesian".
QString name(BlockPosePlanMode mode);

class BlockPoseCommand {
 public:
  double x = 0.0;
  double y = 0.0;
  double z = 0.2;
  // The orientation divided by its norm.
  double qw = 1.0;
  double qx = 0.0;
  double qy = 0.0;
  double qz = 0.0;
  BlockPosePlanMode planMode = BlockPosePlanMode::joint;

  // Reads the eight keys (defaults 0, 0, 0.2, 1, 0, 0, 0, "joint" for a missing or null key);
  // other keys are ignored. Numbers must be JSON numbers ("<key> 必须是有限数值"), the plan mode
  // exactly "joint" or "cartesian" ("未知的位姿规划模式: <value>"), the quaternion of norm at
  // least 1e-9 ("位姿四元数必须是有限的非零向量").
  static BlockPoseCommand fromDocumentParams(const platform::ordered_json& params);

  // {"type": "move_once", "target": {"type": "POSE", "frame": "base", "tool_id", "position_m",
  // "orientation_xyzw"}, "requirements": {"path", "mode", "speed_scale"}}. A cartesian plan
  // always runs in mode 1; a joint plan in `jointControlMode` (1 dynamic, 4 precise). An empty
  // tool id fails first ("设备未发布有效 tool_id"), then a speed scale outside (0, 1]
  // ("运动速度比例必须在 (0, 1] 范围内").
  platform::ordered_json toMoveOnceCommand(const QString& toolId, double speedScale, int jointControlMode = 1) const;

  // The checks and normalisation shared by both entry points: x, y, z finite ("X 位置必须是有限
  // 数值" and likewise), the quaternion's norm finite and at least 1e-9.
  static BlockPoseCommand _validated(double x, double y, double z, double qw, double qx, double qy, double qz,
                                     BlockPosePlanMode planMode);
  static BlockPosePlanMode _parsePlanMode(const platform::ordered_json& value);
  // The number under `key`, or `fallback` when the key is missing or null; text is refused.
  static double _finiteNumber(const platform::ordered_json& params, const char* key, double fallback);

  bool operator==(const BlockPoseCommand&) const = default;
};

// A pose captured from the arm written into a moveToPose block's parameters: a copy of `params`
// whose seven numbers are replaced by the checked pose (quaternion normalised); every other key,
// "planMode" included, is kept as it is. The plan mode held in `params` must be valid.
platform::ordered_json recordedBlockPoseParams(const platform::ordered_json& params, double x, double y, double z,
                                               double qw, double qx, double qy, double qz);

}  // namespace core
