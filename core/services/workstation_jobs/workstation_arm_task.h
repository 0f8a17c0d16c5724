#pragma once

// A workstation job (assembly, print-bed pickup) pinned to one arm session. A job scans with the
// arm's wrist camera, asks the local workstation service for a plan and moves the arm through
// it; between two of those steps the operator may select another arm, the arm may reconnect, the
// controller may restart its runtime or the coordinator may be fenced. A task holds the arm's
// connection as selected when the job started, the coordinator that served it then (by identity)
// and that coordinator's runtime generation, and every step asks it whether it is still current:
//
//   auto task = WorkstationArmTask::capture(reader);              // none without a live arm
//   ...
//   if (!task->isCurrent(reader)) throw WorkstationArmTaskExpired();
//
// Lookups follow one keying rule: a connection with a non-empty arm id is looked up by its arm
// id, one without by its slot. Everything reads the arm-state providers through the caller's
// reader (read, never watched) and runs on the UI event loop.

#include "core/communication/io_errors.h"
#include "core/models/arm_connection.h"
#include "core/models/device_config.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/pose.h"
#include "platform/async/subscription.h"
#include "platform/providers/provider_reader.h"
#include "platform/text/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform {
class ProviderContainer;
}

namespace core {

class ArmCommandCoordinator;
class CaptureRuntimeService;

// The job's arm session is gone. A page ends an action that fails with it without any text.
class WorkstationArmTaskExpired : public std::exception {
 public:
  const char* what() const noexcept override { return "WorkstationArmTaskExpired"; }
};

// A step of a workstation job met a state in which it cannot go on (an address that kept changing,
// a step asked for before the one it needs). Its text form is "Bad state: " followed by the message,
// as the job pages show it.
class WorkstationStateError : public StateError {
 public:
  explicit WorkstationStateError(const QString& message) : StateError(QStringLiteral("Bad state: ") + message) {}
};

class WorkstationArmTask;
using WorkstationArmTaskPtr = std::shared_ptr<const WorkstationArmTask>;

class WorkstationArmTask {
 public:
  using Reader = platform::ProviderReader;

  WorkstationArmTask(ArmConnection connection, std::shared_ptr<ArmCommandCoordinator> coordinator,
                     std::int64_t generation);

  // The arm as selected when the task was captured.
  const ArmConnection connection;
  // The coordinator that served it then; compared by identity.
  const std::shared_ptr<ArmCommandCoordinator> coordinator;
  // The coordinator's runtime generation at capture.
  const std::int64_t generation;

  // A task for the selected arm, or none when no live arm is selected. Never fails.
  static WorkstationArmTaskPtr capture(const Reader& ref);

  // One listener on each of the five providers that tell of a replaced arm; `onReplaced` is
  // called when the task `currentTask` gives (none: nothing happens) no longer belongs to the
  // selection. Only changes count, not the values at registration. The page keeps the returned
  // subscriptions for as long as it lives (one registration per page).
  static std::vector<platform::Subscription> listenForReplacement(platform::ProviderContainer& container,
                                                                  std::function<void()> onReplaced,
                                                                  std::function<WorkstationArmTaskPtr()> currentTask);

  // The robot-busy test for the selected arm, for steps without a task.
  static bool selectedRobotBusy(const Reader& ref);

  // Same arm (arm id, or slot, serial and resource without one), runtime id, state epoch and
  // end-effector name. The address and the bridge connection id do not count.
  static bool sameJobContext(const ArmConnection& a, const ArmConnection& b);

  // Starts the controller's capture runtime for the task's arm and completes with `scan` of the
  // arm's connection. The arm's address may change while the runtime starts (a reconnect rebinds
  // the coordinator's connection): an attempt that saw it change is made again with the new
  // address, at most twice in all ("机械臂采集地址持续变化，请重新扫描" after that, `scan` never
  // called). `ensureCurrent` throws WorkstationArmTaskExpired once the caller's task is gone; it
  // is called before and after every stage.
  template <typename T>
  static QCoro::Task<T> scanWithCaptureRuntime(WorkstationArmTaskPtr task,
                                               std::shared_ptr<CaptureRuntimeService> captureRuntime,
                                               std::function<void()> ensureCurrent,
                                               std::function<QCoro::Task<T>(ArmConnection)> scan) {
    const ArmConnection connection =
        co_await _startCaptureRuntime(std::move(task), std::move(captureRuntime), std::move(ensureCurrent));
    co_return co_await scan(connection);
  }

  // Whether the selected arm is still this task's arm session. Never fails.
  bool isCurrent(const Reader& ref) const;
  // The live end-effector pose of the task's arm, or none.
  std::optional<Pose> pose(const Reader& ref) const;
  // The live positions of joints 1 to 6 of the task's arm (radians), or none unless all six are
  // known and finite.
  std::optional<std::array<double, 6>> jointPositions(const Reader& ref) const;
  // The robot-busy test for the task's arm, from its coordinator's newest state frame.
  bool robotBusy(const Reader& ref) const;

  // ---- Inner steps ---------------------------------------------------------------------------

  // The selected arm's connection when it matches the selected-robot map, else none.
  static std::optional<ArmConnection> _selectedConnection(const Reader& ref);
  static bool _matchesSelection(const ArmConnection& connection, const std::optional<TextMap>& selectedRobot);
  static std::shared_ptr<ArmCommandCoordinator> _coordinator(const Reader& ref, const ArmConnection& connection);
  static std::optional<ArmSessionStatus> _status(const Reader& ref, const ArmConnection& connection);
  static RobotCommunicatorPtr _communicator(const Reader& ref, const ArmConnection& connection);
  bool _hasLiveConnection(const Reader& ref, const ArmConnection& current) const;
  // `frame`: the newest state frame's map, or none.
  static bool _robotBusy(const Reader& ref, const ArmConnection& connection, const platform::ordered_json* frame);
  // "MOVING" and "NOT_STOPPED".
  static bool _isMoving(const platform::ordered_json* stopState);
  // Steps 1 to 8 of the capture scan: the connection to scan with once the runtime is ready.
  static QCoro::Task<ArmConnection> _startCaptureRuntime(WorkstationArmTaskPtr task,
                                                         std::shared_ptr<CaptureRuntimeService> captureRuntime,
                                                         std::function<void()> ensureCurrent);
};

// What an arm execution reads once, before its first command, so that a setting changed while it
// runs does not change the running job.
struct WorkstationMotionSettings {
  DeviceConfig deviceConfig;
  QString speedMode;  // "safe", "normal" or "sport"
  QString toolId;     // the end-effector name of the task's arm; may be empty
  std::optional<SpeedParams> speedParamsEntry;  // none when the speed mode has no entry

  // Never fails; a missing speed-parameter entry fails later, at speedParams().
  static WorkstationMotionSettings capture(const platform::ProviderReader& ref, const WorkstationArmTask& task);
  // platform::FormatException "不支持的速度模式: " + mode when the mode has no parameters.
  SpeedParams speedParams() const;
};

}  // namespace core
