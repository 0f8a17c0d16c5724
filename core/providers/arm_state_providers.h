#pragma once

// The live picture of the connected arms: which arms are connected and through which links,
// which arm is active, each arm's session status, motor states, pose, state rate and controller
// diagnostics, the manual-control state and speed settings, and the "active" providers that pick
// the active arm's entry out of the per-arm maps.
//
// Every per-arm item exists up to three times: by arm id (product-profile arms), by slot, and as
// a single-arm copy that always describes the active arm. Maps are never changed in place: every
// write stores a new map (OrderedMap::with / without).

#include "core/models/arm_connection.h"
#include "core/models/arm_enums.h"
#include "core/models/arm_session_status.h"
#include "core/models/motor_state.h"
#include "core/models/robot_diagnostic_event.h"
#include "core/models/text_map.h"
#include "core/providers/ordered_map.h"
#include "core/providers/pose.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace core {

class RobotCommunicator;
using RobotCommunicatorPtr = std::shared_ptr<RobotCommunicator>;

// True while the arm is held under interactive manual control.
struct ArmManualControlState {
  bool armEnabled = false;
  ArmManualControlState copyWith(bool enabled) const { return ArmManualControlState{enabled}; }
  bool operator==(const ArmManualControlState&) const = default;
};

// Limits that pages send as "max_acc", "max_jerk" and "max_vel".
struct SpeedParams {
  double acc = 0.0;
  double jerk = 0.0;
  double vel = 0.0;
  bool operator==(const SpeedParams&) const = default;
};

template <typename V>
using BySlot = OrderedMap<ArmSlot, V>;
template <typename V>
using ByArmId = OrderedMap<QString, V>;

// Joint states of the single (active) arm.
class JointStatesNotifier : public platform::Notifier<JointStates> {
 public:
  JointStates build(platform::Ref& ref) override;
  void updateAll(const JointStates& states);
};

// Joint states by slot.
class JointStatesBySlotNotifier : public platform::Notifier<BySlot<JointStates>> {
 public:
  BySlot<JointStates> build(platform::Ref& ref) override;
  void updateAll(ArmSlot slot, const JointStates& states);
  void removeSlot(ArmSlot slot);
};

// Manual-control states by resource key.
class ArmManualControlStatesNotifier : public platform::Notifier<ByArmId<ArmManualControlState>> {
 public:
  ByArmId<ArmManualControlState> build(platform::Ref& ref) override;
  ArmManualControlState stateFor(const QString& resourceKey) const;
  void update(const QString& resourceKey, const std::function<ArmManualControlState(ArmManualControlState)>& change);
  void reset(const QString& resourceKey);
};

// ---- state holders ----
extern const platform::StateProvider<BySlot<ArmConnection>> connectedArmsProvider;
extern const platform::StateProvider<ByArmId<ArmConnection>> connectedArmInstancesProvider;
extern const platform::StateProvider<BySlot<RobotCommunicatorPtr>> communicatorBySlotProvider;
extern const platform::StateProvider<ByArmId<RobotCommunicatorPtr>> communicatorByArmIdProvider;
extern const platform::StateProvider<RobotCommunicatorPtr> communicatorProvider;  // null: none
extern const platform::StateProvider<ArmSlot> activeArmSlotProvider;
extern const platform::StateProvider<std::optional<QString>> activeArmIdProvider;
extern const platform::StateProvider<std::optional<TextMap>> selectedRobotProvider;
extern const platform::StateProvider<QString> connectionStatusProvider;
extern const platform::StateProvider<BySlot<ArmSessionStatus>> armSessionStatusBySlotProvider;
extern const platform::StateProvider<ByArmId<ArmSessionStatus>> armSessionStatusByArmIdProvider;
extern const platform::StateProvider<ByArmId<JointStates>> jointStatesByArmIdProvider;
extern const platform::StateProvider<BySlot<Pose>> endEffectorPoseBySlotProvider;
extern const platform::StateProvider<ByArmId<Pose>> endEffectorPoseByArmIdProvider;
extern const platform::StateProvider<std::optional<Pose>> endEffectorPoseProvider;
extern const platform::StateProvider<BySlot<MotorState>> gripperStateBySlotProvider;
extern const platform::StateProvider<ByArmId<MotorState>> gripperStateByArmIdProvider;
extern const platform::StateProvider<std::optional<MotorState>> gripperStateProvider;
extern const platform::StateProvider<BySlot<MotorState>> endEffectorStateBySlotProvider;
extern const platform::StateProvider<ByArmId<MotorState>> endEffectorStateByArmIdProvider;
extern const platform::StateProvider<std::optional<MotorState>> endEffectorStateProvider;
extern const platform::StateProvider<BySlot<double>> stateHzBySlotProvider;
extern const platform::StateProvider<ByArmId<double>> stateHzByArmIdProvider;
extern const platform::StateProvider<double> stateHzProvider;
extern const platform::StateProvider<BySlot<std::vector<RobotDiagnosticEvent>>> robotDiagnosticsBySlotProvider;
extern const platform::StateProvider<ByArmId<std::vector<RobotDiagnosticEvent>>> robotDiagnosticsByArmIdProvider;
extern const platform::StateProvider<std::vector<RobotDiagnosticEvent>> robotDiagnosticsProvider;
extern const platform::StateProvider<std::optional<RobotDiagnosticEvent>> latestRobotDiagnosticProvider;
// "safe", "normal" or "sport".
extern const platform::StateProvider<QString> speedModeProvider;
extern const platform::StateProvider<ArmControlMode> requestedArmControlModeProvider;

// ---- notifier holders ----
extern const platform::NotifierProvider<JointStatesNotifier> jointStatesProvider;
extern const platform::NotifierProvider<JointStatesBySlotNotifier> jointStatesBySlotProvider;
extern const platform::NotifierProvider<ArmManualControlStatesNotifier> armManualControlStatesProvider;

// ---- derived ----
extern const platform::Provider<std::optional<ArmConnection>> activeArmInstanceProvider;
extern const platform::Provider<std::optional<ArmConnection>> activeArmConnectionProvider;
extern const platform::Provider<std::optional<ArmSessionStatus>> activeArmIdSessionStatusProvider;
extern const platform::Provider<std::optional<ArmSessionStatus>> activeArmSessionStatusProvider;
// The active arm's session status without its frame clock (sequence number 0, no time last
// operational): every other field as activeArmSessionStatusProvider has it. Every state frame
// moves the frame clock on; this one changes, and tells its followers, only when something else
// does. What shows or checks the status follows this one; what needs each frame the other.
extern const platform::Provider<std::optional<ArmSessionStatus>> activeArmSessionStatusApartFromFrameClockProvider;
extern const platform::Provider<QString> activeArmConnectionStatusProvider;
extern const platform::Provider<bool> activeArmOperationalProvider;
extern const platform::Provider<JointStates> activeJointStatesProvider;
extern const platform::Provider<double> activeStateHzProvider;
extern const platform::Provider<std::optional<Pose>> activeEndEffectorPoseProvider;
extern const platform::Provider<std::optional<MotorState>> activeGripperStateProvider;
extern const platform::Provider<std::optional<MotorState>> activeEndEffectorStateProvider;
extern const platform::Provider<RobotCommunicatorPtr> activeArmIdCommunicatorProvider;
extern const platform::Provider<RobotCommunicatorPtr> activeCommunicatorProvider;
extern const platform::Provider<std::optional<QString>> activeArmResourceKeyProvider;
extern const platform::Provider<ArmManualControlState> activeArmManualControlStateProvider;
// The speed mode in force for the pages' holds and moves and shown in the status bar: the one the
// operator chose (`speedModeProvider`).
extern const platform::Provider<QString> activeSpeedModeProvider;
// Speed parameters by mode ("safe", "normal", "sport").
extern const platform::Provider<OrderedMap<QString, SpeedParams>> speedParamsProvider;
extern const platform::Provider<ArmModel> activeArmModelProvider;
extern const platform::Provider<ArmControlMode> armControlModeProvider;

// The first slot (in the map's order) whose connection has `serial`; none when no entry has it.
std::optional<ArmSlot> connectedSlotForSerial(const BySlot<ArmConnection>& connectedArms, const QString& serial);

}  // namespace core
