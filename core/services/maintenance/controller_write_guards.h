#pragma once

// Default confirmation texts that requests making a controller write lasting settings carry in
// their "confirm" field. The controller refuses such a request without the matching text. The
// application takes the texts in force from its setting (controller_write_confirmations.h),
// whose defaults these are; the simulated controller takes them from its options, with the same
// defaults. Header-only on purpose: peers include it without linking the application's libraries.

namespace core {

// "confirm" of the "save_initial_pose" request.
inline constexpr const char kSaveInitialPoseConfirmation[] = "save_initial_pose";
// "confirm" of the "save_motor_tuning" request.
inline constexpr const char kSaveMotorTuningConfirmation[] = "save_motor_tuning";

}  // namespace core
