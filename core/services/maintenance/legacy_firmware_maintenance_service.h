#pragma once

// Stops the arm control services of a controller that still runs the old updater, before it is
// migrated: the controller's identity and product profile are checked, then each arm of the
// profile is shut down over the control link. A controller without a product profile is
// migrated as it is. Failures are FirmwareOtaExceptions with their Chinese text.
//
//   const QString controllerId = co_await prepareLegacyFirmwareMaintenance(knownId, ip);

#include "platform/async/durations.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace core {

class RobotCommunicator;

// Each request's wait for its answer.
inline constexpr platform::NamedDuration kLegacyFirmwareMaintenanceReplyLimit{"legacy_firmware_maintenance.reply",
                                                                              std::chrono::seconds(20)};

class LegacyFirmwareMaintenanceService {
 public:
  // Owns `link` (a control link opened without the serial as first frame) from here on.
  explicit LegacyFirmwareMaintenanceService(std::shared_ptr<RobotCommunicator> link);

  // The controller id the controller reports; `controllerId`, when given and not empty, must be
  // that one. The link is disposed on every path.
  QCoro::Task<QString> prepare(std::optional<QString> controllerId);

 private:
  std::shared_ptr<RobotCommunicator> link_;
};

// Opens the control link at `ip` with the controller id as its serial (an empty one makes
// opening fail: "Robot serial must not be empty") and runs prepare.
QCoro::Task<QString> prepareLegacyFirmwareMaintenance(std::optional<QString> controllerId, QString ip);

}  // namespace core
