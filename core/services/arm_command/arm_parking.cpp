#include "core/services/arm_command/arm_parking.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/async/first_of.h"
#include "platform/async/shared_result.h"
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

// The reason of an ArmCommandException (empty for anything else).
QString reasonOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& failure) {
    return failure.reason();
  } catch (...) {
  }
  return {};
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

namespace {

// One arm's park: its stop at once; then, once the arm before it is done (`before`), its hold
// (when the stop left its joints disabled), its move back and its stop-and-disable, after which
// the arm after it goes on (`done`). Any step that fails (the stop of an arm whose state is stale
// or goes stale, of one whose stop-and-disable is already pending, a move that fails) lets the next
// arm go on and falls to the arm's stop-and-disable at once. Fails with the first failure, naming
// the arm.
QCoro::Task<void> parkOneArm(std::shared_ptr<ArmCommandCoordinator> coordinator, std::size_t index,
                             ordered_json returnCommand, ArmParkingObserver observer,
                             std::shared_ptr<platform::SharedResult<void>> before,
                             std::shared_ptr<platform::SharedResult<void>> done) {
  std::exception_ptr parkError;
  bool parked = false;
  try {
    const bool jointsEnabled = co_await coordinator->stopForParking();
    co_await before->wait();
    if (observer.parking) observer.parking(index);
    if (!jointsEnabled) co_await coordinator->parkAndQuiesce(armParkingHoldCommand(), kArmParkingHoldTimeout.get());
    co_await parkReturning(coordinator, returnCommand);
    if (observer.returned) observer.returned(index);
    parked = true;
    co_await coordinator->stopAndDisable(true);
  } catch (...) {
    parkError = std::current_exception();
  }
  done->complete();
  if (!parkError) {
    if (observer.disabled) observer.disabled(index, true);
    co_return;
  }
  if (parked) rethrowForArm(parkError, coordinator->connection());  // its stop-and-disable failed
  // Every failure of the park falls to the arm's stop-and-disable.
  std::exception_ptr disableError;
  try {
    co_await coordinator->stopAndDisable(true);
  } catch (...) {
    // Reported by the coordinator, which goes on with it.
    disableError = std::current_exception();
  }
  if (!disableError && observer.disabled) observer.disabled(index, false);
  // The park's failure is the one heard, unless the park only found the arm's stop-and-disable
  // pending: then what that one met says more.
  if (disableError && reasonOf(parkError) == QLatin1String("stop_disable_pending")) {
    rethrowForArm(disableError, coordinator->connection());
  }
  rethrowForArm(parkError, coordinator->connection());
}

}  // namespace

QCoro::Task<void> parkAndDisableArms(std::vector<std::shared_ptr<ArmCommandCoordinator>> coordinators,
                                     ArmParkingObserver observer) {
  if (std::any_of(coordinators.begin(), coordinators.end(), [](const auto& c) { return c == nullptr; })) {
    throw ArmCommandException(QStringLiteral("control_coordinator_unavailable"));
  }
  if (coordinators.empty()) co_return;

  // Every arm's initial pose is checked before anything moves; one that cannot be used leaves
  // every arm to its stop-and-disable.
  std::vector<ordered_json> returns;
  returns.reserve(coordinators.size());
  std::exception_ptr unusable;
  std::size_t unusableArm = 0;
  for (std::size_t i = 0; i < coordinators.size() && !unusable; ++i) {
    try {
      returns.push_back(armParkingReturnCommand(coordinators[i]->connection()));
    } catch (...) {
      unusable = std::current_exception();
      unusableArm = i;
    }
  }
  if (unusable) {
    std::vector<QCoro::Task<void>> stops;
    for (const auto& coordinator : coordinators) stops.push_back(coordinator->stopAndDisable(true));
    const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(stops));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].failed() && observer.disabled) observer.disabled(i, false);
    }
    rethrowForArm(unusable, coordinators[unusableArm]->connection());
  }

  // The arms' stops start together; the arms move back one at a time, in list order.
  std::vector<QCoro::Task<void>> parks;
  parks.reserve(coordinators.size());
  auto before = std::make_shared<platform::SharedResult<void>>();
  before->complete();
  for (std::size_t i = 0; i < coordinators.size(); ++i) {
    auto done = std::make_shared<platform::SharedResult<void>>();
    parks.push_back(parkOneArm(coordinators[i], i, returns[i], observer, before, done));
    before = std::move(done);
  }
  const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(parks));
  for (const platform::Settled<void>& outcome : outcomes) {
    if (outcome.failed()) std::rethrow_exception(outcome.error);
  }
}

}  // namespace core
