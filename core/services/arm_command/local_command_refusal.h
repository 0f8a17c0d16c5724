#pragma once

// Refusals that the coordinator gives before a command leaves the application: "motion_busy"
// while a tracked operation runs, and "arm_quiescing" or "stop_disable_pending" (a stop-and-disable
// not yet confirmed) while inputs are fenced. Nothing of a command
// refused so is in force on the arm, and the coordinator reports none of them, so a page that
// takes input says so itself and keeps taking input:
//
//   catch (const ArmCommandException& error) {
//     if (isLocalCommandRefusal(error)) { showNotice(describeArmCommandException(error)); return; }
//     ...
//   }

#include "core/services/arm_command/arm_command_result.h"

namespace core {

inline bool isLocalCommandRefusal(const ArmCommandException& error) {
  if (error.resultType().has_value()) return false;
  return error.reason() == QLatin1String("motion_busy") || error.reason() == QLatin1String("arm_quiescing") ||
         error.reason() == QLatin1String("stop_disable_pending");
}

}  // namespace core
