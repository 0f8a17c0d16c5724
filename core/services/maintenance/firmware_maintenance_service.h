#pragma once

// Stops every arm runtime of a controller before its firmware is replaced: an identity-checked
// handshake over the controller's control link (the gateway) with each running arm held,
// stopped and disabled over its own bridge link, within 90 s in all and 40 s a step.
//
//   co_await prepareFirmwareMaintenance(controllerId, ip);   // FirmwareMaintenanceException
//
// Once "maintenance_begin" has gone out, every failure sends "maintenance_end" (unless the
// gateway has closed, or the controller refused the begin with an error reply) within the time
// left, before anything is disposed, so that the controller never stays in maintenance; a
// failure of that last request is only logged.

#include "core/models/product_profile.h"
#include "core/services/maintenance/firmware_maintenance_runtime.h"
#include "platform/async/durations.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace core {

class RobotCommunicator;

inline constexpr platform::NamedDuration kFirmwareMaintenanceDeadline{"firmware_maintenance.deadline",
                                                                      std::chrono::seconds(90)};
inline constexpr platform::NamedDuration kFirmwareMaintenanceStepLimit{"firmware_maintenance.step",
                                                                       std::chrono::seconds(40)};

// A failed maintenance handshake. `reason` is a snake_case code or the reason of the
// controller's error reply; the text form is "升级维护准备失败：" followed by it.
class FirmwareMaintenanceException : public std::runtime_error {
 public:
  explicit FirmwareMaintenanceException(const QString& reason);
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

using MaintenanceRuntimeConnector = std::function<QCoro::Task<FirmwareMaintenanceRuntime>(ProductArm arm)>;

class FirmwareMaintenanceService {
 public:
  // Owns `gateway` (a control link opened without the serial as first frame) from here on.
  FirmwareMaintenanceService(MaintenanceRuntimeConnector connectRuntime, std::shared_ptr<RobotCommunicator> gateway);
  ~FirmwareMaintenanceService();
  FirmwareMaintenanceService(const FirmwareMaintenanceService&) = delete;
  FirmwareMaintenanceService& operator=(const FirmwareMaintenanceService&) = delete;

  // Completes when every running arm was stopped and disabled and maintenance has been ended on
  // the controller. Runs once ("maintenance_already_attempted" after that, gateway untouched).
  // Every runtime opened, and the gateway, are disposed before it returns or fails. Failures:
  // FirmwareMaintenanceException, or unchanged those of the coordinator steps, the profile
  // reader, opening runtimes and time-outs (platform::TimeoutError).
  QCoro::Task<void> prepare(QString controllerId);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Opens the gateway at `ip` (the controller's control port, serial not sent first) and runs
// prepare with runtimes from connectMaintenanceRuntime. "controller_identity_missing" at once
// without a controller id.
QCoro::Task<void> prepareFirmwareMaintenance(QString controllerId, QString ip);

}  // namespace core
