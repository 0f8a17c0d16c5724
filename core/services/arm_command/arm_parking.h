#pragma once

// Parking connected arms before their links close: every arm is stopped at the same time, then
// the arms are taken one after another: held when the stop left its joints disabled, driven back
// to its initial pose at the slow speed scale, and stopped and disabled. An arm that cannot be
// parked falls to its stop-and-disable (ArmCommandCoordinator::stopAndDisable) at once, and the
// others go on.
//
//   co_await parkAndDisableArms({left, right});   // then close the links, one by one
//
// A failure ends the whole attempt with the first error (an ArmCommandException in most cases)
// once every arm is parked and disabled or has had its stop-and-disable's first attempt (which its
// coordinator goes on with until confirmed); the arms stay connected and fenced, and the caller
// offers keep, retry or force.

#include "core/models/arm_connection.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/durations.h"
#include "platform/text/json.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace core {

class ArmCommandCoordinator;

// Completion limits of the hold and of the move back to the initial pose.
inline constexpr platform::NamedDuration kArmParkingHoldTimeout{"arm_parking.hold", std::chrono::milliseconds(15000)};
inline constexpr platform::NamedDuration kArmParkingReturnTimeout{"arm_parking.return",
                                                                  std::chrono::milliseconds(60000)};
// The longest motion the move back may ask for, and its speed scale (that of the "safe" mode).
inline constexpr std::int64_t kArmParkingReturnMaxDurationNs = 55'000'000'000;
inline constexpr double kArmParkingSpeedScale = 0.15;
// Sends of the move back in all when the controller refuses it for its time anchor (expired or no
// longer current: nothing moved), each frozen with a newer anchor.
inline constexpr int kArmParkingReturnAttempts = 3;

// {"type": "enable_hold"}
platform::ordered_json armParkingHoldCommand();
// The joint move back to the connection's initial pose: mode 1 (dynamic) for v3 arms, else 4
// (precise). ArmCommandException "initial_pose_unavailable" unless six finite angles are known.
platform::ordered_json armParkingReturnCommand(const ArmConnection& connection);

// The failure of one arm's step in parkAndDisableArms: that arm's failure as it was (reason and
// details), with the connection of the arm it concerns, so that two arms are told apart.
class ArmParkingException : public ArmCommandException {
 public:
  ArmParkingException(const ArmCommandException& failure, ArmConnection arm)
      : ArmCommandException(failure), arm_(std::move(arm)) {}
  const ArmConnection& arm() const { return arm_; }

 private:
  ArmConnection arm_;
};

// What parkAndDisableArms does to each arm (by its index in the list), as it happens: its park
// steps begin (from here it may be enabled and move), its move back to the initial pose was
// confirmed, and its disable was confirmed, after its move back (`parked`) or after a park step
// that failed.
struct ArmParkingObserver {
  std::function<void(std::size_t index)> parking;
  std::function<void(std::size_t index)> returned;
  std::function<void(std::size_t index, bool parked)> disabled;
};

// Checks every arm's initial pose (one that cannot be used sends every arm to its stop-and-disable
// and fails); then stops every arm at once and parks and disables them one after another in list
// order: an arm's park begins once its own stop is confirmed and the arm before it is disabled or
// has failed. A move back that the controller refuses for its time anchor is sent again with a newer
// one (kArmParkingReturnAttempts in all). An arm whose stop or park step fails (its state stale or
// going stale, its stop-and-disable already pending, a move refused or lost) is sent its
// stop-and-disable at once and is not parked; one arm's failure never holds back another's park.
// Fails with the first failure in list order, as ArmParkingException naming that arm; a missing
// coordinator fails "control_coordinator_unavailable" before anything is sent.
QCoro::Task<void> parkAndDisableArms(std::vector<std::shared_ptr<ArmCommandCoordinator>> coordinators,
                                     ArmParkingObserver observer = {});

}  // namespace core
