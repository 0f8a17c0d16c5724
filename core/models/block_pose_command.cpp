/*
 * Checks pose parameters and turns them into the arm's motion command. Document parameters and
 * poses captured from the arm both pass through `_validated`, which makes the quaternion a unit
 * one; `toMoveOnceCommand` relies on that and doesn't check the pose again. The public fields can
 * be written directly, so a pose filled in by hand skips these checks.
 */
#include "core/models/block_pose_command.h"

#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <cmath>

namespace core {

using platform::ordered_json;

QString name(BlockPosePlanMode mode) {
  return mode == BlockPosePlanMode::cartesian ? QStringLiteral("cartesian") : QStringLiteral("joint");
}

double BlockPoseCommand::_finiteNumber(const ordered_json& params, const char* key, double fallback) {
  const ordered_json* value = platform::findKey(params, key);
  if (value == nullptr || value->is_null()) return fallback;
  // A JSON boolean isn't a number to the library, so true is refused like text and not read as 1.
  if (value->is_number()) {
    const double number = value->get<double>();
    if (std::isfinite(number)) return number;
  }
  throw platform::FormatException(QStringLiteral("%1 必须是有限数值").arg(QLatin1String(key)));
}

BlockPosePlanMode BlockPoseCommand::_parsePlanMode(const ordered_json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "joint") return BlockPosePlanMode::joint;
    if (text == "cartesian") return BlockPosePlanMode::cartesian;
  }
  throw platform::FormatException(QStringLiteral("未知的位姿规划模式: ") + platform::textForm(value));
}

namespace {

// The default for a missing mode is applied here because `_parsePlanMode` refuses null.
BlockPosePlanMode planModeOf(const ordered_json& params) {
  const ordered_json* value = platform::findKey(params, "planMode");
  if (value == nullptr || value->is_null()) return BlockPosePlanMode::joint;
  return BlockPoseCommand::_parsePlanMode(*value);
}

}  // namespace

BlockPoseCommand BlockPoseCommand::fromDocumentParams(const ordered_json& params) {
  const double x = _finiteNumber(params, "x", 0.0);
  const double y = _finiteNumber(params, "y", 0.0);
  const double z = _finiteNumber(params, "z", 0.2);
  const double qw = _finiteNumber(params, "qw", 1.0);
  const double qx = _finiteNumber(params, "qx", 0.0);
  const double qy = _finiteNumber(params, "qy", 0.0);
  const double qz = _finiteNumber(params, "qz", 0.0);
  // The plan mode is read before `_validated` runs, so with both an unknown mode and a zero
  // quaternion the mode is the error reported.
  return _validated(x, y, z, qw, qx, qy, qz, planModeOf(params));
}

BlockPoseCommand BlockPoseCommand::_validated(double x, double y, double z, double qw, double qx, double qy, double qz,
                                              BlockPosePlanMode planMode) {
  if (!std::isfinite(x)) throw platform::FormatException("X 位置必须是有限数值");
  if (!std::isfinite(y)) throw platform::FormatException("Y 位置必须是有限数值");
  if (!std::isfinite(z)) throw platform::FormatException("Z 位置必须是有限数值");
  const double norm = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
  // One test of the norm covers all four components, since a NaN or infinite one makes the norm
  // non-finite. Finite components near 1e200 are refused too, because their squares overflow. The
  // lower bound keeps the divisions below away from zero. Example: (0, 0, 0, 2) has norm 2 and
  // becomes (0, 0, 0, 1).
  if (!std::isfinite(norm) || norm < 1e-9) throw platform::FormatException("位姿四元数必须是有限的非零向量");
  BlockPoseCommand out;
  out.x = x;
  out.y = y;
  out.z = z;
  out.qw = qw / norm;
  out.qx = qx / norm;
  out.qy = qy / norm;
  out.qz = qz / norm;
  out.planMode = planMode;
  return out;
}

ordered_json BlockPoseCommand::toMoveOnceCommand(const QString& toolId, double speedScale, int jointControlMode) const {
  if (toolId.isEmpty()) throw platform::FormatException("设备未发布有效 tool_id");
  // NaN needs the explicit test: it compares false with both bounds and would otherwise pass.
  if (!std::isfinite(speedScale) || speedScale <= 0.0 || speedScale > 1.0) {
    throw platform::FormatException("运动速度比例必须在 (0, 1] 范围内");
  }
  const bool cartesian = planMode == BlockPosePlanMode::cartesian;
  ordered_json target = ordered_json::object();
  target["type"] = "POSE";
  target["frame"] = "base";
  target["tool_id"] = toolId.toStdString();
  target["position_m"] = ordered_json::array({x, y, z});
  // The scalar part goes last here although the parameters of this class put it first: the
  // identity is written as [0, 0, 0, 1].
  target["orientation_xyzw"] = ordered_json::array({qx, qy, qz, qw});
  ordered_json requirements = ordered_json::object();
  requirements["path"] = cartesian ? "CARTESIAN" : "JOINT";
  requirements["mode"] = cartesian ? 1 : jointControlMode;
  requirements["speed_scale"] = speedScale;
  ordered_json command = ordered_json::object();
  command["type"] = "move_once";
  command["target"] = std::move(target);
  command["requirements"] = std::move(requirements);
  return command;
}

ordered_json recordedBlockPoseParams(const ordered_json& params, double x, double y, double z, double qw, double qx,
                                     double qy, double qz) {
  // The plan mode is parsed only to reject an invalid one; it isn't written back, so a missing
  // "planMode" stays missing.
  const BlockPoseCommand pose = BlockPoseCommand::_validated(x, y, z, qw, qx, qy, qz, planModeOf(params));
  ordered_json out = params.is_object() ? params : ordered_json::object();
  // Assigning to a key that exists keeps its place in the ordered object; a key that was missing
  // is appended at the end.
  out["x"] = pose.x;
  out["y"] = pose.y;
  out["z"] = pose.z;
  out["qw"] = pose.qw;
  out["qx"] = pose.qx;
  out["qy"] = pose.qy;
  out["qz"] = pose.qz;
  return out;
}

}  // namespace core
