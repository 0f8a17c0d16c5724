#include "core/services/arm_command/arm_parking.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/async/first_of.h"
#include "platform/async/when_all.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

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

// The anchor a discrete target of `coordinator` would be frozen with now (none when it has none).
std::optional<std::string> currentAnchor(const ArmCommandCoordinator& coordinator) {
  try {
    const ordered_json anchor = coordinator.freezeTargetAnchor();
    if (anchor.is_object() && anchor.contains("anchor_id") && anchor["anchor_id"].is_string()) {
      return anchor["anchor_id"].get<std::string>();
    }
  } catch (const ArmCommandException&) {
  }
  return std::nullopt;
}

// The controller refused the move for the time reference it carried: the anchor had run out when
// the move arrived, or the controller no longer knew it. Nothing moved.
bool refusedForItsTimeReference(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& failure) {
    return failure.reason() == QLatin1String("time_anchor_expired") ||
           failure.reason() == QLatin1String("time_anchor_not_current");
  } catch (...) {
  }
  return false;
}

// Waits until the coordinator knows an anchor other than `refused` (a reply or a state frame of
// the controller brings the newest one), for at most the limit of a wait for a state frame.
QCoro::Task<void> newerAnchor(std::shared_ptr<ArmCommandCoordinator> coordinator, std::optional<std::string> refused) {
  if (currentAnchor(*coordinator) != refused) co_return;
  auto shot = std::make_shared<platform::OneShot<void>>("a newer time anchor", platform::Resume::NextTurn);
  std::weak_ptr<platform::OneShot<void>> weakShot = shot;
  std::weak_ptr<ArmCommandCoordinator> weakCoordinator = coordinator;
  shot->addSubscription(coordinator->stateFrames().listen(
      [weakShot, weakCoordinator, refused](const ordered_json&) {
        const auto waiting = weakShot.lock();
        const auto owner = weakCoordinator.lock();
        if (waiting && owner && currentAnchor(*owner) != refused) waiting->complete();
      },
      [weakShot]() {
        if (const auto waiting = weakShot.lock()) {
          waiting->fail(std::make_exception_ptr(ArmCommandException(QStringLiteral("coordinator_disposed"))));
        }
      }));
  try {
    co_await shot->wait(kArmShutdownStateTimeout.get());
  } catch (const platform::TimeoutError&) {
    // The next attempt goes with the anchor there is; the controller answers for it.
  }
}

// The move back to the initial pose. The move is the application's own and still wanted when the
// controller refuses it for its time reference (on a busy machine the application can fall
// behind the controller's stream by longer than an anchor lives): it is sent again, frozen afresh
// with the newest anchor, up to kArmParkingReturnAttempts times in all.
QCoro::Task<void> parkReturning(std::shared_ptr<ArmCommandCoordinator> coordinator, ordered_json command) {
  for (int attempt = 1;; ++attempt) {
    const std::optional<std::string> anchor = currentAnchor(*coordinator);
    std::exception_ptr error;
    try {
      co_await coordinator->parkAndQuiesce(command, kArmParkingReturnTimeout.get());
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return;
    if (attempt >= kArmParkingReturnAttempts || !refusedForItsTimeReference(error)) std::rethrow_exception(error);
    co_await newerAnchor(coordinator, anchor);
  }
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

QCoro::Task<void> parkAndDisableArms(std::vector<std::shared_ptr<ArmCommandCoordinator>> coordinators,
                                     ArmParkingObserver observer, bool beforeExit) {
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
    if (observer.parking) observer.parking(i);
    try {
      if (!jointsEnabled[i]) co_await coordinator->parkAndQuiesce(armParkingHoldCommand(), kArmParkingHoldTimeout.get());
      co_await parkReturning(coordinator, returns[i]);
      if (observer.returned) observer.returned(i);
    } catch (...) {
      parkError = std::current_exception();
    }
    std::exception_ptr disableError;
    try {
      co_await coordinator->stopAndDisable(true, beforeExit);
    } catch (...) {
      // After a failed park step: reported by the coordinator; the park step's failure is the
      // one the caller hears.
      disableError = std::current_exception();
    }
    if (!disableError && observer.disabled) observer.disabled(i, !parkError);
    if (parkError) rethrowForArm(parkError, coordinator->connection());
    if (disableError) rethrowForArm(disableError, coordinator->connection());
  }
}

}  // namespace core
