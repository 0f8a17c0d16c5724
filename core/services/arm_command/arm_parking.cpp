#include "core/services/arm_command/arm_parking.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/async/when_all.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace core {

using platform::ordered_json;

namespace {

// Rethrows an arm's failure naming the arm (one that names an arm already is kept as it is).
[[noreturn]] void rethrowForArm(std::exception_ptr error, const ArmConnection& arm) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmParkingException&) {
    throw;
  } catch (const ArmCommandException& failure) {
    throw ArmParkingException(failure, arm);
  }
}

// The arm's stop before parking; started at once, like the stop itself.
QCoro::Task<bool> stopNamingTheArm(std::shared_ptr<ArmCommandCoordinator> coordinator) {
  std::exception_ptr error;
  try {
    co_return co_await coordinator->stopForParking();
  } catch (...) {
    error = std::current_exception();
  }
  rethrowForArm(error, coordinator->connection());
}

}  // namespace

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
  for (const auto& coordinator : coordinators) stops.push_back(stopNamingTheArm(coordinator));
  const std::vector<bool> jointsEnabled = co_await platform::whenAll(std::move(stops));

  std::vector<ordered_json> returns;
  returns.reserve(coordinators.size());
  for (const auto& coordinator : coordinators) {
    std::exception_ptr unusable;
    try {
      returns.push_back(armParkingReturnCommand(coordinator->connection()));
    } catch (...) {
      unusable = std::current_exception();
    }
    if (unusable) rethrowForArm(unusable, coordinator->connection());
  }

  for (std::size_t i = 0; i < coordinators.size(); ++i) {
    const std::shared_ptr<ArmCommandCoordinator>& coordinator = coordinators[i];
    std::exception_ptr parkError;
    try {
      if (!jointsEnabled[i]) co_await coordinator->parkAndQuiesce(armParkingHoldCommand(), kArmParkingHoldTimeout.get());
      co_await coordinator->parkAndQuiesce(returns[i], kArmParkingReturnTimeout.get());
    } catch (...) {
      parkError = std::current_exception();
    }
    std::exception_ptr disableError;
    try {
      co_await coordinator->stopAndDisable();
    } catch (...) {
      // After a failed park step: reported by the coordinator; the park step's failure is the
      // one the caller hears.
      disableError = std::current_exception();
    }
    if (parkError) rethrowForArm(parkError, coordinator->connection());
    if (disableError) rethrowForArm(disableError, coordinator->connection());
  }
}

}  // namespace core
