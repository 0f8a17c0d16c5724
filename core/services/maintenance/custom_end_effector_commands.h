#pragma once

// How the custom end-effector card reaches its arm: three callbacks bound to the arm's command
// coordinator, all under the owner tag "tessel_gui:custom_eef".
//
//   send: the card's command through ArmCommandCoordinator::send; gives
//         {"operation_id": the result's operation id (null when none), "request_id": ...}.
//   stop: {"type":"set_gripper_torque","target_tau":0.0,"enable":false}, then the wait until
//         that operation has stopped (waitForOperationStopped, at most 10 s).
//   zero: the same with "set_zero": true, then the wait until that operation has succeeded
//         (waitForOperationSucceeded, at most 10 s).
//
// stop and zero fail with ArmCommandException("operation_id_unknown") when the result carries
// no operation id object. The callbacks hold the coordinator weakly: once it is gone they fail
// with "coordinator_disposed".

#include "core/communication/robot_state_frame.h"
#include "platform/text/json_fwd.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace core {

class ArmCommandCoordinator;

struct CustomEndEffectorCallbacks {
  std::function<QCoro::Task<platform::ordered_json>(platform::ordered_json command)> send;
  std::function<QCoro::Task<void>()> stop;
  std::function<QCoro::Task<void>()> zero;
};

CustomEndEffectorCallbacks customEndEffectorCallbacks(const std::shared_ptr<ArmCommandCoordinator>& coordinator);

// A copy of the "end_effector_operation" object of the state's "operation" object, or none.
std::optional<platform::ordered_json> endEffectorOperationOf(const RobotStateFramePtr& frame);

}  // namespace core
