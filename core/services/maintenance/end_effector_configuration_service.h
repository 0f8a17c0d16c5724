#pragma once

// Writes an arm's end-effector configuration into its controller and proves that the controller
// took it, over a control link (port 8888) that the caller opened without the serial as first
// frame and closes afterwards. Nothing is stopped or sent when the controller already holds the
// configuration; otherwise the arm's runtime is brought to a stop inside a maintenance window
// before the configuration is sent and its echo checked.
//
//   EndEffectorConfigurationService service(link);
//   co_await service.apply(armId, desired, controllerId, serial, stopLiveSession);
//   co_await service.applyBeforeConnect(profileArm, desired, connectRuntime, controllerId);
//
// Failures are ReasonCodeStateErrors whose message is a reason code ("custom_end_effector_unsupported",
// "end_effector_runtime_unknown", ..., "gateway_closed", an error reply's "reason" or
// "configuration_failed"; a refused configuration "end_effector_configuration_failed:" + the
// controller's reason, which is the error's reason), time-outs (platform::TimeoutError, 15 s a reply) and, unchanged, the
// failures of the callbacks and coordinator steps.

#include "core/models/product_profile.h"
#include "core/services/maintenance/firmware_maintenance_service.h"
#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace core {

class RobotCommunicator;

inline constexpr platform::NamedDuration kEndEffectorConfigurationReplyLimit{"end_effector_configuration.reply",
                                                                             std::chrono::seconds(15)};

class EndEffectorConfigurationService {
 public:
  explicit EndEffectorConfigurationService(std::shared_ptr<RobotCommunicator> link);

  // Completes when the controller holds `desired` for the arm. `stopRuntime` is called at most
  // once, only when the arm's runtime runs and must be stopped inside the maintenance window.
  QCoro::Task<void> apply(QString armId, platform::ordered_json desired, QString controllerId, QString serial,
                          std::function<QCoro::Task<void>()> stopRuntime);

  // Before the arm is selected: the arm's running runtime is confirmed, opened with
  // `connectRuntime`, reserved, stopped and disabled as the stop of `apply`, and disposed once
  // `apply` has ended, so that it stays connected and disabled until the configuration is in.
  // Adds "end_effector_existing_runtime_unconfirmed" and "end_effector_runtime_identity_mismatch".
  QCoro::Task<void> applyBeforeConnect(ProductArm arm, platform::ordered_json desired,
                                       MaintenanceRuntimeConnector connectRuntime, QString controllerId);

  // Whether the controller's `actual` configuration is the `desired` one: same known type, and
  // its compared members equal (numbers by value, a text never equal to a number, a missing
  // member only equal to a missing one); the controller names a gripper's model "gripper_model".
  static bool matchesConfiguration(const platform::ordered_json& actual, const platform::ordered_json& desired);

  // One request and the first reply of `expectedType` (with the request's "request_id" when it
  // has one); ends on any error frame, the link's end or 15 s.
  QCoro::Task<platform::ordered_json> _request(platform::ordered_json message, QString expectedType);

 private:
  std::shared_ptr<RobotCommunicator> link_;
};

}  // namespace core
