// The arm side of the VR page state: hand maps to POSE targets, the trigger to the end effector,
// the switch, and the one stop that ends every VR run.

#include "core/providers/arm_state_providers.h"
#include "core/providers/connected_arm_names.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/vr/vr_teleoperation_screen_state.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/latest_only_command_sender.h"
#include "core/services/vr/vr_dual_arm_router.h"
#include "core/services/vr/vr_hand_mapping.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/when_all.h"
#include "platform/providers/provider_core.h"
#include "platform/text/json.h"

#include <QDateTime>

#include <algorithm>

namespace core {

namespace {

using platform::ordered_json;

const QString kLeft = QStringLiteral("left");
const QString kRight = QStringLiteral("right");

bool isTrue(const ordered_json& map, const char* key) {
  const ordered_json* value = platform::findKey(map, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

double triggerOf(const ordered_json& hand) {
  const ordered_json* value = platform::findKey(hand, "trigger_axis");
  return VrGripperTeleopPolicy::normalizeTrigger(value != nullptr && value->is_number() ? value->get<double>() : 0.0);
}

// The speed parameters of the global speed mode; an unknown mode gets the slowest ones.
SpeedParameters speedOf(platform::ProviderContainer& container) {
  const OrderedMap<QString, SpeedParams> table = container.read(speedParamsProvider);
  std::optional<SpeedParams> speed = table.value(container.read(speedModeProvider));
  if (!speed) speed = table.value(QStringLiteral("safe"));
  const SpeedParams chosen = speed.value_or(SpeedParams{5.0, 5.0, 3.0});
  return SpeedParameters{chosen.vel, chosen.acc, chosen.jerk};
}

AppLogService::ErrorOptions errorOptions(std::exception_ptr error) {
  AppLogService::ErrorOptions options;
  options.error = AppLogError::of(error);
  return options;
}

}  // namespace

platform::ProviderReader VRTeleoperationScreenState::_reader() const { return platform::ProviderReader::reading(container_); }

void VRTeleoperationScreenState::_switchVrOff() {
  if (_isActive()) _vrEnabledNotifier->set(false);
}

QString VRTeleoperationScreenState::_commandOwnerForSlot(ArmSlot slot) const {
  return QStringLiteral("tessel_gui:vr:%1:%2").arg(_instanceNumber).arg(name(slot));
}

// ---- Hand maps -----------------------------------------------------------------------------------

bool VRTeleoperationScreenState::_isDualArmModeActive() const {
  if (!container_.read(vrDualArmModeProvider)) return false;
  return container_.read(connectedArmsProvider.select([](const BySlot<ArmConnection>& connected) {
    return connected.contains(ArmSlot::left) && connected.contains(ArmSlot::right);
  }));
}

void VRTeleoperationScreenState::_handleIncomingData(const ordered_json& hand) {
  if (onHandData) onHandData(hand);
  if (!hand.is_object()) return;
  // 1. The side.
  const ordered_json* sideValue = platform::findKey(hand, "side");
  if (sideValue == nullptr || !sideValue->is_string()) return;
  const QString side = QString::fromStdString(sideValue->get<std::string>()).toLower();
  if (side != kLeft && side != kRight) return;
  // 2. The arm it drives; none: nothing is written.
  const std::optional<ArmSlot> routed =
      VrDualArmRouter::resolveCommandSlot(container_.read(vrActiveControllerProvider), container_.read(activeArmSlotProvider),
                                          _isDualArmModeActive(), side);
  if (!routed) return;
  const ArmSlot slot = *routed;
  // 3.-5. The last data time, the hand pose, the buttons.
  container_.notifier(vrLastReceivedTimeProvider)
      .set(std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(platform::clock().wallMillis())));
  const ordered_json handPose = vrHandPoseMap(hand);
  container_.notifier(vrCurrentHandPoseProvider(side)).set(std::optional<ordered_json>(handPose));
  const bool aPressed = isTrue(hand, "a_pressed");
  const double trigger = triggerOf(hand);
  // 6. Following toggles on the press edge of the follow button.
  const auto previous = _previousAPressed.find(side);
  if (aPressed && (previous == _previousAPressed.end() || !previous->second)) {
    const bool following = !container_.read(vrIsFollowingProvider(side));
    container_.notifier(vrIsFollowingProvider(side)).set(following);
    if (!following) {
      if (auto sender = _poseSenders.find(slot); sender != _poseSenders.end()) sender->second->clearPending();
    }
    _showShortSnackBar(following ? QStringLiteral("开始跟踪") : QStringLiteral("停止跟踪"));
  }
  _previousAPressed[side] = aPressed;
  // 7. The grip is the clutch: its press records the zero, while it is up there is none.
  const bool held = isTrue(hand, "gripper_hold");
  const bool wasHeld = container_.read(vrTriggerHoldProvider(side));
  container_.notifier(vrTriggerHoldProvider(side)).set(held);
  if (held && !wasHeld) {
    container_.notifier(vrZeroHandPoseProvider(side)).set(std::optional<ordered_json>(handPose));
    // A zero belongs to a running VR: none is taken while VR is off or ending (the stop clears
    // the grip, and a grip still held must not record a zero over the notice that said why VR
    // ended, nor leave one that drives the arm once VR is on again).
    const bool running = container_.read(vrGlobalEnabledProvider) && !_stopping;
    const std::optional<Pose> eef = running ? _eefPoseForSlot(slot) : std::nullopt;
    if (!eef) {
      container_.notifier(vrZeroHandPoseProvider(side)).set(std::nullopt);
      container_.notifier(vrZeroEefPoseProvider(side)).set(std::nullopt);
    } else {
      container_.notifier(vrZeroEefPoseProvider(side)).set(std::optional<ordered_json>(vrPoseMapOf(*eef)));
      _showShortSnackBar(QStringLiteral("跟随零点已记录"));
    }
  } else if (!held) {
    if (auto sender = _poseSenders.find(slot); sender != _poseSenders.end()) sender->second->clearPending();
    container_.notifier(vrZeroHandPoseProvider(side)).set(std::nullopt);
    container_.notifier(vrZeroEefPoseProvider(side)).set(std::nullopt);
  }
  // 8. The target, while following with a zero (see there) and VR on.
  if (container_.read(vrIsFollowingProvider(side)) && container_.read(vrGlobalEnabledProvider)) {
    _computeAndSendTargetPose(side, slot, handPose);
  }
  // 9. The end effector, last.
  _sendEndEffectorCommand(slot, trigger);
}

std::optional<Pose> VRTeleoperationScreenState::_eefPoseForSlot(ArmSlot slot) const {
  const std::optional<ActiveControlSession> session = ActiveControlSession::capture(_reader(), slot);
  if (!session) return std::nullopt;
  return session->pose(_reader());
}

// ---- POSE targets --------------------------------------------------------------------------------

void VRTeleoperationScreenState::_computeAndSendTargetPose(const QString& side, ArmSlot slot, const ordered_json& handPose) {
  // 1. The zero, and the arm's session now.
  const std::optional<ordered_json> zeroHand = container_.read(vrZeroHandPoseProvider(side));
  const std::optional<ordered_json> zeroEef = container_.read(vrZeroEefPoseProvider(side));
  if (!zeroHand || !zeroEef) return;
  std::optional<ActiveControlSession> session = ActiveControlSession::capture(_reader(), slot);
  if (!session) return;
  // 2.-4. The target relative to the zero.
  ordered_json targetPose = vrRelativeTargetPose(handPose, *zeroHand, *zeroEef);
  // 5. Sent without waiting.
  platform::detach(_sendTargetPose(side, slot, std::move(*session), std::move(targetPose), speedOf(container_),
                                   _inputGeneration),
                   QStringLiteral("vr.pose target"));
}

QCoro::Task<void> VRTeleoperationScreenState::_sendTargetPose(QString side, ArmSlot slot, ActiveControlSession session,
                                                              ordered_json targetPose, SpeedParameters speed,
                                                              std::int64_t generation) {
  auto self = shared_from_this();
  // 1.-2. The arm in hold mode for this run (taken as it is once the bound arm is, with no stop
  // running), and everything still as it was.
  bool ok = !_stopping && _sessions.contains(slot) && _isDynamicModeActivatedForSlot(slot);
  if (!ok) ok = co_await _ensureDynamicModeForVr(slot, session, generation);
  if (!ok || !_isActive() || generation != _inputGeneration || !session.isCurrent(_reader()) ||
      !container_.read(vrGlobalEnabledProvider) || !container_.read(vrIsFollowingProvider(side)) ||
      !container_.read(vrTriggerHoldProvider(side))) {
    co_return;
  }
  // 3. The slot's sender and coordinator.
  const std::shared_ptr<LatestOnlyCommandSender> sender = _latestSenderForSlot(slot, _poseSenders);
  if (!sender) co_return;
  const std::shared_ptr<ArmCommandCoordinator> coordinator = _coordinatorForSlot(slot);
  if (!coordinator) co_return;
  try {
    // 4. The tool the controller advertised.
    const QString toolId = coordinator->connection().eefName;
    if (toolId.isEmpty()) throw ArmCommandException(QStringLiteral("cartesian_tool_id_unadvertised"));
    // 5. The target with its motion limits inside.
    ordered_json limits = buildTfMotionLimits(coordinator->connection(), speed, 0);
    ordered_json target = platform::jsonObjectWithRoom(5 + limits.size());
    target["type"] = "POSE";
    target["frame"] = "base";
    target["tool_id"] = toolId.toStdString();
    target["position_m"] = ordered_json::array({targetPose["x"], targetPose["y"], targetPose["z"]});
    target["orientation_xyzw"] = ordered_json::array({targetPose["qx"], targetPose["qy"], targetPose["qz"], targetPose["qw"]});
    for (auto& [key, value] : limits.items()) target[key] = std::move(value);
    // 6. Handed to the sender; the 3D view draws what it took.
    if (sender->submit(std::move(target))) {
      container_.notifier(vrLastSentPoseProvider(side)).set(std::optional<ordered_json>(std::move(targetPose)));
    }
  } catch (const ArmCommandException& error) {
    // 7. Only a candidate rejection goes on to the feedback banner.
    coordinator->reportInputRejection(error);
  }
}

QCoro::Task<void> VRTeleoperationScreenState::_dispatchPoseTargets(ArmSlot slot,
                                                                   std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                                   ordered_json target) {
  auto self = shared_from_this();
  // 1. Only to the slot's current session on that coordinator.
  const auto bound = _sessions.find(slot);
  if (!_isActive() || bound == _sessions.end() || !bound->second.isCurrent(_reader()) ||
      bound->second.coordinator() != coordinator) {
    co_return;
  }
  // 2. The slot's streaming target session.
  std::shared_ptr<ArmTargetSession> session;
  if (const auto found = _targetSessions.find(slot); found != _targetSessions.end()) session = found->second;
  if (!session) {
    session = ArmTargetSession::create(coordinator, _commandOwnerForSlot(slot),
                                       ordered_json{{"path", "CARTESIAN"}, {"speed_scale", 1.0}});
    _targetSessions[slot] = session;
  }
  // 3.-4. Sent; a refusal reaches the feedback banner and then the sender.
  try {
    co_await session->update(std::move(target));
  } catch (const ArmCommandException& error) {
    coordinator->reportInputRejection(error);
    throw;
  }
}

// ---- Hold mode -----------------------------------------------------------------------------------

bool VRTeleoperationScreenState::_isDynamicModeActivatedForSlot(ArmSlot slot) const {
  return container_.read(vrDynamicModeActivatedBySlotProvider).value(slot).value_or(false);
}

void VRTeleoperationScreenState::_setDynamicModeActivatedForSlot(ArmSlot slot) {
  if (!_dynamicModeNotifier) return;
  _dynamicModeNotifier->set(container_.read(vrDynamicModeActivatedBySlotProvider).with(slot, true));
}

QCoro::Task<bool> VRTeleoperationScreenState::_ensureDynamicModeForVr(ArmSlot slot,
                                                                     std::optional<ActiveControlSession> expected,
                                                                     std::optional<std::int64_t> inputGeneration) {
  auto self = shared_from_this();
  // 1. The session and the run.
  const std::optional<ActiveControlSession> session = expected ? expected : ActiveControlSession::capture(_reader(), slot);
  const std::int64_t generation = inputGeneration.value_or(_inputGeneration);
  // 2. A stop in progress ends first.
  if (const std::shared_ptr<platform::SharedResult<void>> stopping = _stopping) {
    try {
      co_await stopping->wait();
    } catch (...) {
      // The stop's failure reached its own caller; here it only had to end.
    }
  }
  // 3. Still this run, on this arm, with VR on.
  if (!_isActive() || !session || generation != _inputGeneration || !session->isCurrent(_reader()) ||
      !container_.read(vrGlobalEnabledProvider)) {
    co_return false;
  }
  // 4. The slot bound.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = _coordinatorForSlot(slot);
  const auto bound = _sessions.find(slot);
  if (!coordinator || bound == _sessions.end()) co_return false;
  // 5. Done in this run already.
  if (_isDynamicModeActivatedForSlot(slot)) co_return true;
  // 6. One activation per slot, shared.
  std::shared_ptr<platform::SharedResult<bool>> activation;
  if (const auto running = _dynamicModeActivations.find(slot); running != _dynamicModeActivations.end()) {
    activation = running->second;
  } else {
    // 7. A new activation.
    activation = std::make_shared<platform::SharedResult<bool>>();
    _dynamicModeActivations[slot] = activation;
    platform::detach(_activateDynamicMode(slot, coordinator, bound->second, speedOf(container_), _inputGeneration, activation),
                     QStringLiteral("vr.enable_hold"));
  }
  co_return co_await activation->wait();
}

QCoro::Task<void> VRTeleoperationScreenState::_activateDynamicMode(
    ArmSlot slot, std::shared_ptr<ArmCommandCoordinator> coordinator, ActiveControlSession bound, SpeedParameters speed,
    std::int64_t generation, std::shared_ptr<platform::SharedResult<bool>> activation) {
  auto self = shared_from_this();
  bool result = false;
  std::exception_ptr otherError;
  try {
    // 1. The hold-mode command, confirmed by the arm.
    ordered_json command = ordered_json::object();
    command["type"] = "enable_hold";
    command["max_vel"] = speed.vel;
    command["max_acc"] = speed.acc;
    command["max_jerk"] = speed.jerk;
    co_await coordinator->send(std::move(command), _commandOwnerForSlot(slot));
    // 2. Recorded only while the run is still this one.
    if (_isActive() && generation == _inputGeneration && bound.isCurrent(_reader()) &&
        container_.read(vrGlobalEnabledProvider)) {
      _setDynamicModeActivatedForSlot(slot);
      result = true;
    }
  } catch (const ArmCommandException& error) {
    // 3. Refused or failed: VR goes off, the run is stopped.
    if (generation == _inputGeneration && _isActive()) {
      if (_log) {
        _log->error(QStringLiteral("vr"), QStringLiteral("VR 启动保持失败（%1）").arg(name(slot)),
                    errorOptions(std::current_exception()));
      }
      _switchVrOff();
      _showShortSnackBar(describeArmCommandError(error.reason()));
      platform::detach(_stopVrControl(false), QStringLiteral("vr.enable_hold.stop"));
    }
  } catch (...) {
    // 4. Anything else fails every waiter.
    otherError = std::current_exception();
  }
  // 5. The slot's entry goes with its activation.
  if (const auto entry = _dynamicModeActivations.find(slot); entry != _dynamicModeActivations.end() && entry->second == activation) {
    _dynamicModeActivations.erase(entry);
  }
  if (otherError) {
    activation->fail(otherError);
  } else {
    activation->complete(result);
  }
}

// ---- Slots, senders ------------------------------------------------------------------------------

std::shared_ptr<ArmCommandCoordinator> VRTeleoperationScreenState::_coordinatorForSlot(ArmSlot slot) {
  // 1. The bound session, while it holds (as every target of a run asks).
  const auto bound = _sessions.find(slot);
  if (bound != _sessions.end() && bound->second.isCurrent(_reader())) return bound->second.coordinator();
  // 2. The slot's arm now.
  const std::optional<ActiveControlSession> current = ActiveControlSession::capture(_reader(), slot);
  // 3. Another session than the bound one ends the run.
  if (bound != _sessions.end() && !bound->second.sameSession(current)) {
    _switchVrOff();
    platform::detach(_stopVrControl(false), QStringLiteral("vr.session_changed.stop"));
    return nullptr;
  }
  // 4.-5. Bound.
  if (!current) return nullptr;
  _sessions.insert_or_assign(slot, *current);
  _coordinators[slot] = current->coordinator();
  return current->coordinator();
}

std::shared_ptr<LatestOnlyCommandSender> VRTeleoperationScreenState::_latestSenderForSlot(ArmSlot slot, SenderMap& senders) {
  // 1. A bound slot.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = _coordinatorForSlot(slot);
  if (!coordinator) return nullptr;
  // 2. The running sender.
  if (const auto found = senders.find(slot); found != senders.end() && found->second->active()) return found->second;
  // 3. A new one, bound to this slot, coordinator, session and run.
  const auto bound = _sessions.find(slot);
  if (bound == _sessions.end()) return nullptr;
  const bool pose = &senders == &_poseSenders;
  const ActiveControlSession session = bound->second;
  const std::int64_t generation = _inputGeneration;
  std::weak_ptr<VRTeleoperationScreenState> weak = weak_from_this();
  // A POSE target that arrives while the slot's target session still holds the previous one for
  // its dispatch takes that one's place there.
  LatestOnlyCommandSender::Replace replace;
  if (pose) {
    replace = [weak, slot, coordinator, session, generation](const ordered_json& command) {
      const std::shared_ptr<VRTeleoperationScreenState> self = weak.lock();
      if (!self || !self->_isActive() || generation != self->_inputGeneration || !session.isCurrent(self->_reader())) {
        return false;
      }
      const auto found = self->_targetSessions.find(slot);
      return found != self->_targetSessions.end() && found->second->coordinator() == coordinator &&
             found->second->replacePending(command);
    };
  }
  std::shared_ptr<LatestOnlyCommandSender> sender = LatestOnlyCommandSender::create(
      [weak, slot, pose, coordinator, session, generation](ordered_json command) {
        return _sendFromSender(weak, slot, pose, coordinator, session, generation, std::move(command));
      },
      [weak, slot, generation](std::exception_ptr error) {
        if (auto state = weak.lock()) state->_onSenderError(slot, generation, error);
      },
      std::move(replace));
  senders[slot] = sender;
  return sender;
}

QCoro::Task<void> VRTeleoperationScreenState::_sendFromSender(std::weak_ptr<VRTeleoperationScreenState> weak, ArmSlot slot,
                                                              bool pose, std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                              ActiveControlSession bound, std::int64_t generation,
                                                              ordered_json command) {
  const std::shared_ptr<VRTeleoperationScreenState> self = weak.lock();
  // A command of an ended run or a left page is dropped and counts as sent; so is one for an arm
  // that changed or lost its link, which ends the run (its link may be back before anything else
  // would notice).
  if (!self || !self->_isActive() || generation != self->_inputGeneration) co_return;
  if (!bound.isCurrent(self->_reader())) {
    self->_endIfABoundArmLeft();
    co_return;
  }
  if (pose) {
    co_await self->_dispatchPoseTargets(slot, coordinator, std::move(command));
  } else {
    co_await coordinator->send(std::move(command), self->_commandOwnerForSlot(slot));
  }
}

void VRTeleoperationScreenState::_onSenderError(ArmSlot slot, std::int64_t generation, std::exception_ptr error) {
  if (!_isActive() || generation != _inputGeneration) return;
  if (_log) _log->error(QStringLiteral("vr"), QStringLiteral("VR 输入发送失败（%1）").arg(name(slot)), errorOptions(error));
  QString text;
  try {
    std::rethrow_exception(error);
  } catch (const ArmCommandException& failure) {
    if (failure.preservesControl()) {
      // The sender keeps running; VR stays on.
      _showShortSnackBar(describeArmCommandException(failure));
      return;
    }
    // A restart's words stand alone, whatever the old runtime's request got back.
    text = isArmRuntimeRestart(failure) ? describeArmCommandException(failure) : describeArmCommandError(failure.reason());
  } catch (...) {
    text = QStringLiteral("VR 命令未确认，已停止遥控。");
  }
  _switchVrOff();
  _showShortSnackBar(text);
  platform::detach(_stopVrControl(false), QStringLiteral("vr.sender.stop"));
}

// ---- End effector --------------------------------------------------------------------------------

DeviceConfig VRTeleoperationScreenState::_deviceConfigForSlot(ArmSlot slot) const {
  const std::optional<QString> serial =
      container_.read(connectedArmsProvider.select([slot](const BySlot<ArmConnection>& connected) {
        const ArmConnection* connection = connected.find(slot);
        return connection != nullptr ? std::optional<QString>(connection->serial) : std::nullopt;
      }));
  if (serial) return container_.notifier(robotDeviceConfigsProvider)->configForSerial(*serial);
  if (slot == container_.read(activeArmSlotProvider)) return container_.read(deviceConfigProvider);
  return DeviceConfig{};
}

void VRTeleoperationScreenState::_resetEndEffectorCommandTracking(std::optional<ArmSlot> slot) {
  if (!slot) {
    _lastEndEffectorTarget.clear();
    _lastEndEffectorValue.clear();
    _lastEndEffectorSentAt.clear();
    return;
  }
  _lastEndEffectorTarget.erase(*slot);
  _lastEndEffectorValue.erase(*slot);
  _lastEndEffectorSentAt.erase(*slot);
}

void VRTeleoperationScreenState::_sendEndEffectorCommand(ArmSlot slot, double trigger) {
  // 1. Only on an arm in hold mode for this run.
  if (!_isDynamicModeActivatedForSlot(slot)) return;
  // 2. What the slot's end effector is.
  const DeviceConfig config = _deviceConfigForSlot(slot);
  const bool enabled = container_.read(vrGlobalEnabledProvider);
  const VrEndEffectorTeleopTarget target = VrGripperTeleopPolicy::activeTarget(config, enabled);
  // 3. Another kind of end effector starts afresh.
  if (const auto last = _lastEndEffectorTarget.find(slot); last != _lastEndEffectorTarget.end() && last->second != target) {
    _resetEndEffectorCommandTracking(slot);
  }
  // 4.-5. The value and the sender.
  const std::optional<double> value = VrGripperTeleopPolicy::trackingValueForTrigger(config, enabled, trigger);
  if (!value) {
    _resetEndEffectorCommandTracking(slot);
    return;
  }
  const std::shared_ptr<LatestOnlyCommandSender> sender = _latestSenderForSlot(slot, _endEffectorSenders);
  if (!sender) {
    _resetEndEffectorCommandTracking(slot);
    return;
  }
  // 6. The repeat rule, on the monotonic clock.
  const qint64 now = platform::clock().monotonicMicros();
  const auto lastAt = _lastEndEffectorSentAt.find(slot);
  const auto lastValue = _lastEndEffectorValue.find(slot);
  if (!VrGripperTeleopPolicy::shouldSend(lastAt != _lastEndEffectorSentAt.end() ? std::optional<qint64>(lastAt->second) : std::nullopt,
                                         lastValue != _lastEndEffectorValue.end() ? std::optional<double>(lastValue->second)
                                                                                  : std::nullopt,
                                         now, *value)) {
    return;
  }
  // 7.-8. The command, tracked once taken.
  const std::optional<ordered_json> command = VrGripperTeleopPolicy::buildCommand(config, trigger);
  if (!command) {
    _resetEndEffectorCommandTracking(slot);
    return;
  }
  if (sender->submit(*command)) {
    _lastEndEffectorTarget[slot] = target;
    _lastEndEffectorValue[slot] = *value;
    _lastEndEffectorSentAt[slot] = now;
  }
}

// ---- Switch and stop -----------------------------------------------------------------------------

std::vector<ArmSlot> VRTeleoperationScreenState::unconfirmedStopSlots() const {
  std::vector<ArmSlot> armSlots;
  for (const auto& [slot, coordinator] : _unconfirmedStops) armSlots.push_back(slot);
  return armSlots;
}

namespace {

// "Sim Left（左臂）", each arm of `armSlots` (the side alone for one no longer connected), joined by "、".
QString armsNamed(const BySlot<ArmConnection>& arms, const std::vector<ArmSlot>& armSlots) {
  QStringList names;
  for (const ArmSlot slot : armSlots) {
    const ArmConnection* arm = arms.find(slot);
    names << (arm != nullptr ? armOwnName(*arm) + QStringLiteral("（") + armSideWord(slot) + QStringLiteral("）")
                             : armSideWord(slot));
  }
  return names.join(QStringLiteral("、"));
}

}  // namespace

QString VRTeleoperationScreenState::stopWarningText(const std::vector<ArmSlot>& armSlots) const {
  return QStringLiteral("VR 停止保持未得到设备确认：") + armsNamed(container_.read(connectedArmsProvider), armSlots) +
         QStringLiteral("可能仍处于使能状态，请保持连接并检查机械臂状态。");
}

QString VRTeleoperationScreenState::stopDetailText(const std::vector<ArmSlot>& armSlots) const {
  const BySlot<ArmSessionStatus> statuses = container_.read(armSessionStatusBySlotProvider);
  const BySlot<ArmConnection> arms = container_.read(connectedArmsProvider);
  QStringList lines{QStringLiteral("VR 已结束。")};
  for (const ArmSlot slot : armSlots) {
    const ArmSessionStatus* status = statuses.find(slot);
    const bool fresh = status != nullptr && status->phase == ArmConnectionPhase::operational;
    lines << armsNamed(arms, {slot}) + QStringLiteral("：") +
                 (fresh ? QStringLiteral("状态反馈正常，但未显示已失能，正在自动再次停止并失能，直到得到确认。")
                        : QStringLiteral("状态反馈中断，连接和状态反馈恢复后将自动再次停止并失能。"));
  }
  return lines.join(QString());
}

bool VRTeleoperationScreenState::startFenced() const {
  for (const ArmSlot slot : _vrControlSlots()) {
    if (_unconfirmedStops.contains(slot) || container_.read(armStopDisablePendingBySlotProvider(slot))) return true;
  }
  return false;
}

std::vector<ArmSlot> VRTeleoperationScreenState::_vrControlSlots() const {
  if (_isDualArmModeActive()) return {ArmSlot::left, ArmSlot::right};
  return {container_.read(activeArmSlotProvider)};
}

QCoro::Task<void> VRTeleoperationScreenState::_onVrEnabledChanged(bool enabled) {
  auto self = shared_from_this();
  // 1. The request.
  const std::int64_t before = _inputGeneration;
  GuiDiagnostics::recordCurrent(QStringLiteral("vr_toggle_input"), [&] {
    ordered_json data = ordered_json::object();
    data["requested_enabled"] = enabled;
    data["generation"] = before;
    return data;
  });
  // 2. The switch's value.
  if (_isActive()) _vrEnabledNotifier->set(enabled);
  // 3. Off: the stop, which may warn.
  if (!enabled) {
    co_await _stopVrControl(true);
    if (_isActive()) {
      GuiDiagnostics::recordCurrent(QStringLiteral("vr_toggle_result"), [&] {
        ordered_json data = ordered_json::object();
        data["requested_enabled"] = false;
        data["enabled"] = container_.read(vrGlobalEnabledProvider);
        return data;
      });
    }
    co_return;
  }
  // 4. On: a new run, every controlled arm into hold mode at once. A zero left from before is
  // dropped: the hands follow from a grip pressed while this run is on.
  ++_inputGeneration;
  if (_isActive()) {
    for (const QString& hand : {kLeft, kRight}) {
      container_.notifier(vrZeroHandPoseProvider(hand)).set(std::nullopt);
      container_.notifier(vrZeroEefPoseProvider(hand)).set(std::nullopt);
    }
  }
  std::vector<QCoro::Task<bool>> activations;
  for (const ArmSlot slot : _vrControlSlots()) activations.push_back(_ensureDynamicModeForVr(slot));
  const std::vector<bool> activated = co_await platform::whenAll(std::move(activations));
  if (_isActive()) {
    GuiDiagnostics::recordCurrent(QStringLiteral("vr_toggle_result"), [&] {
      ordered_json data = ordered_json::object();
      data["requested_enabled"] = true;
      data["activated"] = activated;
      data["enabled"] = container_.read(vrGlobalEnabledProvider);
      return data;
    });
  }
}

QCoro::Task<void> VRTeleoperationScreenState::_stopVrControl(bool warn) {
  auto self = shared_from_this();
  // 1. A running stop is joined; the later warn value is ignored.
  if (_stopping) {
    std::shared_ptr<platform::SharedResult<void>> running = _stopping;
    co_await running->wait();
    co_return;
  }
  // 2. Stored before the stop can run to its end, cleared only while it still holds this stop.
  auto stopping = std::make_shared<platform::SharedResult<void>>();
  _stopping = stopping;
  std::exception_ptr failure;
  try {
    co_await _performStopVrControl(warn);
  } catch (...) {
    failure = std::current_exception();
  }
  if (_stopping == stopping) _stopping.reset();
  if (failure) {
    stopping->fail(failure);
    std::rethrow_exception(failure);
  }
  stopping->complete();
}

QCoro::Task<void> VRTeleoperationScreenState::_performStopVrControl(bool warn) {
  auto self = shared_from_this();
  // 1. Every asynchronous VR step started before now does nothing further.
  const std::int64_t generation = ++_inputGeneration;
  // 2.-3. What was bound, taken out.
  std::vector<std::shared_ptr<LatestOnlyCommandSender>> senders;
  for (const auto& [slot, sender] : _poseSenders) senders.push_back(sender);
  for (const auto& [slot, sender] : _endEffectorSenders) senders.push_back(sender);
  const std::map<ArmSlot, std::shared_ptr<ArmCommandCoordinator>> coordinators = std::exchange(_coordinators, {});
  const std::map<ArmSlot, std::shared_ptr<ArmTargetSession>> targetSessions = std::exchange(_targetSessions, {});
  const std::map<ArmSlot, ActiveControlSession> sessions = std::exchange(_sessions, {});
  // 4.-5. No sender takes or sends anything new.
  for (const auto& sender : senders) sender->close();
  _poseSenders.clear();
  _endEffectorSenders.clear();
  _dynamicModeActivations.clear();
  // 6.-7. The end-effector tracking and the control state.
  _resetEndEffectorCommandTracking();
  if (_isActive()) _resetControlState();
  // 8. What the senders had in flight ends (each bounded by the coordinator's reply limits).
  for (const auto& sender : senders) {
    try {
      co_await sender->idle();
    } catch (...) {
      // A failure of the sender's error step has reached the uncaught-error sink already.
    }
  }
  // 9. Every bound slot released, all at once.
  std::vector<QCoro::Task<bool>> releases;
  for (const auto& [slot, coordinator] : coordinators) {
    const auto session = sessions.find(slot);
    const auto targetSession = targetSessions.find(slot);
    releases.push_back(_releaseSlot(slot, coordinator,
                                    session != sessions.end() ? std::optional<ActiveControlSession>(session->second) : std::nullopt,
                                    targetSession != targetSessions.end() ? targetSession->second : nullptr));
  }
  const std::vector<bool> released = co_await platform::whenAll(std::move(releases));
  if (auto release = releaseArms) co_await release(warn);
  // 10. The operator is told when a release went unconfirmed.
  std::vector<ArmSlot> unconfirmed;
  std::size_t index = 0;
  for (const auto& [slot, coordinator] : coordinators) {
    if (!released[index++]) unconfirmed.push_back(slot);
  }
  if (_inputGeneration == generation && _isActive() && warn && !unconfirmed.empty()) {
    _showShortSnackBar(stopWarningText(unconfirmed));
  }
}

QCoro::Task<bool> VRTeleoperationScreenState::_releaseSlot(ArmSlot slot, std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                          std::optional<ActiveControlSession> session,
                                                          std::shared_ptr<ArmTargetSession> targetSession) {
  auto self = shared_from_this();
  const QString owner = _commandOwnerForSlot(slot);
  // 2. An arm that restarted or was reconnected is out of reach: only the owner tag goes.
  if (session && !session->ownsCoordinatorRuntime()) co_return co_await coordinator->releaseOwner(owner);
  const VRTeleoperationScreenState* linkOwner = _pageOwnership ? _pageOwnership->owner : nullptr;
  const bool stops = linkOwner == nullptr || linkOwner == this;
  // Without the arm's link or state nothing can be confirmed for now: the warning shows at once.
  if (stops && coordinator->stateFeedbackLost()) _noteStopUnconfirmed(slot, coordinator);
  std::exception_ptr failure;
  // 3. No further targets; the session's motion stops. A cancel that fails (the link went) does
  // not spare the arm its stop and disable, which cancel whatever still runs.
  if (targetSession) {
    try {
      co_await targetSession->cancel();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // 4. The same check after that wait.
  if (session && !session->ownsCoordinatorRuntime()) {
    _noteStopConfirmed(slot, coordinator, false);
    co_return co_await coordinator->releaseOwner(owner);
  }
  // 5. Stopped and disabled, unless another VR page holds the link.
  try {
    if (stops) {
      co_await coordinator->stopAndDisable(false);
      failure = nullptr;
    } else {
      co_await coordinator->cancelActiveOperation(owner);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // 6. The owner tag let go.
  co_await coordinator->releaseOwner(owner);
  if (!failure) {
    if (stops) _noteStopConfirmed(slot, coordinator, false);
    co_return true;
  }
  // 7. Unconfirmed. The coordinator sends the stop and disable again once the arm's state is
  // back; the page warns until then.
  if (_log) _log->error(QStringLiteral("vr"), QStringLiteral("VR 控制权释放失败"), errorOptions(failure));
  if (stops && coordinator->stopAndDisablePending()) {
    _noteStopUnconfirmed(slot, coordinator);
    platform::detach(_followUnconfirmedStop(weak_from_this(), slot, coordinator), QStringLiteral("vr.unconfirmed stop"));
  } else if (stops) {
    _noteStopConfirmed(slot, coordinator, false);
  }
  co_return false;
}

void VRTeleoperationScreenState::_noteStopUnconfirmed(ArmSlot slot, const std::shared_ptr<ArmCommandCoordinator>& coordinator) {
  const auto known = _unconfirmedStops.find(slot);
  if (known != _unconfirmedStops.end() && known->second == coordinator) return;
  _unconfirmedStops[slot] = coordinator;
  emit changed();
}

void VRTeleoperationScreenState::_noteStopConfirmed(ArmSlot slot, const std::shared_ptr<ArmCommandCoordinator>& coordinator,
                                                    bool toast) {
  const auto known = _unconfirmedStops.find(slot);
  if (known == _unconfirmedStops.end() || known->second != coordinator) return;
  _unconfirmedStops.erase(known);
  emit changed();
  if (toast) _showShortSnackBar(QStringLiteral("机械臂已停止并失能"));
}

QCoro::Task<void> VRTeleoperationScreenState::_followUnconfirmedStop(std::weak_ptr<VRTeleoperationScreenState> weak,
                                                                    ArmSlot slot,
                                                                    std::shared_ptr<ArmCommandCoordinator> coordinator) {
  bool confirmed = true;
  try {
    co_await coordinator->stopAndDisableConfirmed();
  } catch (...) {
    // The arm went (disconnected, or its coordinator replaced): nothing of it is left to confirm.
    confirmed = false;
  }
  if (const std::shared_ptr<VRTeleoperationScreenState> state = weak.lock()) {
    state->_noteStopConfirmed(slot, coordinator, confirmed);
  }
}

// ---- Page events ---------------------------------------------------------------------------------

void VRTeleoperationScreenState::_endIfABoundArmLeft() {
  if (!_isActive() || _sessions.empty()) return;
  // Asked at every state frame: nothing of the statuses is copied.
  const auto linkLost = [this](ArmSlot slot) {
    return container_.read(armSessionStatusBySlotProvider.select([slot](const BySlot<ArmSessionStatus>& statuses) {
      const ArmSessionStatus* status = statuses.find(slot);
      return status != nullptr && status->phase == ArmConnectionPhase::disconnected;
    }));
  };
  for (const auto& [slot, session] : _sessions) {
    if (!linkLost(slot) && session.isCurrent(_reader())) continue;
    _switchVrOff();
    platform::detach(_stopVrControl(false), QStringLiteral("vr.connected_arms.stop"));
    return;
  }
}

void VRTeleoperationScreenState::_onActiveControllerChanged(const QString& side) {
  if (!_isActive()) return;
  for (const QString& hand : {kLeft, kRight}) {
    container_.notifier(vrIsFollowingProvider(hand)).set(false);
    container_.notifier(vrZeroHandPoseProvider(hand)).set(std::nullopt);
    container_.notifier(vrZeroEefPoseProvider(hand)).set(std::nullopt);
  }
  _resetEndEffectorCommandTracking();
  _showShortSnackBar(QStringLiteral("已切换至 ") + side + QStringLiteral(" 控制器"));
}

}  // namespace core
