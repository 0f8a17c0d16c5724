/*
 * Holds the live arm values in writable providers and derives from them what applies to the active
 * arm. Values are kept by arm id, by slot and singly; a derived provider watches the active arm id
 * and slot and tries the id's entry first, then the slot's, then the single value where one
 * exists. Session status is read with or without its frame clock, so that the label and readiness
 * need not follow every state frame. Derived providers build on one another: the pick of the
 * connection also decides the label, the arm model and the fallback resource key.
 */
#include "core/providers/arm_state_providers.h"

#include "core/providers/arm_session_status_label.h"

namespace core {

using platform::NotifierProvider;
using platform::Provider;
using platform::Ref;
using platform::StateProvider;

// ---- notifiers ----

JointStates JointStatesNotifier::build(Ref&) { return {}; }

void JointStatesNotifier::updateAll(const JointStates& states) { setState(JointStates(states)); }

BySlot<JointStates> JointStatesBySlotNotifier::build(Ref&) { return {}; }

void JointStatesBySlotNotifier::updateAll(ArmSlot slot, const JointStates& states) {
  // Replaces the slot's joint states as a whole and leaves the other slots' entries alone; a slot
  // seen for the first time is added at the end of the map.
  setState(state().with(slot, JointStates(states)));
}

void JointStatesBySlotNotifier::removeSlot(ArmSlot slot) { setState(state().without(slot)); }

ByArmId<ArmManualControlState> ArmManualControlStatesNotifier::build(Ref&) { return {}; }

// A key without an entry reads as the default state, armEnabled false; reading it stores nothing.
ArmManualControlState ArmManualControlStatesNotifier::stateFor(const QString& resourceKey) const {
  return state().value(resourceKey).value_or(ArmManualControlState{});
}

void ArmManualControlStatesNotifier::update(const QString& resourceKey,
                                            const std::function<ArmManualControlState(ArmManualControlState)>& change) {
  // `change` gets the stored state, or the default for a new key, so a first update needs no
  // setup. It runs before setState: if it throws, or is an empty function, the stored map stays as
  // it was.
  setState(state().with(resourceKey, change(stateFor(resourceKey))));
}

// Drops the entry instead of storing a disabled one; stateFor then returns the default for this
// key again.
void ArmManualControlStatesNotifier::reset(const QString& resourceKey) { setState(state().without(resourceKey)); }

// ---- state holders ----

const StateProvider<BySlot<ArmConnection>> connectedArmsProvider{BySlot<ArmConnection>{}};
const StateProvider<ByArmId<ArmConnection>> connectedArmInstancesProvider{ByArmId<ArmConnection>{}};
const StateProvider<BySlot<RobotCommunicatorPtr>> communicatorBySlotProvider{BySlot<RobotCommunicatorPtr>{}};
const StateProvider<ByArmId<RobotCommunicatorPtr>> communicatorByArmIdProvider{ByArmId<RobotCommunicatorPtr>{}};
const StateProvider<RobotCommunicatorPtr> communicatorProvider{[](Ref&) { return RobotCommunicatorPtr(); }};
// With no arm id set at start, the derived providers look up the left slot until this is written.
const StateProvider<ArmSlot> activeArmSlotProvider{ArmSlot::left};
const StateProvider<std::optional<QString>> activeArmIdProvider{
    [](Ref&) { return std::optional<QString>(); }};
const StateProvider<std::optional<TextMap>> selectedRobotProvider{[](Ref&) { return std::optional<TextMap>(); }};
// Read by activeArmConnectionStatusProvider only while no active connection is found; with one,
// the text comes from the session status.
const StateProvider<QString> connectionStatusProvider{QStringLiteral("未连接")};
const StateProvider<BySlot<ArmSessionStatus>> armSessionStatusBySlotProvider{BySlot<ArmSessionStatus>{}};
const StateProvider<ByArmId<ArmSessionStatus>> armSessionStatusByArmIdProvider{ByArmId<ArmSessionStatus>{}};
const StateProvider<ByArmId<JointStates>> jointStatesByArmIdProvider{ByArmId<JointStates>{}};
const StateProvider<BySlot<Pose>> endEffectorPoseBySlotProvider{BySlot<Pose>{}};
const StateProvider<ByArmId<Pose>> endEffectorPoseByArmIdProvider{ByArmId<Pose>{}};
const StateProvider<std::optional<Pose>> endEffectorPoseProvider{[](Ref&) { return std::optional<Pose>(); }};
const StateProvider<BySlot<MotorState>> gripperStateBySlotProvider{BySlot<MotorState>{}};
const StateProvider<ByArmId<MotorState>> gripperStateByArmIdProvider{ByArmId<MotorState>{}};
const StateProvider<std::optional<MotorState>> gripperStateProvider{
    [](Ref&) { return std::optional<MotorState>(); }};
const StateProvider<BySlot<MotorState>> endEffectorStateBySlotProvider{BySlot<MotorState>{}};
const StateProvider<ByArmId<MotorState>> endEffectorStateByArmIdProvider{ByArmId<MotorState>{}};
const StateProvider<std::optional<MotorState>> endEffectorStateProvider{
    [](Ref&) { return std::optional<MotorState>(); }};
const StateProvider<BySlot<double>> stateHzBySlotProvider{BySlot<double>{}};
const StateProvider<ByArmId<double>> stateHzByArmIdProvider{ByArmId<double>{}};
const StateProvider<double> stateHzProvider{0.0};
const StateProvider<BySlot<std::vector<RobotDiagnosticEvent>>> robotDiagnosticsBySlotProvider{
    BySlot<std::vector<RobotDiagnosticEvent>>{}};
const StateProvider<ByArmId<std::vector<RobotDiagnosticEvent>>> robotDiagnosticsByArmIdProvider{
    ByArmId<std::vector<RobotDiagnosticEvent>>{}};
const StateProvider<std::vector<RobotDiagnosticEvent>> robotDiagnosticsProvider{
    [](Ref&) { return std::vector<RobotDiagnosticEvent>(); }};
const StateProvider<std::optional<RobotDiagnosticEvent>> latestRobotDiagnosticProvider{
    [](Ref&) { return std::optional<RobotDiagnosticEvent>(); }};
// The value must be a key of speedParamsProvider's map, or a lookup of its limits finds no entry.
const StateProvider<QString> speedModeProvider{QStringLiteral("normal")};
// What was asked for, not always what is in force: armControlModeProvider overrides it for a v3
// arm.
const StateProvider<ArmControlMode> requestedArmControlModeProvider{ArmControlMode::dynamic};

// ---- notifier holders ----

const NotifierProvider<JointStatesNotifier> jointStatesProvider;
const NotifierProvider<JointStatesBySlotNotifier> jointStatesBySlotProvider;
const NotifierProvider<ArmManualControlStatesNotifier> armManualControlStatesProvider;

// ---- derived ----

namespace {

// The entry of the active arm id when that id is a key of the by-arm-id map; else the entry of
// the active slot; else the single-arm value.
template <typename V>
V pickActive(Ref& ref, const StateProvider<ByArmId<V>>& byArmId, const V* bySlotEntry, const V& single) {
  // The id is watched even while it is none, so that setting it later works the pick out again.
  const auto armId = ref.watch(activeArmIdProvider);
  if (armId.has_value()) {
    // The local map keeps `entry` valid until the return has copied the value out. An id without
    // an entry is not an error; it falls through to the slot.
    const auto map = ref.watch(byArmId);
    if (const V* entry = map.find(*armId)) return *entry;
  }
  // `bySlotEntry` points into a map of the caller, which must stay alive during this call; null
  // means the slot has no entry.
  if (bySlotEntry != nullptr) return *bySlotEntry;
  return single;
}

// Gripper and end-effector state: arm id entry; else, when the active slot holds a connected
// arm, its slot entry (none when absent); else the single-arm state.
std::optional<MotorState> pickActiveMotorState(Ref& ref, const StateProvider<ByArmId<MotorState>>& byArmId,
                                               const StateProvider<BySlot<MotorState>>& bySlot,
                                               const StateProvider<std::optional<MotorState>>& single) {
  const auto armId = ref.watch(activeArmIdProvider);
  if (armId.has_value()) {
    const auto map = ref.watch(byArmId);
    if (const MotorState* entry = map.find(*armId)) return *entry;
  }
  const ArmSlot slot = ref.watch(activeArmSlotProvider);
  // A connected slot ends the search even without an entry. With the left slot active and
  // connected but no gripper entry for it, the result is none although the single gripper state
  // may hold a value; falling through would show that value as this arm's.
  if (ref.watch(connectedArmsProvider).contains(slot)) return ref.watch(bySlot).value(slot);
  return ref.watch(single);
}

}  // namespace

const Provider<std::optional<ArmConnection>> activeArmInstanceProvider{[](Ref& ref) -> std::optional<ArmConnection> {
  const auto armId = ref.watch(activeArmIdProvider);
  if (!armId.has_value()) return std::nullopt;
  // An id that is not in the map gives none, which lets activeArmConnectionProvider go on to the
  // slot.
  return ref.watch(connectedArmInstancesProvider).value(*armId);
}};

const Provider<std::optional<ArmConnection>> activeArmConnectionProvider{[](Ref& ref) -> std::optional<ArmConnection> {
  if (auto instance = ref.watch(activeArmInstanceProvider)) return instance;
  const ArmSlot slot = ref.watch(activeArmSlotProvider);
  return ref.watch(connectedArmsProvider).value(slot);
}};

const Provider<std::optional<ArmSessionStatus>> activeArmIdSessionStatusProvider{
    [](Ref& ref) -> std::optional<ArmSessionStatus> {
      const auto armId = ref.watch(activeArmIdProvider);
      if (!armId.has_value()) return std::nullopt;
      // Looks at the arm id alone: none here means no id or no status under it, even if the active
      // slot has a status.
      return ref.watch(armSessionStatusByArmIdProvider).value(*armId);
    }};

const Provider<std::optional<ArmSessionStatus>> activeArmSessionStatusProvider{
    [](Ref& ref) -> std::optional<ArmSessionStatus> {
      if (auto status = ref.watch(activeArmIdSessionStatusProvider)) return status;
      const ArmSlot slot = ref.watch(activeArmSlotProvider);
      return ref.watch(armSessionStatusBySlotProvider).value(slot);
    }};

namespace {

// Works on a copy, so the map's entry keeps its clock. With both clock fields set to fixed values,
// two statuses that differ only there compare equal: sequence numbers 41 and 42 both become 0. A
// null pointer, the result of a failed find, becomes none.
std::optional<ArmSessionStatus> withoutFrameClock(const ArmSessionStatus* status) {
  if (status == nullptr) return std::nullopt;
  ArmSessionStatus out = *status;
  out.stateSeq = 0;
  out.lastOperationalAt.reset();
  return out;
}

}  // namespace

// The same pick as activeArmSessionStatusProvider, each map read through a selection of the one
// entry without its frame clock: a frame that moves only the clock stops at the selection.
const Provider<std::optional<ArmSessionStatus>> activeArmSessionStatusApartFromFrameClockProvider{
    [](Ref& ref) -> std::optional<ArmSessionStatus> {
      const auto armId = ref.watch(activeArmIdProvider);
      if (armId.has_value()) {
        // The selector holds its own copy of the id, so it does not depend on the local `armId`
        // after this run. Watching the whole map here instead would let each frame of every arm
        // through.
        auto status = ref.watch(armSessionStatusByArmIdProvider.select(
            [id = *armId](const ByArmId<ArmSessionStatus>& map) { return withoutFrameClock(map.find(id)); }));
        if (status) return status;
      }
      const ArmSlot slot = ref.watch(activeArmSlotProvider);
      return ref.watch(armSessionStatusBySlotProvider.select(
          [slot](const BySlot<ArmSessionStatus>& map) { return withoutFrameClock(map.find(slot)); }));
    }};

const Provider<QString> activeArmConnectionStatusProvider{[](Ref& ref) {
  // The connection is checked first because a missing status alone does not mean there is no arm:
  // a connected arm without a status still gets its text from armSessionStatusLabel, which is then
  // passed none.
  if (!ref.watch(activeArmConnectionProvider).has_value()) return ref.watch(connectionStatusProvider);
  return armSessionStatusLabel(ref.watch(activeArmSessionStatusApartFromFrameClockProvider));
}};

const Provider<bool> activeArmOperationalProvider{[](Ref& ref) {
  const auto status = ref.watch(activeArmSessionStatusApartFromFrameClockProvider);
  // The operational phase alone is not enough, motionReady must hold too; without a status the
  // answer is false.
  return status.has_value() && status->phase == ArmConnectionPhase::operational && status->motionReady;
}};

const Provider<JointStates> activeJointStatesProvider{[](Ref& ref) {
  const ArmSlot slot = ref.watch(activeArmSlotProvider);
  const auto bySlot = ref.watch(jointStatesBySlotProvider);
  const auto single = ref.watch(jointStatesProvider);
  // `bySlot` is a named local because find returns a pointer into it; calling find on a temporary
  // map would leave that pointer dangling before pickActive reads it.
  return pickActive<JointStates>(ref, jointStatesByArmIdProvider, bySlot.find(slot), single);
}};

const Provider<double> activeStateHzProvider{[](Ref& ref) {
  const ArmSlot slot = ref.watch(activeArmSlotProvider);
  const auto bySlot = ref.watch(stateHzBySlotProvider);
  return pickActive<double>(ref, stateHzByArmIdProvider, bySlot.find(slot), ref.watch(stateHzProvider));
}};

const Provider<std::optional<Pose>> activeEndEffectorPoseProvider{[](Ref& ref) -> std::optional<Pose> {
  const auto armId = ref.watch(activeArmIdProvider);
  if (armId.has_value()) {
    // Unlike the motor states, a pose missing at one level always falls through to the next, even
    // when the active slot holds a connected arm.
    if (auto pose = ref.watch(endEffectorPoseByArmIdProvider).value(*armId)) return pose;
  }
  const ArmSlot slot = ref.watch(activeArmSlotProvider);
  if (auto pose = ref.watch(endEffectorPoseBySlotProvider).value(slot)) return pose;
  return ref.watch(endEffectorPoseProvider);
}};

const Provider<std::optional<MotorState>> activeGripperStateProvider{[](Ref& ref) {
  return pickActiveMotorState(ref, gripperStateByArmIdProvider, gripperStateBySlotProvider, gripperStateProvider);
}};

const Provider<std::optional<MotorState>> activeEndEffectorStateProvider{[](Ref& ref) {
  return pickActiveMotorState(ref, endEffectorStateByArmIdProvider, endEffectorStateBySlotProvider,
                              endEffectorStateProvider);
}};

const Provider<RobotCommunicatorPtr> activeArmIdCommunicatorProvider{[](Ref& ref) -> RobotCommunicatorPtr {
  const auto armId = ref.watch(activeArmIdProvider);
  if (!armId.has_value()) return nullptr;
  // A missing entry and a stored null link both come out as null, so callers have one case to
  // test.
  return ref.watch(communicatorByArmIdProvider).value(*armId).value_or(nullptr);
}};

const Provider<RobotCommunicatorPtr> activeCommunicatorProvider{[](Ref& ref) -> RobotCommunicatorPtr {
  // A null link counts as not found, so a null stored under the arm id still lets the slot's link,
  // then the single one, be used.
  if (auto link = ref.watch(activeArmIdCommunicatorProvider)) return link;
  const ArmSlot slot = ref.watch(activeArmSlotProvider);
  if (auto link = ref.watch(communicatorBySlotProvider).value(slot).value_or(nullptr)) return link;
  return ref.watch(communicatorProvider);
}};

const Provider<std::optional<QString>> activeArmResourceKeyProvider{[](Ref& ref) -> std::optional<QString> {
  const auto armId = ref.watch(activeArmIdProvider);
  // A non-empty active id is the key at once, without a check that such an arm is connected.
  if (armId.has_value() && !armId->isEmpty()) return armId;
  const auto connection = ref.watch(activeArmConnectionProvider);
  if (!connection.has_value()) return std::nullopt;
  if (!connection->armId.isEmpty()) return connection->armId;
  // An arm without an id is told apart by side and serial. The form must stay the one
  // armResourceKey gives, or entries stored under one key are not found under the other.
  return QStringLiteral("legacy:") + name(connection->slot) + QLatin1Char(':') + connection->serial;
}};

const Provider<ArmManualControlState> activeArmManualControlStateProvider{[](Ref& ref) {
  const auto key = ref.watch(activeArmResourceKeyProvider);
  // No key and no entry both read as not enabled.
  if (!key.has_value()) return ArmManualControlState{};
  return ref.watch(armManualControlStatesProvider).value(*key).value_or(ArmManualControlState{});
}};

// The mode the operator chose, whatever a page's hold did: a hold never raises it.
const Provider<QString> activeSpeedModeProvider{[](Ref& ref) { return ref.watch(speedModeProvider); }};

// The numbers stand in the order acc, jerk, vel: "normal" gives acc 30, jerk 50 and vel 10.
// Swapping fields in SpeedParams would silently change their meaning.
const Provider<OrderedMap<QString, SpeedParams>> speedParamsProvider{[](Ref&) {
  return OrderedMap<QString, SpeedParams>{
      {QStringLiteral("safe"), SpeedParams{5.0, 5.0, 3.0}},
      {QStringLiteral("normal"), SpeedParams{30.0, 50.0, 10.0}},
      {QStringLiteral("sport"), SpeedParams{80.0, 100.0, 20.0}},
  };
}};

const Provider<ArmModel> activeArmModelProvider{[](Ref& ref) {
  // A connected arm's own model wins over the selected robot's "arm_model" text, which serves only
  // while no connection is found.
  if (const auto connection = ref.watch(activeArmConnectionProvider)) return connection->armModel;
  const auto selected = ref.watch(selectedRobotProvider);
  if (!selected.has_value()) return armModelFromName(std::nullopt);
  return armModelFromName(textMapValue(*selected, QStringLiteral("arm_model")));
}};

const Provider<ArmControlMode> armControlModeProvider{[](Ref& ref) {
  // The requested mode is left as stored, so it applies again once an arm of another model is
  // active.
  if (ref.watch(activeArmModelProvider) == ArmModel::v3) return ArmControlMode::dynamic;
  return ref.watch(requestedArmControlModeProvider);
}};

std::optional<ArmSlot> connectedSlotForSerial(const BySlot<ArmConnection>& connectedArms, const QString& serial) {
  for (const auto& [slot, connection] : connectedArms) {
    if (connection.serial == serial) return slot;
  }
  return std::nullopt;
}

}  // namespace core
