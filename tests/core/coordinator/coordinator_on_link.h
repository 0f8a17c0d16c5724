#pragma once

// For a coordinator on a link of its own, outside the providers: the arm with its coordinator and
// what that reported, the state listener's part of telling it about a new runtime, and whether it
// holds a time anchor to send targets with.

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/text/json.h"

#include <QString>

#include <memory>
#include <vector>

namespace coordinator_test {

// An arm's link and connection with a coordinator on them (taking the arm as operational), and
// the failures and acceptances it reported. The reports are shared with the coordinator's
// callbacks, which a late report may call after the test.
class LinkedArm {
 public:
  LinkedArm(std::shared_ptr<core::RobotCommunicator> armLink, core::ArmConnection armConnection)
      : link(std::move(armLink)), connection(std::move(armConnection)) {
    coordinator = core::ArmCommandCoordinator::create(
        link, connection, [] { return true; },
        [reports = reports_](const core::ArmCommandException& e) { reports->failures.push_back(e); },
        [reports = reports_](const core::ArmCommandResult& r) { reports->acceptances.push_back(r); });
  }

  const std::vector<core::ArmCommandException>& failures() const { return reports_->failures; }
  std::vector<QString> failureReasons() const {
    std::vector<QString> out;
    for (const core::ArmCommandException& e : reports_->failures) out.push_back(e.reason());
    return out;
  }
  const std::vector<core::ArmCommandResult>& acceptances() const { return reports_->acceptances; }

  std::shared_ptr<core::RobotCommunicator> link;
  core::ArmConnection connection;
  std::shared_ptr<core::ArmCommandCoordinator> coordinator;

 private:
  struct Reports {
    std::vector<core::ArmCommandException> failures;
    std::vector<core::ArmCommandResult> acceptances;
  };
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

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
