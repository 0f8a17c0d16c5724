#include "core/services/arm_command/arm_parking.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/async/when_all.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace core {

using platform::ordered_json;

ordered_json armParkingHoldCommand() { return ordered_json{{"type", "enable_hold"}}; }

ordered_json armParkingReturnCommand(const ArmConnection& connection) {
  const auto& pose = connection.initialJointPositionsRad;
  if (!pose || !std::all_of(pose->begin(), pose->end(), [](double q) { return std::isfinite(q); })) {
    throw ArmCommandException(QStringLiteral("initial_pose_unavailable"));
  }
  ordered_json angles = ordered_json::array();
  for (const double q : *pose) angles.push_back(q);
  const int mode = code(connection.armModel == ArmModel::v3 ? ArmControlMode::dynamic : ArmControlMode::precise);
  return ordered_json{
      {"type", "move_once"},
      {"max_duration_ns", kArmParkingReturnMaxDurationNs},
      {"target", {{"type", "JOINT"}, {"q_rad", std::move(angles)}}},
      {"requirements", {{"path", "JOINT"}, {"mode", mode}, {"speed_scale", kArmParkingSpeedScale}}}};
}

QCoro::Task<void> parkAndDisableArms(std::vector<std::shared_ptr<ArmCommandCoordinator>> coordinators) {
  if (std::any_of(coordinators.begin(), coordinators.end(), [](const auto& c) { return c == nullptr; })) {
    throw ArmCommandException(QStringLiteral("control_coordinator_unavailable"));
  }
  if (coordinators.empty()) co_return;

  std::vector<QCoro::Task<bool>> stops;
  stops.reserve(coordinators.size());
  for (const auto& coordinator : coordinators) stops.push_back(coordinator->stopForParking());
  const std::vector<bool> jointsEnabled = co_await platform::whenAll(std::move(stops));

  std::vector<ordered_json> returns;
  returns.reserve(coordinators.size());
  for (const auto& coordinator : coordinators) returns.push_back(armParkingReturnCommand(coordinator->connection()));

  for (std::size_t i = 0; i < coordinators.size(); ++i) {
    const std::shared_ptr<ArmCommandCoordinator>& coordinator = coordinators[i];
    std::exception_ptr parkError;
    try {
      if (!jointsEnabled[i]) co_await coordinator->parkAndQuiesce(armParkingHoldCommand(), kArmParkingHoldTimeout.get());
      co_await coordinator->parkAndQuiesce(returns[i], kArmParkingReturnTimeout.get());
    } catch (...) {
      parkError = std::current_exception();
    }
    if (!parkError) {
      co_await coordinator->stopAndDisable();
      continue;
    }
    try {
      co_await coordinator->stopAndDisable();
    } catch (...) {
      // Reported by the coordinator; the park step's failure is the one the caller hears.
    }
    std::rethrow_exception(parkError);
  }
}

}  // namespace core
