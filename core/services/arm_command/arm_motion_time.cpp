/*
 * Turns a move command's JSON and the arm's joint positions into an estimated travel time, and
 * that into a limit for waiting. The positions read from a state frame are the start of the move;
 * the command gives its goal, and the joint-space and Cartesian estimates are made separately, the
 * longer one counting. A frame or target that lacks a needed number yields no value, and without
 * an estimate the wait falls back to its floor. Nothing is kept between calls.
 */
#include "core/services/arm_command/arm_motion_time.h"

#include "core/utils/arm_geometry.h"

#include <algorithm>
#include <cmath>

namespace core {

using platform::ordered_json;

namespace {

std::optional<double> finiteAt(const ordered_json& list, std::size_t index) {
  if (!list.is_array() || index >= list.size() || !list[index].is_number()) return std::nullopt;
  const double value = list[index].get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Zero and negative values count as absent, because the results end up as divisors in
// travelSeconds.
std::optional<double> positiveMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
  return value;
}

// Time for `distance` at up to `speed` with `acceleration` to speed up and slow down.
double travelSeconds(double distance, double speed, double acceleration) {
  // Speeding up and slowing down together add speed / acceleration to the time at constant speed:
  // 1 rad at 0.5 rad/s and 2 rad/s² takes 2 + 0.25 = 2.25 s. For a move too short to reach full
  // speed this overestimates, which only lengthens the wait.
  return distance / speed + speed / acceleration;
}

}  // namespace

std::optional<ArmJointPositions> armJointPositionsOf(const ordered_json& frame) {
  const auto list = frame.is_object() ? frame.find("joints") : frame.end();
  if (!frame.is_object() || list == frame.end() || !list->is_array()) return std::nullopt;
  ArmJointPositions joints{};
  std::array<bool, 6> seen{};
  for (const ordered_json& joint : *list) {
    if (!joint.is_object()) continue;
    const auto id = joint.find("can_id");
    const auto position = joint.find("position");
    if (id == joint.end() || !id->is_number_integer() || position == joint.end() || !position->is_number()) continue;
    // An unsigned id above 6 becomes 0, which the range check below rejects, so a huge value is
    // never converted to a signed one.
    const std::int64_t index = id->is_number_unsigned() && id->get<std::uint64_t>() > 6 ? 0 : id->get<std::int64_t>();
    if (index < 1 || index > 6 || !std::isfinite(position->get<double>())) continue;
    // Ids count from 1 and the array from 0; if an id occurs twice, its last usable entry wins.
    joints[static_cast<std::size_t>(index - 1)] = position->get<double>();
    seen[static_cast<std::size_t>(index - 1)] = true;
  }
  if (!std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) return std::nullopt;
  return joints;
}

std::optional<double> armMoveSeconds(const ordered_json& command, const std::optional<ArmJointPositions>& joints,
                                     const std::optional<ordered_json>& cartesianLimits) {
  if (!command.is_object()) return std::nullopt;
  const auto targetIt = command.find("target");
  if (targetIt == command.end() || !targetIt->is_object()) return std::nullopt;
  const ordered_json& target = *targetIt;
  const ordered_json requirements = command.value("requirements", ordered_json::object());
  // The lower bound keeps the divisor away from zero, and a scale above 1 is cut to 1 so that it
  // cannot shorten the estimate.
  const double scale = std::clamp(positiveMember(requirements, "speed_scale").value_or(kArmSlowestSpeedScale), 1e-3, 1.0);
  const bool cartesian = requirements.is_object() && requirements.value("path", std::string()) == "CARTESIAN";
  const std::string type = target.value("type", std::string());

  std::optional<ArmJointPositions> goal;
  std::optional<double> cartesianSeconds;
  if (type == "JOINT") {
    const auto q = target.find("q_rad");
    if (q == target.end()) return std::nullopt;
    ArmJointPositions values{};
    for (std::size_t i = 0; i < 6; ++i) {
      const std::optional<double> value = finiteAt(*q, i);
      if (!value) return std::nullopt;
      values[i] = *value;
    }
    goal = values;
  } else if (type == "POSE") {
    const auto p = target.find("position_m");
    const auto o = target.find("orientation_xyzw");
    if (p == target.end() || o == target.end()) return std::nullopt;
    const std::optional<double> x = finiteAt(*p, 0), y = finiteAt(*p, 1), z = finiteAt(*p, 2);
    const std::optional<double> qx = finiteAt(*o, 0), qy = finiteAt(*o, 1), qz = finiteAt(*o, 2), qw = finiteAt(*o, 3);
    if (!x || !y || !z || !qx || !qy || !qz || !qw) return std::nullopt;
    // Eigen's constructor takes w first, while the command lists it last.
    const Eigen::Quaterniond orientation(*qw, *qx, *qy, *qz);
    // A quaternion of almost no length describes no rotation.
    if (!(orientation.norm() > 1e-9)) return std::nullopt;
    if (joints) {
      const arm_geometry::ArmGeometry& geometry = arm_geometry::defaultArmGeometry();
      const arm_geometry::JointVector seed = Eigen::Map<const arm_geometry::JointVector>(joints->data());
      const Eigen::Isometry3d wanted = arm_geometry::poseFrom(Eigen::Vector3d(*x, *y, *z), orientation);
      const arm_geometry::IkResult ik = arm_geometry::inverseKinematics(geometry, wanted, seed);
      // Without convergence there is no joint goal, but a Cartesian path can still be timed below
      // from its limits.
      if (ik.converged) {
        ArmJointPositions values{};
        for (std::size_t i = 0; i < 6; ++i) values[i] = ik.q[static_cast<int>(i)];
        goal = values;
      }
      if (cartesian && cartesianLimits) {
        const std::optional<double> maxVel = positiveMember(*cartesianLimits, "max_vel");
        const std::optional<double> maxAcc = positiveMember(*cartesianLimits, "max_acc");
        const std::optional<double> maxOmega = positiveMember(*cartesianLimits, "max_omega");
        const std::optional<double> maxAlpha = positiveMember(*cartesianLimits, "max_alpha");
        const Eigen::Isometry3d from = arm_geometry::forwardKinematics(geometry, seed);
        double seconds = 0.0;
        if (maxVel) {
          const double distance = (wanted.translation() - from.translation()).norm();
          // Without an advertised acceleration the unscaled speed limit stands in for it, so the
          // ramps add just `scale` seconds: at scale 0.15 and 0.2 m/s, 0.3 m takes 10 + 0.15 s.
          seconds = std::max(seconds, travelSeconds(distance, *maxVel * scale, maxAcc.value_or(*maxVel)));
        }
        if (maxOmega) {
          // The rotation from the start orientation to the wanted one; Eigen can give its angle as
          // negative, hence the absolute value below.
          const double turn = Eigen::AngleAxisd(Eigen::Quaterniond(from.rotation()).inverse() *
                                                Eigen::Quaterniond(wanted.rotation()))
                                  .angle();
          seconds = std::max(seconds, travelSeconds(std::abs(turn), *maxOmega * scale, maxAlpha.value_or(*maxOmega)));
        }
        // With neither limit known the estimate stays empty, so that the initial 0 is not taken
        // for a move that needs no time.
        if (maxVel || maxOmega) cartesianSeconds = seconds;
      }
    }
  } else {
    return std::nullopt;
  }

  std::optional<double> jointSeconds;
  if (goal && joints) {
    double farthest = 0.0;
    // The joints are taken to move at the same time, so the farthest one sets the duration: 1.5
    // rad at scale 0.15 takes 10 + 0.075 s.
    for (std::size_t i = 0; i < 6; ++i) farthest = std::max(farthest, std::abs((*goal)[i] - (*joints)[i]));
    jointSeconds = travelSeconds(farthest, kArmJointSpeedAtFullScale * scale, kArmJointAcceleration);
  }
  if (!jointSeconds && !cartesianSeconds) return std::nullopt;
  return std::max(jointSeconds.value_or(0.0), cartesianSeconds.value_or(0.0));
}

std::chrono::milliseconds armMoveWaitLimit(const ordered_json& command, const std::optional<ArmJointPositions>& joints,
                                           const std::optional<ordered_json>& cartesianLimits,
                                           std::optional<std::chrono::milliseconds> floor) {
  const std::chrono::milliseconds least = floor.value_or(kArmMoveWaitFloor.get());
  const std::optional<double> seconds = armMoveSeconds(command, joints, cartesianLimits);
  if (!seconds || !std::isfinite(*seconds)) return least;
  // A day is beyond any move of the arm and keeps the count exact.
  const double milliseconds = std::min(*seconds * kArmMoveWaitFactor * 1000.0, 86'400'000.0);
  // Rounding up keeps a fraction of a millisecond from shortening the wait: 10.075 s times 1.5 is
  // 15112.5 ms, so 15113 ms plus 2000 ms of slack gives 17113 ms.
  const auto needed = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(milliseconds))) + kArmMoveWaitSlack.get();
  // Short moves end at the floor: 1.075 s would need only 3613 ms, so the default 10000 ms
  // applies.
  return std::max(least, needed);
}

}  // namespace core
