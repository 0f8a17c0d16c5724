#include "core/services/arm_command/robot_state_listener.h"

#include "core/communication/robot_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/arm_command/arm_state_session_guard.h"
#include "platform/async/clock.h"
#include "platform/async/next_turn.h"
#include "platform/async/timer.h"
#include "platform/async/uncaught_error.h"
#include "platform/providers/providers.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"


#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;
using platform::Provider;
using platform::Ref;

namespace {

constexpr std::size_t kMaxControllerDiagnostics = 8;
constexpr std::size_t kMaxRememberedFaults = 16;

const QString kStateTimeout = QStringLiteral("state_timeout");
const QString kLinkLost = QStringLiteral("link_lost");
const QString kStateEpochMismatch = QStringLiteral("state_epoch_mismatch");

// A part of a frame that has the wrong JSON kind; it ends the handling of that frame.
class MalformedStateFrame : public platform::TypeError {
 public:
  using platform::TypeError::TypeError;
};

using platform::FastJsonValue;

std::optional<std::string_view> textMember(const FastJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  return value.string();
}

// The member when it is a list (`list`) or an object; null or absent gives none; any other
// kind is a malformed frame.
FastJsonValue optionalPart(const RobotStateFrame& frame, const char* key, bool list) {
  const FastJsonValue value = frame.member(key);
  if (!value.exists() || value.isNull()) return {};
  if (list ? value.isArray() : value.isObject()) return value;
  throw MalformedStateFrame(QStringLiteral("State frame field \"%1\" must be %2, not %3")
                                .arg(QLatin1String(key), QLatin1String(list ? "a list" : "an object"),
                                     QLatin1String(platform::kindName(value.toJson()))));
}

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// "^[0-9a-f]{32}$"
bool isRuntimeId(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A motor's state: plain numbers and a boolean are read in place; any other form goes through
// the model's own reader (texts of numbers, numeric booleans, and its refusals).
std::optional<MotorState> readMotorState(const FastJsonValue& value) {
  if (!value.exists()) return std::nullopt;
  const FastJsonValue position = value.find("position");
  const FastJsonValue velocity = value.find("velocity");
  const FastJsonValue torque = value.find("torque");
  const FastJsonValue enable = value.find("enable");
  const std::optional<std::int64_t> mode = platform::int64Of(value.find("mode"));
  if (position.isNumber() && velocity.isNumber() && torque.isNumber() && enable.isBool() && mode) {
    MotorState state;
    state.position = position.number();
    state.velocity = velocity.number();
    state.torque = torque.number();
    state.enable = enable.boolean();
    state.mode = *mode;
    return state;
  }
  try {
    return MotorState::fromJson(value.toJson());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Pose> readPose(const FastJsonValue& value) {
  double components[7] = {};
  const char* const keys[7] = {"x", "y", "z", "qw", "qx", "qy", "qz"};
  bool plain = true;
  for (int i = 0; plain && i < 7; ++i) {
    const FastJsonValue component = value.find(keys[i]);
    plain = component.isNumber();
    if (plain) components[i] = component.number();
  }
  try {
    if (plain) {
      return Pose::fromComponents(components[0], components[1], components[2], components[3], components[4],
                                  components[5], components[6]);
    }
    return Pose::fromJson(value.toJson());
  } catch (...) {
    return std::nullopt;
  }
}

// The ids 1 to 6 of joints that report "valid": false.
std::vector<int> invalidFeedbackJoints(const RobotStateFrame& frame) {
  std::vector<int> ids;
  const FastJsonValue joints = frame.member("joints");
  if (!joints.isArray()) return ids;
  for (const FastJsonValue joint : joints) {
    if (!joint.isObject()) continue;
    const FastJsonValue valid = joint.find("valid");
    if (!valid.isBool() || valid.boolean()) continue;
    const FastJsonValue canId = joint.find("can_id");
    if (!canId.isNumber()) continue;
    const double number = canId.number();
    if (number >= 1.0 && number <= 6.0) ids.push_back(static_cast<int>(number));
  }
  return ids;
}

// What one status write sets; an unset value keeps the previous status's.
struct StatusValues {
  std::optional<std::int64_t> stateSeq;
  std::optional<std::int64_t> faultFlags;
  std::optional<QString> stopState;
  std::optional<bool> motionReady;
  std::optional<std::vector<int>> invalidFeedbackJoints;
  std::optional<ordered_json> faultDiagnostic;
  std::optional<std::vector<RobotDiagnosticEvent>> controllerDiagnostics;
};

ArmSessionStatus nextStatus(const ArmSessionStatus* previous, ArmConnectionPhase phase, const QString& reason,
                            const StatusValues& values, bool motionReady, qint64 nowMicros) {
  ArmSessionStatus status;
  status.phase = phase;
  status.reason = reason;
  status.stateSeq = values.stateSeq ? *values.stateSeq : (previous ? previous->stateSeq : 0);
  status.lastOperationalAt = phase == ArmConnectionPhase::operational
                                 ? std::optional<std::int64_t>(nowMicros)
                                 : (previous ? previous->lastOperationalAt : std::nullopt);
  status.faultFlags = values.faultFlags ? values.faultFlags : (previous ? previous->faultFlags : std::nullopt);
  status.stopState = values.stopState ? *values.stopState : (previous ? previous->stopState : QStringLiteral("UNKNOWN"));
  status.motionReady = motionReady;
  if (values.invalidFeedbackJoints) {
    status.invalidFeedbackJoints = *values.invalidFeedbackJoints;
  } else if (previous) {
    status.invalidFeedbackJoints = previous->invalidFeedbackJoints;
  }
  if (values.faultDiagnostic) {
    status.faultDiagnostic = *values.faultDiagnostic;
  } else if (previous) {
    status.faultDiagnostic = previous->faultDiagnostic;
  }
  if (values.controllerDiagnostics) {
    status.controllerDiagnostics = *values.controllerDiagnostics;
  } else if (previous) {
    status.controllerDiagnostics = previous->controllerDiagnostics;
  }
  return status;
}

// Writes that a frame repeating the arm's last report would make anew are left out: a provider
// write always notifies, and a still arm's frames would otherwise rebuild everything that follows
// its joints, pose and end effector 50 times a second for the same values. The session status,
// whose sequence number moves with every frame, is written each time. A list of controller
// diagnostics that is not empty is written each time too: its listener announces the same event
// again once its quiet time has passed.

// (What is held is looked at in place, not copied: a still arm's frames compare every part of
// it with what they bring, 50 times a second.)

// `value` into `provider` unless it holds that value already.
template <typename T>
void setIfChanged(const Ref& ref, const platform::StateProvider<T>& provider, T value) {
  if (*ref.readShared(provider) == value) return;
  ref.notifier(provider).set(std::move(value));
}

// The map's entry for `key` set to `value` (removed when none), unless it is that already.
template <typename K, typename V>
void setEntryIfChanged(const Ref& ref, const platform::StateProvider<OrderedMap<K, V>>& provider, const K& key,
                       const std::optional<V>& value) {
  const std::shared_ptr<const OrderedMap<K, V>> held = ref.readShared(provider);
  const V* now = held->find(key);
  if (value ? now != nullptr && *now == *value : now == nullptr) return;
  OrderedMap<K, V> map = *held;
  ref.notifier(provider).set(value ? std::move(map).with(key, *value) : std::move(map).without(key));
}

bool isStaleTimeout(const ArmSessionStatus* status) {
  return status != nullptr && status->phase == ArmConnectionPhase::stale && status->reason == kStateTimeout;
}

// The state of one followed link.
class LinkSubscription : public std::enable_shared_from_this<LinkSubscription> {
 public:
  // `connection`: the arm's connection when the subscription is by arm id. The listener watches
  // the arm-id connections, so a change ends this subscription before its next frame, and the
  // connection stays the one given here; by slot it is read at each frame.
  LinkSubscription(Ref ref, ArmSlot slot, std::optional<QString> armId, std::optional<ArmConnection> connection)
      : ref_(std::move(ref)), slot_(slot), armId_(std::move(armId)), armIdConnection_(std::move(connection)) {}

  void handle(const RobotStateFrame& frame) {
    if (frame.isEmpty() || !ref_.isCurrent()) return;
    const auto keep = shared_from_this();
    platform::ProviderBatch batch(ref_);
    try {
      active_ = isActiveArm();
      handleFrame(frame);
    } catch (...) {
      reportFault(std::current_exception());
    }
  }

  void watchdogTick() {
    using std::chrono::microseconds;
    const qint64 now = platform::clock().monotonicMicros();
    const qint64 interval = std::chrono::duration_cast<microseconds>(kArmStateWatchdogInterval.get()).count();
    const qint64 staleAfter = std::chrono::duration_cast<microseconds>(kArmStateStaleAfter.get()).count();
    // A late tick means this loop itself was held up (a busy machine, a long paint) past the
    // tick's time: frames the controller sent meanwhile may still wait unread on the link, however
    // long the hold-up was, so such a tick does not call the arm silent; the loop reads what
    // waited, and the next tick decides, late as well or not (a loop that is always late still
    // decides, one tick later).
    const bool late = lastTickAt_ && now - *lastTickAt_ > interval + interval / 5;
    lastTickAt_ = now;
    if (!lastFrameAt_ || !ref_.isCurrent()) return;
    const qint64 since = now - *lastFrameAt_;
    const bool deferred = std::exchange(silenceDeferred_, false);
    if (since <= staleAfter) return;
    if (late && !deferred) {
      silenceDeferred_ = true;
      return;
    }
    if (linkLost_) return;
    platform::ProviderBatch batch(ref_);
    active_ = isActiveArm();
    updateSessionStatus(ArmConnectionPhase::stale, kStateTimeout, {});
    clearRate();
  }

  // The link ended (closed, or failed): the arm is out of reach until a new link is handed over.
  // Only an arm that has had an accepted frame is marked; the watchdog no longer rewrites it.
  void linkEnded() {
    if (linkLost_ || !lastFrameAt_ || !ref_.isCurrent()) return;
    linkLost_ = true;
    watchdog_.stop();
    const auto keep = shared_from_this();
    platform::ProviderBatch batch(ref_);
    active_ = isActiveArm();
    updateSessionStatus(ArmConnectionPhase::disconnected, kLinkLost, {});
    clearRate();
  }

  void stopWatchdog() { watchdog_.stop(); }

 private:
  bool isActiveArm() const {
    if (armId_) return ref_.read(activeArmIdProvider) == armId_;
    return ref_.read(activeArmSlotProvider) == slot_;
  }

  // The arm's connection: the one given for an arm id, else the slot's, read now into `read`.
  const ArmConnection* connection(std::optional<ArmConnection>& read) const {
    if (armId_) return armIdConnection_ ? &*armIdConnection_ : nullptr;
    read = ref_.read(connectedArmsProvider).value(slot_);
    return read ? &*read : nullptr;
  }

  void handleFrame(const RobotStateFrame& frame) {
    if (textMember(frame.member("type")) == "full_arm_state") {
      if (!handleFullState(frame)) return;
    }
    writePose(frame);
    writeRate();
  }

  // False when the frame is dropped (nothing after it is written).
  bool handleFullState(const RobotStateFrame& frame) {
    std::optional<ArmConnection> readNow;
    const ArmConnection* arm = connection(readNow);
    if (arm == nullptr || arm->connectionId.trimmed().isEmpty()) return false;
    if (!guard_) {
      runtimeId_ = arm->runtimeId;
      stateEpoch_ = arm->stateEpoch;
      guard_.emplace(arm->serial, arm->connectionId, arm->stateEpoch, arm->stateSeq);
    }
    followRuntimeChange(frame, *arm);
    const ArmStateFrameDecision decision = guard_->accept(frame);
    if (!decision.accepted) {
      if (decision.reason == kStateEpochMismatch) {
        updateSessionStatus(ArmConnectionPhase::stale, kStateEpochMismatch, {.stateSeq = guard_->stateSeq()});
      }
      return false;
    }
    ++frameCount_;
    lastFrameAt_ = platform::clock().monotonicMicros();
    if (!watchdog_.isActive()) {
      // The first tick is judged late or on time against the start, as every later one is
      // against the tick before it.
      lastTickAt_ = lastFrameAt_;
      silenceDeferred_ = false;
      const std::weak_ptr<LinkSubscription> weak = weak_from_this();
      watchdog_.startPeriodic(kArmStateWatchdogInterval.get(), [weak] {
        if (const auto self = weak.lock()) self->watchdogTick();
      });
    }
    writeSessionStatus(frame);
    writeJoints(frame);
    writeEndEffector(frame);
    writeDiagnostics(frame);
    return true;
  }

  // A frame that carries a trustworthy identity of another runtime or state epoch: the arm's
  // coordinator forgets its session, and the guard follows the new epoch from this frame on.
  void followRuntimeChange(const RobotStateFrame& frame, const ArmConnection& arm) {
    const FastJsonValue serial = frame.member("serial_number");
    const FastJsonValue bridge = frame.member("bridge_connection_id");
    const std::optional<std::string_view> runtime = textMember(frame.member("runtime_id"));
    const std::optional<std::string_view> epoch = textMember(frame.member("state_epoch"));
    const FastJsonValue seq = frame.member("state_seq");
    if (!serial.isString() || !bridge.isString() || !runtime || !epoch || !seq.exists()) return;
    const std::optional<std::int64_t> sequenceRead = platform::int64Of(seq);
    if (!sequenceRead || *sequenceRead < 0) return;
    if (!platform::textEquals(serial, arm.serial) || !platform::textEquals(bridge, arm.connectionId)) return;
    if (isBlank(*runtime) || !isRuntimeId(*runtime) || isBlank(*epoch)) return;
    const QString runtimeId = QString::fromUtf8(runtime->data(), static_cast<qsizetype>(runtime->size()));
    const QString stateEpoch = QString::fromUtf8(epoch->data(), static_cast<qsizetype>(epoch->size()));
    if (runtimeId == runtimeId_ && stateEpoch == stateEpoch_) return;
    try {
      const ArmCommandCoordinatorPtr coordinator = armId_
                                                       ? ref_.read(armCommandCoordinatorForArmIdProvider(*armId_))
                                                       : ref_.read(armCommandCoordinatorForSlotProvider(slot_));
      if (coordinator) coordinator->invalidateForRuntimeChange(runtimeId, stateEpoch);
    } catch (...) {
      // A coordinator that cannot be had is not told; the subscription follows the new runtime.
    }
    runtimeId_ = runtimeId;
    stateEpoch_ = stateEpoch;
    const std::int64_t sequence = *sequenceRead;
    guard_.emplace(arm.serial, arm.connectionId, stateEpoch, sequence - 1);
  }

  void writeSessionStatus(const RobotStateFrame& frame) {
    const FastJsonValue operationalValue = frame.member("operational");
    const bool operational = operationalValue.isBool() && operationalValue.boolean();
    QString reason = QStringLiteral("device_not_ready");
    if (operational) {
      reason = QStringLiteral("operational");
    } else if (const FastJsonValue stateReason = frame.member("state_reason");
               stateReason.exists() && !stateReason.isNull()) {
      const QString text = platform::textForm(stateReason.toJson());
      if (!text.isEmpty()) reason = text;
    }
    StatusValues values;
    values.stateSeq = guard_->stateSeq();
    if (const FastJsonValue detail = frame.member("operational_detail"); detail.isObject()) {
      // Beyond 64 bits the flags are not an integer the status can hold.
      if (const std::optional<std::int64_t> flags = platform::int64Of(detail.find("fault_flags"))) {
        values.faultFlags = *flags;
      }
    }
    values.stopState = QStringLiteral("UNKNOWN");
    if (const FastJsonValue execution = frame.member("execution"); execution.isObject()) {
      if (const std::optional<std::string_view> stopState = textMember(execution.find("stop_state"))) {
        values.stopState = QString::fromUtf8(stopState->data(), static_cast<qsizetype>(stopState->size()));
      }
    }
    values.motionReady = operational;
    values.invalidFeedbackJoints = invalidFeedbackJoints(frame);
    const FastJsonValue faultDiagnostic = frame.member("fault_diagnostic");
    values.faultDiagnostic = faultDiagnostic.isObject() ? faultDiagnostic.toJson() : ordered_json::object();
    std::vector<RobotDiagnosticEvent> controllerDiagnostics;
    if (const FastJsonValue list = frame.member("controller_diagnostics"); list.isArray()) {
      std::size_t taken = 0;
      for (const FastJsonValue entry : list) {
        if (!entry.isObject()) continue;
        if (taken++ == kMaxControllerDiagnostics) break;
        try {
          controllerDiagnostics.push_back(RobotDiagnosticEvent::fromJson(entry.toJson()));
        } catch (...) {
          // An entry that is no diagnostic event is left out.
        }
      }
    }
    values.controllerDiagnostics = std::move(controllerDiagnostics);
    updateSessionStatus(ArmConnectionPhase::operational, reason, values);
  }

  void writeJoints(const RobotStateFrame& frame) {
    const FastJsonValue joints = optionalPart(frame, "joints", /*list=*/true);
    if (!joints.exists()) return;
    JointStates states;
    for (const FastJsonValue entry : joints) {
      if (!entry.isObject()) continue;
      const FastJsonValue canId = entry.find("can_id");
      if (!canId.exists()) continue;
      const std::optional<std::int64_t> id = _parseCanId(canId);
      if (!id || *id < 1 || *id > 6) continue;
      if (std::optional<MotorState> state = readMotorState(entry)) states[static_cast<int>(*id)] = *state;
    }
    if (states.empty()) return;
    if (armId_) setEntryIfChanged(ref_, jointStatesByArmIdProvider, *armId_, std::optional<JointStates>(states));
    const std::shared_ptr<const BySlot<JointStates>> bySlot = ref_.readShared(jointStatesBySlotProvider);
    if (const JointStates* now = bySlot->find(slot_); now == nullptr || *now != states) {
      ref_.notifier(jointStatesBySlotProvider)->updateAll(slot_, states);
    }
    if (active_ && *ref_.readShared(jointStatesProvider) != states) ref_.notifier(jointStatesProvider)->updateAll(states);
  }

  void writeEndEffector(const RobotStateFrame& frame) {
    const FastJsonValue gripperPart = optionalPart(frame, "gripper", /*list=*/false);
    const FastJsonValue endEffectorPart = optionalPart(frame, "end_effector", /*list=*/false);
    std::optional<MotorState> gripper = readMotorState(gripperPart);
    std::optional<MotorState> endEffector = readMotorState(endEffectorPart);
    if (endEffector && textMember(endEffectorPart.find("type")) == "gripper") {
      gripper = std::move(endEffector);
      endEffector.reset();
    }
    setEntryIfChanged(ref_, gripperStateBySlotProvider, slot_, gripper);
    setEntryIfChanged(ref_, endEffectorStateBySlotProvider, slot_, endEffector);
    if (armId_) {
      setEntryIfChanged(ref_, gripperStateByArmIdProvider, *armId_, gripper);
      setEntryIfChanged(ref_, endEffectorStateByArmIdProvider, *armId_, endEffector);
    }
    if (active_) {
      setIfChanged(ref_, gripperStateProvider, gripper);
      setIfChanged(ref_, endEffectorStateProvider, endEffector);
    }
  }

  void writeDiagnostics(const RobotStateFrame& frame) {
    const FastJsonValue list = frame.member("diagnostics");
    std::vector<RobotDiagnosticEvent> diagnostics =
        list.exists() ? RobotDiagnosticEvent::listFromJson(list.toJson()) : std::vector<RobotDiagnosticEvent>();
    if (diagnostics.empty()) {
      // None before and none now: nothing to write.
      if (armId_) setEntryIfChanged(ref_, robotDiagnosticsByArmIdProvider, *armId_, {});
      setEntryIfChanged(ref_, robotDiagnosticsBySlotProvider, slot_, {});
      if (active_) {
        setIfChanged(ref_, latestRobotDiagnosticProvider, std::optional<RobotDiagnosticEvent>());
        setIfChanged(ref_, robotDiagnosticsProvider, std::vector<RobotDiagnosticEvent>());
      }
      return;
    }
    const auto withList = [&diagnostics](auto map, const auto& key) {
      return diagnostics.empty() ? std::move(map).without(key) : std::move(map).with(key, diagnostics);
    };
    if (armId_) {
      ref_.notifier(robotDiagnosticsByArmIdProvider).set(withList(ref_.read(robotDiagnosticsByArmIdProvider), *armId_));
    }
    ref_.notifier(robotDiagnosticsBySlotProvider).set(withList(ref_.read(robotDiagnosticsBySlotProvider), slot_));
    if (active_) {
      ref_.notifier(latestRobotDiagnosticProvider)
          .set(diagnostics.empty() ? std::nullopt : std::optional<RobotDiagnosticEvent>(diagnostics.back()));
      ref_.notifier(robotDiagnosticsProvider).set(std::move(diagnostics));
    }
  }

  void writePose(const RobotStateFrame& frame) {
    const FastJsonValue part = optionalPart(frame, "eef_pose", /*list=*/false);
    if (!part.exists()) return;
    const std::optional<Pose> read = readPose(part);
    if (!read) return;
    if (armId_) setEntryIfChanged(ref_, endEffectorPoseByArmIdProvider, *armId_, read);
    setEntryIfChanged(ref_, endEffectorPoseBySlotProvider, slot_, read);
    if (active_) setIfChanged(ref_, endEffectorPoseProvider, read);
  }

  // No frames come: the arm's state rate is 0 (the next window after frames return counts anew).
  void clearRate() {
    frameCount_ = 0;
    rateWindowStart_.reset();
    if (armId_) ref_.notifier(stateHzByArmIdProvider).set(ref_.read(stateHzByArmIdProvider).with(*armId_, 0.0));
    ref_.notifier(stateHzBySlotProvider).set(ref_.read(stateHzBySlotProvider).with(slot_, 0.0));
    if (active_) ref_.notifier(stateHzProvider).set(0.0);
  }

  // At most once a second: the accepted full frames counted since the last time, per second.
  void writeRate() {
    const qint64 now = platform::clock().monotonicMicros();
    if (rateWindowStart_ && now - *rateWindowStart_ < 1'000'000) return;
    const qint64 elapsedMillis = rateWindowStart_ ? (now - *rateWindowStart_) / 1000 : 0;
    const double seconds = static_cast<double>(elapsedMillis) / 1000.0;
    const double raw = seconds > 0 ? static_cast<double>(frameCount_) / seconds : 0.0;
    const double rate = platform::toFixed(raw, 1).toDouble();
    if (armId_) setEntryIfChanged(ref_, stateHzByArmIdProvider, *armId_, std::optional<double>(rate));
    setEntryIfChanged(ref_, stateHzBySlotProvider, slot_, std::optional<double>(rate));
    if (active_) setIfChanged(ref_, stateHzProvider, rate);
    frameCount_ = 0;
    rateWindowStart_ = now;
  }

  void updateSessionStatus(ArmConnectionPhase phase, const QString& reason, const StatusValues& values) {
    BySlot<ArmSessionStatus> bySlot = ref_.read(armSessionStatusBySlotProvider);
    const ArmSessionStatus* previousSlot = bySlot.find(slot_);
    std::optional<ByArmId<ArmSessionStatus>> byArmId;
    const ArmSessionStatus* previousArm = nullptr;
    if (armId_) {
      byArmId = ref_.read(armSessionStatusByArmIdProvider);
      previousArm = byArmId->find(*armId_);
    }
    const bool repeatedTimeout = phase == ArmConnectionPhase::stale && reason == kStateTimeout && !values.stateSeq &&
                                 !values.faultFlags && !values.stopState && isStaleTimeout(previousSlot) &&
                                 (!armId_ || isStaleTimeout(previousArm));
    if (repeatedTimeout) return;
    bool motionReady = false;
    if (phase == ArmConnectionPhase::operational) {
      motionReady = values.motionReady ? *values.motionReady : (previousSlot ? previousSlot->motionReady : false);
    }
    const qint64 now = platform::clock().wallMicros();
    ArmSessionStatus slotStatus = nextStatus(previousSlot, phase, reason, values, motionReady, now);
    if (armId_) {
      ArmSessionStatus armStatus = nextStatus(previousArm, phase, reason, values, motionReady, now);
      ref_.notifier(armSessionStatusByArmIdProvider).set(std::move(*byArmId).with(*armId_, std::move(armStatus)));
    }
    ref_.notifier(armSessionStatusBySlotProvider).set(std::move(bySlot).with(slot_, std::move(slotStatus)));
    if (active_) {
      const QString text = phase == ArmConnectionPhase::operational    ? QStringLiteral("已连接")
                           : phase == ArmConnectionPhase::stale        ? QStringLiteral("状态超时")
                           : phase == ArmConnectionPhase::disconnected ? QStringLiteral("未连接")
                                                                       : QStringLiteral("状态同步中");
      setIfChanged(ref_, connectionStatusProvider, text);
    }
  }

  // Reports the error unless the same fault was seen within the quiet time: a controller that
  // keeps sending one malformed field is reported once, not at its frame rate.
  void reportFault(std::exception_ptr error) {
    const QString cause = platform::errorText(error);
    const qint64 now = platform::clock().monotonicMicros();
    const qint64 quiet = std::chrono::duration_cast<std::chrono::microseconds>(kArmStateFaultReportQuiet.get()).count();
    const auto seen = faultsSeenAt_.find(cause);
    const bool repeated = seen != faultsSeenAt_.end() && now - seen->second < quiet;
    faultsSeenAt_[cause] = now;
    if (faultsSeenAt_.size() > kMaxRememberedFaults) {
      faultsSeenAt_.erase(std::min_element(faultsSeenAt_.begin(), faultsSeenAt_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    if (!repeated) platform::reportUncaughtError(QStringLiteral("arm state frame"), error);
  }

  Ref ref_;
  ArmSlot slot_;
  std::optional<QString> armId_;
  std::optional<ArmConnection> armIdConnection_;
  bool active_ = false;  // whether this arm is the active one, taken at each frame and tick
  std::int64_t frameCount_ = 0;
  std::optional<qint64> rateWindowStart_;  // monotonic micros
  std::optional<ArmStateSessionGuard> guard_;
  QString runtimeId_;
  QString stateEpoch_;
  std::optional<qint64> lastFrameAt_;  // monotonic micros
  std::optional<qint64> lastTickAt_;   // the watchdog's previous tick (or start), monotonic micros
  bool silenceDeferred_ = false;       // a late tick left the verdict to the next tick
  bool linkLost_ = false;              // the link ended after an accepted frame
  platform::Timer watchdog_;
  std::map<QString, qint64> faultsSeenAt_;  // fault text -> when it was last seen (monotonic)
};

}  // namespace

std::optional<std::int64_t> _parseCanId(const ordered_json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto unsignedValue = value.get<std::uint64_t>();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(unsignedValue);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number()) {
    const double number = std::trunc(value.get<double>());
    // Only what fits in 64 bits truncates to an id.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const QString text = QString::fromStdString(value.get_ref<const std::string&>()).trimmed().toLower();
  if (text.startsWith(QLatin1String("0x"))) {
    bool ok = false;
    const qlonglong hex = text.mid(2).toLongLong(&ok, 16);
    return ok ? std::optional<std::int64_t>(hex) : std::nullopt;
  }
  return platform::tryParseInt(text);
}

std::optional<std::int64_t> _parseCanId(const platform::FastJsonValue& value) {
  if (value.isInteger()) return platform::int64Of(value);
  return _parseCanId(value.toJson());
}

platform::Subscription _subscribeRobotState(const Ref& ref, std::shared_ptr<RobotCommunicator> link, ArmSlot slot,
                                            std::optional<QString> armId) {
  std::optional<ArmConnection> connection;
  if (armId) connection = ref.read(connectedArmInstancesProvider).value(*armId);
  auto subscription = std::make_shared<LinkSubscription>(ref, slot, std::move(armId), std::move(connection));
  const std::weak_ptr<LinkSubscription> weak = subscription;
  ref.onDispose([weak] {
    if (const auto state = weak.lock()) state->stopWatchdog();
  });
  // An error of the stream goes to the uncaught-error sink. The link's end (or its failure) marks
  // the arm's session lost on the next turn, once everything else that follows the link (its
  // command coordinator) has heard of the end: nothing more can come on it.
  const auto ended = [weak] {
    platform::postToNextTurn([weak] {
      if (const auto state = weak.lock()) state->linkEnded();
    });
  };
  return link->stateStream().listenFrames(
      [subscription](const RobotStateFramePtr& frame) {
        const auto state = subscription;  // survives a cancel from inside the handler
        state->handle(*frame);
      },
      ended,
      [ended](std::exception_ptr error) {
        platform::reportUncaughtError(QStringLiteral("arm state stream"), error);
        ended();
      });
}

const Provider<std::monostate> robotStateListenerProvider{[](Ref& ref) {
  auto subscriptions = std::make_shared<std::vector<platform::Subscription>>();
  const ByArmId<RobotCommunicatorPtr> byArmId = ref.watch(communicatorByArmIdProvider);
  const ByArmId<ArmConnection> instances = ref.watch(connectedArmInstancesProvider);
  if (!byArmId.empty()) {
    for (const auto& [armId, link] : byArmId) {
      const ArmConnection* connection = instances.find(armId);
      if (connection == nullptr || !link) continue;
      subscriptions->push_back(_subscribeRobotState(ref, link, connection->slot, armId));
    }
  } else if (const BySlot<RobotCommunicatorPtr> bySlot = ref.watch(communicatorBySlotProvider); !bySlot.empty()) {
    for (const auto& [slot, link] : bySlot) {
      if (link) subscriptions->push_back(_subscribeRobotState(ref, link, slot, std::nullopt));
    }
  } else {
    const ArmSlot slot = ref.watch(activeArmSlotProvider);
    if (const RobotCommunicatorPtr link = ref.watch(communicatorProvider)) {
      subscriptions->push_back(_subscribeRobotState(ref, link, slot, std::nullopt));
    }
  }
  ref.onDispose([subscriptions] { subscriptions->clear(); });
  return std::monostate{};
}};

}  // namespace core
