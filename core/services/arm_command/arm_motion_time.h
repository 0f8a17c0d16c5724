#pragma once

// How long a move of the arm may take, from how far it goes and how fast it is asked to go, and
// how long a wait for its end may last. Every wait for a move ("move_once") is bounded by this:
// never shorter than the move needs, so that a slow long move is not cut short, and never without
// a bound, so that a move that does not end is stopped.
//
//   const std::chrono::milliseconds limit = armMoveWaitLimit(command, joints, cartesianLimits);
//
// The arm's joints move at up to kArmJointSpeedAtFullScale times the command's speed scale
// (the arm's own top speed is higher: a lower figure only makes the wait longer) and speed up and
// slow down at kArmJointAcceleration. A pose target is turned into joints by the arm's inverse
// kinematics from where the arm stands; a Cartesian path is bounded as well by the controller's
// advertised Cartesian speed limits at the same scale. A move whose length cannot be told (no
// state yet, a pose out of reach) waits the floor.

#include "platform/async/durations.h"
#include "platform/text/json.h"

#include <array>
#include <chrono>
#include <optional>

namespace core {

// Joint speed (rad/s) at speed scale 1 that every joint reaches at least.
inline constexpr double kArmJointSpeedAtFullScale = 1.0;
// Joint acceleration (rad/s²) that every joint reaches at least.
inline constexpr double kArmJointAcceleration = 2.0;
// Speed scale of a move that names none: the slowest the application asks for.
inline constexpr double kArmSlowestSpeedScale = 0.15;
// The shortest wait for a move's end.
inline constexpr platform::NamedDuration kArmMoveWaitFloor{"arm_command.move_wait_floor", std::chrono::milliseconds(10000)};
// What a wait allows beyond the move's own time: times this, plus kArmMoveWaitSlack.
inline constexpr double kArmMoveWaitFactor = 1.5;
inline constexpr platform::NamedDuration kArmMoveWaitSlack{"arm_command.move_wait_slack", std::chrono::milliseconds(2000)};

using ArmJointPositions = std::array<double, 6>;

// Seconds the move of `command` (a "move_once") needs from `joints`: the farthest joint at the
// command's speed, with its speeding up and slowing down; for a pose target on a Cartesian path
// also its distance and turn at the controller's Cartesian limits (`cartesianLimits`, the
// session's "max_vel" in m/s and "max_omega" in rad/s; none or empty: not used). None when it
// cannot be told.
std::optional<double> armMoveSeconds(const platform::ordered_json& command, const std::optional<ArmJointPositions>& joints,
                                     const std::optional<platform::ordered_json>& cartesianLimits);

// The wait for the end of `command`'s move: what it needs, times kArmMoveWaitFactor, plus
// kArmMoveWaitSlack, never below `floor` (kArmMoveWaitFloor when none).
std::chrono::milliseconds armMoveWaitLimit(const platform::ordered_json& command,
                                           const std::optional<ArmJointPositions>& joints,
                                           const std::optional<platform::ordered_json>& cartesianLimits,
                                           std::optional<std::chrono::milliseconds> floor = std::nullopt);

// The six joint positions of a state frame ("joints", each "can_id" 1..6 with its "position");
// none unless all six are there and finite.
std::optional<ArmJointPositions> armJointPositionsOf(const platform::ordered_json& frame);

}  // namespace core
