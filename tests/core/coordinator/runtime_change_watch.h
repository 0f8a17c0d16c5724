#pragma once

// For a coordinator on a link of its own, outside the providers: the state listener's part of
// telling it about a new runtime, and whether it holds a time anchor to send targets with.

#include "core/services/arm_command_coordinator.h"
#include "platform/text/json.h"

#include <QString>

#include <memory>

namespace coordinator_test {

// Reports each frame of another runtime or state epoch than the last one seen to the coordinator.
class RuntimeChangeWatch {
 public:
  RuntimeChangeWatch(core::RobotCommunicator& link, const std::shared_ptr<core::ArmCommandCoordinator>& coordinator)
      : runtimeId(coordinator->connection().runtimeId), stateEpoch(coordinator->connection().stateEpoch) {
    subscription_ = link.stateStream().listen(
        [this, weak = std::weak_ptr<core::ArmCommandCoordinator>(coordinator)](const platform::ordered_json& frame) {
          const auto runtime = platform::optString(frame, "runtime_id");
          const auto epoch = platform::optString(frame, "state_epoch");
          if (!runtime || !epoch || (*runtime == runtimeId && *epoch == stateEpoch)) return;
          runtimeId = *runtime;
          stateEpoch = *epoch;
          if (const auto coordinator = weak.lock()) coordinator->invalidateForRuntimeChange(runtimeId, stateEpoch);
        });
  }
  RuntimeChangeWatch(const RuntimeChangeWatch&) = delete;
  RuntimeChangeWatch& operator=(const RuntimeChangeWatch&) = delete;

  // The runtime and epoch of the newest frame (at first, the connection's).
  QString runtimeId;
  QString stateEpoch;

 private:
  platform::Subscription subscription_;
};

// Whether the coordinator holds a time anchor to send a target with.
inline bool anchorKnown(const core::ArmCommandCoordinator& coordinator) {
  try {
    coordinator.freezeTargetAnchor();
    return true;
  } catch (const core::ArmCommandException&) {
    return false;
  }
}

}  // namespace coordinator_test
