/*
 * Ties a job to one arm session and tells whether that session is still the one the job began
 * with. capture() stores the selected connection with its coordinator and runtime generation;
 * isCurrent() resolves the selection again and compares the live session with what was stored.
 * Lookups go by arm id when the connection has one and by slot otherwise. listenForReplacement()
 * watches the same sources for a switch to another arm or session, and the busy checks combine the
 * last state frame with the session status. The file also starts the capture runtime while the
 * arm's address may change, and takes the snapshot of motion settings.
 */
#include "core/services/workstation_jobs/workstation_arm_task.h"

#include "core/communication/robot_state_frame.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/vision/capture_runtime_service.h"
#include "platform/providers/providers.h"
#include "platform/text/errors.h"

#include <cmath>
#include <utility>

namespace core {

using platform::ordered_json;

namespace {

const QString kAddressKeptChanging = QStringLiteral("机械臂采集地址持续变化，请重新扫描");

// An empty arm id counts as none.
bool hasArmId(const ArmConnection& connection) { return !connection.armId.isEmpty(); }

// Folds an empty text into none, so that callers have a single case to test.
std::optional<QString> nonEmpty(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  return text;
}

// The member `key` of `object` when `object` is a JSON object that has it, else none.
const ordered_json* member(const ordered_json* object, const char* key) {
  // Null in gives null out, so lookups can be chained: without `operation`, both `activity` and
  // `arm` come out null with no checks in between. The result points into `object` and is valid
  // only as long as that is.
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Only the JSON value true.
bool armTaskFlagSet(const ordered_json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// A JSON text equal to `text`; a number or anything else never is.
bool armTaskTextEquals(const ordered_json* value, const QString& text) {
  return value != nullptr && value->is_string() && QString::fromStdString(value->get<std::string>()) == text;
}

bool activeMember(const ordered_json* object, const char* key) {
  return object != nullptr && object->is_object() && armTaskFlagSet(member(object, key));
}

}  // namespace

// Inside the initializers the names in parentheses are the parameters, so the moves empty those
// and not the members.
WorkstationArmTask::WorkstationArmTask(ArmConnection connection, std::shared_ptr<ArmCommandCoordinator> coordinator,
                                       std::int64_t generation)
    : connection(std::move(connection)), coordinator(std::move(coordinator)), generation(generation) {}

// ---------------------------------------------------------------------------------------------
// Lookups by the keying rule

std::shared_ptr<ArmCommandCoordinator> WorkstationArmTask::_coordinator(const Reader& ref,
                                                                        const ArmConnection& connection) {
  // This choice of key is repeated in the lookups below and has to stay the same in all of them;
  // otherwise a task could pair one arm's status with another arm's coordinator.
  if (hasArmId(connection)) return ref(armCommandCoordinatorForArmIdProvider(connection.armId));
  return ref(armCommandCoordinatorForSlotProvider(connection.slot));
}

std::optional<ArmSessionStatus> WorkstationArmTask::_status(const Reader& ref, const ArmConnection& connection) {
  if (hasArmId(connection)) return ref(armSessionStatusByArmIdProvider).value(connection.armId);
  return ref(armSessionStatusBySlotProvider).value(connection.slot);
}

RobotCommunicatorPtr WorkstationArmTask::_communicator(const Reader& ref, const ArmConnection& connection) {
  // A missing entry becomes a null pointer, so callers test only for null.
  if (hasArmId(connection)) return ref(communicatorByArmIdProvider).value(connection.armId).value_or(nullptr);
  return ref(communicatorBySlotProvider).value(connection.slot).value_or(nullptr);
}

std::optional<Pose> WorkstationArmTask::pose(const Reader& ref) const {
  if (hasArmId(connection)) return ref(endEffectorPoseByArmIdProvider).value(connection.armId);
  return ref(endEffectorPoseBySlotProvider).value(connection.slot);
}

std::optional<std::array<double, 6>> WorkstationArmTask::jointPositions(const Reader& ref) const {
  const std::optional<JointStates> states = hasArmId(connection)
                                                ? ref(jointStatesByArmIdProvider).value(connection.armId)
                                                : ref(jointStatesBySlotProvider).value(connection.slot);
  // All six joints or none: joint 1 goes to index 0 and joint 6 to index 5, and a single missing
  // or non-finite position discards the whole set, so that no caller works with a partly filled
  // array.
  if (!states) return std::nullopt;
  std::array<double, 6> positions{};
  for (int joint = 1; joint <= 6; ++joint) {
    const auto it = states->find(joint);
    if (it == states->end() || !std::isfinite(it->second.position)) return std::nullopt;
    positions[std::size_t(joint - 1)] = it->second.position;
  }
  return positions;
}

// ---------------------------------------------------------------------------------------------
// Selection and identity

bool WorkstationArmTask::_matchesSelection(const ArmConnection& connection, const std::optional<TextMap>& selectedRobot) {
  if (!selectedRobot) return false;
  // A selection without a serial reads as an empty one and so matches only a connection whose
  // serial is empty too.
  if (textMapValue(*selectedRobot, QStringLiteral("serial")).value_or(QString()) != connection.serial) return false;
  if (const auto armId = nonEmpty(textMapValue(*selectedRobot, QStringLiteral("arm_id")))) {
    // The selection names the arm by its controller's arm id, with the serial above.
    return hasArmId(connection) && *armId == connection.controllerArmIdOrKey();
  }
  // Reached only when the selection names no arm id. The slot then decides, and without a slot the
  // matching serial is enough.
  const std::optional<QString> slot = textMapValue(*selectedRobot, QStringLiteral("arm_slot"));
  return !slot || *slot == name(connection.slot);
}

// The active arm id wins; without one, the id of the connection in the active slot is used; a
// connection without an id is taken from the slot itself. Whatever is found must still match the
// selected robot.
std::optional<ArmConnection> WorkstationArmTask::_selectedConnection(const Reader& ref) {
  std::optional<QString> armId = nonEmpty(ref(activeArmIdProvider));
  const ArmSlot slot = ref(activeArmSlotProvider);
  std::optional<ArmConnection> connection = ref(connectedArmsProvider).value(slot);
  if (!armId && connection && hasArmId(*connection)) armId = connection->armId;
  // This overwrites the slot's connection even when the id has no instance. The result is then
  // none, not a fallback to the slot.
  if (armId) connection = ref(connectedArmInstancesProvider).value(*armId);
  if (connection && _matchesSelection(*connection, ref(selectedRobotProvider))) return connection;
  return std::nullopt;
}

// With ids on both sides the ids decide; with none, slot, serial and resource must all agree; an
// id on one side only is a mismatch. A new runtime, state epoch or end effector also ends the
// context. The address and the connection id are not compared, which lets _startCaptureRuntime
// follow a changed address within the same task.
bool WorkstationArmTask::sameJobContext(const ArmConnection& a, const ArmConnection& b) {
  if (!hasArmId(a) && !hasArmId(b)) {
    if (a.slot != b.slot || a.serial != b.serial || a.resource != b.resource) return false;
  } else if (!hasArmId(a) || a.armId != b.armId) {
    return false;
  }
  return a.runtimeId == b.runtimeId && a.stateEpoch == b.stateEpoch && a.eefName == b.eefName;
}

// ---------------------------------------------------------------------------------------------
// Liveness

bool WorkstationArmTask::_hasLiveConnection(const Reader& ref, const ArmConnection& current) const {
  // Comes first because the lookups below use `current`: they must be about the arm this task was
  // made for.
  if (!sameJobContext(connection, current)) return false;
  const std::optional<ArmSessionStatus> status = _status(ref, current);
  if (!status || status->phase != ArmConnectionPhase::operational) return false;
  const RobotCommunicatorPtr link = _communicator(ref, current);
  if (!link) return false;
  // Compares identity: another coordinator object for the same arm does not continue this task.
  if (_coordinator(ref, current) != coordinator) return false;
  if (!sameJobContext(connection, coordinator->connection())) return false;
  // The same coordinator object can move on to another generation, which the pointer comparison
  // above would not notice.
  if (coordinator->runtimeGeneration() != generation) return false;
  if (coordinator->communicator() != link) return false;
  return !coordinator->disposed() && !coordinator->transportLost() && !coordinator->quiescing();
}

// Starts from the selection and not from the stored connection, so a task ends when its arm is
// deselected, even if that arm's session is still up.
bool WorkstationArmTask::isCurrent(const Reader& ref) const {
  const std::optional<ArmConnection> selected = _selectedConnection(ref);
  return selected && _hasLiveConnection(ref, *selected);
}

WorkstationArmTaskPtr WorkstationArmTask::capture(const Reader& ref) {
  const std::optional<ArmConnection> selected = _selectedConnection(ref);
  if (!selected) return nullptr;
  std::shared_ptr<ArmCommandCoordinator> found = _coordinator(ref, *selected);
  if (!found) return nullptr;
  // Read before the next statement moves `found` away.
  const std::int64_t generation = found->runtimeGeneration();
  auto task = std::make_shared<const WorkstationArmTask>(*selected, std::move(found), generation);
  // Applies the test that isCurrent() uses later, so a task handed out was live when it was made.
  // Null also stands for no selection and for no coordinator.
  if (!task->_hasLiveConnection(ref, *selected)) return nullptr;
  return task;
}

std::vector<platform::Subscription> WorkstationArmTask::listenForReplacement(
    platform::ProviderContainer& container, std::function<void()> onReplaced,
    std::function<WorkstationArmTaskPtr()> currentTask) {
  // `currentTask` is asked at each event, so the subscriptions can serve one task after another,
  // and events without a task are ignored. A single switch can reach several listeners, so
  // `onReplaced` may run more than once unless `currentTask` gives null after the first call.
  const Reader ref = Reader::reading(container);
  std::vector<platform::Subscription> subscriptions;
  subscriptions.push_back(
      container.listen(activeArmIdProvider, [onReplaced, currentTask](const std::optional<QString>& next) {
        const WorkstationArmTaskPtr task = currentTask();
        if (!task) return;
        const std::optional<QString> armId = nonEmpty(next);
        // A cleared id is no replacement. A task without an arm id holds an empty one here, so any
        // id that becomes active replaces it.
        if (armId && *armId != task->connection.armId) onReplaced();
      }));
  subscriptions.push_back(container.listen(activeArmSlotProvider, [onReplaced, currentTask, ref](const ArmSlot& next) {
    const WorkstationArmTaskPtr task = currentTask();
    if (!task) return;
    // The slot counts only while no arm id is active, in line with the precedence in
    // _selectedConnection.
    if (!nonEmpty(ref(activeArmIdProvider)) && next != task->connection.slot) onReplaced();
  }));
  subscriptions.push_back(
      container.listen(selectedRobotProvider, [onReplaced, currentTask](const std::optional<TextMap>& next) {
        const WorkstationArmTaskPtr task = currentTask();
        if (!task) return;
        if (!_matchesSelection(task->connection, next)) onReplaced();
      }));
  subscriptions.push_back(container.listen(
      connectedArmInstancesProvider, [onReplaced, currentTask](const ByArmId<ArmConnection>& next) {
        const WorkstationArmTaskPtr task = currentTask();
        if (!task || !hasArmId(task->connection)) return;
        const ArmConnection* entry = next.find(task->connection.armId);
        // A vanished entry is not reported, only a different context under the same id. An arm
        // that has merely gone is left to isCurrent(), which then finds no connection.
        if (entry != nullptr && !sameJobContext(task->connection, *entry)) onReplaced();
      }));
  subscriptions.push_back(
      container.listen(connectedArmsProvider, [onReplaced, currentTask](const BySlot<ArmConnection>& next) {
        const WorkstationArmTaskPtr task = currentTask();
        if (!task || hasArmId(task->connection)) return;
        const ArmConnection* entry = next.find(task->connection.slot);
        if (entry != nullptr && !sameJobContext(task->connection, *entry)) onReplaced();
      }));
  return subscriptions;
}

// ---------------------------------------------------------------------------------------------
// Robot busy

bool WorkstationArmTask::_isMoving(const ordered_json* stopState) {
  return armTaskTextEquals(stopState, QStringLiteral("MOVING")) || armTaskTextEquals(stopState, QStringLiteral("NOT_STOPPED"));
}

bool WorkstationArmTask::_robotBusy(const Reader& ref, const ArmConnection& connection, const ordered_json* frame) {
  // A frame from another session must not speak for this one: unless serial, runtime and epoch all
  // agree, `operation` and `execution` stay null, the flags below read false, and only the session
  // status can report motion.
  const bool sameSession = frame != nullptr && armTaskTextEquals(member(frame, "serial_number"), connection.serial) &&
                           armTaskTextEquals(member(frame, "runtime_id"), connection.runtimeId) &&
                           armTaskTextEquals(member(frame, "state_epoch"), connection.stateEpoch);
  const bool sameBridge = sameSession && armTaskTextEquals(member(frame, "bridge_connection_id"), connection.connectionId);
  const ordered_json* operation = sameSession ? member(frame, "operation") : nullptr;
  const ordered_json* execution = sameSession ? member(frame, "execution") : nullptr;
  const ordered_json* activity = member(operation, "activity");
  const ordered_json* arm = member(activity, "arm");
  const ordered_json* endEffector = member(activity, "end_effector");
  const ordered_json* stopState = member(execution, "stop_state");

  // Declared outside the branch because `fallback` may point to it until the return.
  ordered_json statusStopState;  // null unless the session status gives one
  const ordered_json* fallback = nullptr;
  // Over the current bridge the frame's stop state is preferred and the session status is not
  // asked. After a bridge change both count: with STOPPED in the frame and MOVING in the status
  // the arm is busy, and with the two swapped it is busy as well.
  if (sameBridge && stopState != nullptr && !stopState->is_null()) {
    fallback = stopState;
  } else if (const std::optional<ArmSessionStatus> status = _status(ref, connection)) {
    statusStopState = status->stopState.toStdString();
    fallback = &statusStopState;
  }

  return activeMember(operation, "active") || activeMember(operation, "active_operation") ||
         activeMember(activity, "active") || activeMember(arm, "active") || activeMember(endEffector, "active") ||
         _isMoving(stopState) || _isMoving(fallback);
}

bool WorkstationArmTask::robotBusy(const Reader& ref) const {
  const RobotStateFramePtr& frame = coordinator->lastStateFrame();
  const ordered_json* map = frame && frame->isState() ? &frame->map() : nullptr;
  // Takes the coordinator's connection of this moment, not the stored one: the bridge connection
  // id may have changed within the same job context, and the frame is compared with the newer id.
  return _robotBusy(ref, coordinator->connection(), map);
}

bool WorkstationArmTask::selectedRobotBusy(const Reader& ref) {
  const std::optional<ArmConnection> selected = _selectedConnection(ref);
  if (!selected) return false;
  const std::shared_ptr<ArmCommandCoordinator> found = _coordinator(ref, *selected);
  // The shared pointer is held by value so that the frame outlives the JSON pointer taken from it.
  // Without a coordinator there is no frame, and the session status alone decides.
  RobotStateFramePtr frame = found ? found->lastStateFrame() : nullptr;
  const ordered_json* map = frame && frame->isState() ? &frame->map() : nullptr;
  return _robotBusy(ref, *selected, map);
}

// ---------------------------------------------------------------------------------------------
// Capture scan

QCoro::Task<ArmConnection> WorkstationArmTask::_startCaptureRuntime(WorkstationArmTaskPtr task,
                                                                    std::shared_ptr<CaptureRuntimeService> captureRuntime,
                                                                    std::function<void()> ensureCurrent) {
  const std::shared_ptr<ArmCommandCoordinator> coordinator = task->coordinator;
  for (int attempts = 0;; ++attempts) {
    // Two rounds at most: if the address changes during rounds 0 and 1, the loop comes back with
    // `attempts` at 2 and gives up here.
    if (attempts >= 2) throw WorkstationStateError(kAddressKeptChanging);
    ensureCurrent();
    // A copy, because the coordinator's connection can change during the waits. The round compares
    // against this address and returns this connection.
    const ArmConnection connection = coordinator->connection();
    const QString address = connection.ip;
    const QString serial = connection.serial;
    auto addressChanged = [&] { return coordinator->connection().ip != address; };

    bool changed = false;
    std::exception_ptr failure;
    try {
      const CaptureRuntimeStatus started = co_await captureRuntime->startRuntime(address, serial);
      ensureCurrent();
      // A start that succeeded at the old address is of no use for the new one, so the round is
      // repeated whatever the result says.
      if (addressChanged()) {
        // A result that is not ok but has the status "ready" needs no wait. After a wait the
        // address is compared once more, since it can change in that time too.
        changed = true;
      } else if (!started.ok && started.status != QLatin1String("ready")) {
        co_await captureRuntime->waitUntilRuntimeReady(address, serial);
        ensureCurrent();
        changed = addressChanged();
      }
    } catch (const WorkstationArmTaskExpired&) {
      // Passed on before the catch-all below, which would otherwise keep it as a start failure
      // that an address change could turn into another round.
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Asked first, so that if the task is no longer current this call's exception takes
      // precedence over the start failure. The failure reaches the caller only if the address
      // stayed the same; otherwise it is put down to the old address and another round follows.
      ensureCurrent();
      if (!addressChanged()) std::rethrow_exception(failure);
      changed = true;
    }
    if (!changed) co_return connection;
  }
}

// ---------------------------------------------------------------------------------------------
// Motion settings

WorkstationMotionSettings WorkstationMotionSettings::capture(const platform::ProviderReader& ref,
                                                             const WorkstationArmTask& task) {
  WorkstationMotionSettings settings;
  settings.speedMode = ref(activeSpeedModeProvider);
  settings.deviceConfig = ref(deviceConfigProvider);
  // The tool comes from the task's stored connection, while the speed mode and device
  // configuration are the ones active now.
  settings.toolId = task.connection.eefName;
  // An unknown speed mode leaves this entry empty without failing. The error appears only when
  // speedParams() is called, so a snapshot can be taken and its device configuration used
  // regardless.
  settings.speedParamsEntry = ref(speedParamsProvider).value(settings.speedMode);
  return settings;
}

SpeedParams WorkstationMotionSettings::speedParams() const {
  if (!speedParamsEntry) throw platform::FormatException(QStringLiteral("不支持的速度模式: ") + speedMode);
  return *speedParamsEntry;
}

}  // namespace core
