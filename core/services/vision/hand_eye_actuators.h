#pragma once

// The zero-gravity callbacks of a HandEyeCalibrationService routed to an arm's command
// coordinator as one owner: the command through send(), the cancel as "cancel_operation"
// followed by the wait until the operation has stopped (at most 10 s), the release as
// releaseOwner(). A coordinator that is gone fails the command and the cancel (the service then
// keeps the operation id) and makes the release a no-op.
//
// With `runtimeGeneration` the callbacks serve only that runtime of the arm: once the coordinator
// is gone or its runtime generation moved on, the command and the cancel (before it and again
// before the wait) fail with "机械臂控制会话未就绪" instead of commanding an arm whose session
// changed.

#include "core/services/vision/hand_eye_calibration_service.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace core {

class ArmCommandCoordinator;

// The arm the callbacks command: its coordinator and, when given, the one runtime generation of
// it they serve. Read at every call: its owner may move it on to the arm's next runtime (a visit
// that the operator resumes after a restart).
struct HandEyeArmBinding {
  std::weak_ptr<ArmCommandCoordinator> coordinator;
  std::optional<std::int64_t> runtimeGeneration;
};

// `options` with its three actuator callbacks set.
HandEyeCalibrationService::Options withCoordinatorActuators(HandEyeCalibrationService::Options options,
                                                            std::shared_ptr<const HandEyeArmBinding> arm, QString owner);
// The same for a fixed arm.
HandEyeCalibrationService::Options withCoordinatorActuators(HandEyeCalibrationService::Options options,
                                                            std::weak_ptr<ArmCommandCoordinator> coordinator,
                                                            QString owner,
                                                            std::optional<std::int64_t> runtimeGeneration = std::nullopt);

}  // namespace core
