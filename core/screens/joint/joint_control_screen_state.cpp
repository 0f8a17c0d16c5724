/*
 * Holds what the joint page shows and turns its controls into arm commands. A captured session,
 * binding_, ties the state to one arm connection: _syncActiveBinding swaps it, resets the page and
 * lets go of what the old session ran, and senders check that it is still current. Drags and steps
 * stream through one target session, while enabling, gravity compensation, pose moves and
 * disabling are separate commands that lock hand input meanwhile. Transitions and pose moves take
 * a number when they begin and compare it after waiting, so that a newer action or a lost link
 * voids their outcome. The page learns of results through changed(), targetsFollowed() and
 * onCommandNotice.
 */
#include "core/screens/joint/joint_control_screen_state.h"

#include "core/communication/joint_slider_limits.h"
#include "core/providers/arm_scene_providers.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/control_page_step.h"
#include "core/services/arm_command/arm_motion_notice.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_state_completion_target.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/local_command_refusal.h"
#include "core/widgets/device/custom_end_effector_card.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QPointer>

#include <algorithm>

#include <cmath>
#include <exception>
#include <utility>

namespace core {

using platform::ordered_json;

// Shared by all instances, so that two pages, or two sessions of one page, get different owner
// tags within the process.
std::int64_t JointControlScreenState::ownerSequence_ = 0;

namespace {

// The input mode decides who leads the targets: in the first the operator's hand input may open,
// in the second the targets follow the measured joints.
const QString kNormal = QStringLiteral("normal");
const QString kZeroGravity = QStringLiteral("zero_gravity");

// Array order is joint order: index 0 holds joint 1, as in targets_.
ordered_json qRad(const JointControlScreenState::Targets& targets) {
  ordered_json q = ordered_json::array();
  for (double value : targets) q.push_back(value);
  return q;
}

// The operation id of a result when it is a JSON map.
std::optional<ordered_json> operationMapOf(const ArmCommandResult& result) {
  // An id that is missing or not a JSON object counts as none. A gravity start treats that as a
  // failure, while a stop then has nothing to cancel.
  if (result.operationId && result.operationId->is_object()) return *result.operationId;
  return std::nullopt;
}

// A command's result, shared by everyone who waits for it (the start that sent it and the stop
// that a newer transition runs).
std::shared_ptr<JointControlScreenState::PendingResult> shareResult(QCoro::Task<ArmCommandResult> task) {
  // Both the caller and the detached coroutine own this object, so the result still arrives when
  // the page that sent the command is gone.
  auto pending = std::make_shared<JointControlScreenState::PendingResult>();
  // The lambda captures nothing and takes the task and the result as parameters: parameters live
  // in the coroutine frame, while captures would die with the temporary lambda at the first
  // suspension.
  platform::detach(
      [](QCoro::Task<ArmCommandResult> inner,
         std::shared_ptr<JointControlScreenState::PendingResult> out) -> QCoro::Task<void> {
        std::optional<ArmCommandResult> value;
        std::exception_ptr error;
        try {
          value = co_await std::move(inner);
        } catch (...) {
          error = std::current_exception();
        }
        // Exactly one of complete and fail is called, and outside the try block, so that an
        // exception thrown while completing is not taken for a failure of the command.
        if (value) {
          out->complete(*value);
        } else {
          out->fail(error);
        }
      }(std::move(task), pending),
      QStringLiteral("joint page command"));
  return pending;
}

}  // namespace

// A mode other than "safe" and "sport", an empty or unknown one included, gets the middle scale of
// 0.5.
double jointSpeedScaleOf(const QString& speedMode) {
  if (speedMode == QStringLiteral("safe")) return 0.15;
  if (speedMode == QStringLiteral("sport")) return 1.0;
  return 0.5;
}

// Every mode but precise maps to 1. Streamed targets and pose moves both carry this number,
// through _jointRequirements.
int jointControlModeCode(ArmControlMode mode) { return mode == ArmControlMode::precise ? 4 : 1; }

double clampJointTarget(int joint, double position) {
  const auto& limits = kJointSliderLimitsRad();
  const auto it = limits.find(joint);
  // A joint without an entry in the limits table passes through unchanged. With limits of, say,
  // -1.0 and 1.0, a position of 1.3 becomes 1.0.
  if (it == limits.end()) return position;
  // (minimum, maximum); NaN stays NaN and is refused by the callers.
  if (position < it->second.first) return it->second.first;
  if (position > it->second.second) return it->second.second;
  return position;
}

// ---- Life cycle ------------------------------------------------------------------------------

JointControlScreenState::JointControlScreenState(platform::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container), owner_(_takeOwnerTag()) {}

// dispose() does its work once, so an explicit call before destruction is fine. The cleanup it
// detaches uses only its own arguments and may finish after this object is gone.
JointControlScreenState::~JointControlScreenState() { dispose(); }

// The counter is raised after use, so the first tag of the process ends in 0 and the next in 1.
QString JointControlScreenState::_takeOwnerTag() {
  return QString::fromLatin1(kManualJointOwnerPrefix) + QString::number(ownerSequence_++);
}

platform::ProviderReader JointControlScreenState::reader() const {
  return platform::ProviderReader::reading(container_);
}

void JointControlScreenState::setAttached(bool attached) { attached_ = attached; }

void JointControlScreenState::start() {
  // Runs once, and not after dispose(): a second run would double every listener.
  if (started_ || disposing_) return;
  started_ = true;
  // Both providers may report the same change of arm; the second call then finds the same session
  // and leaves the page as it is.
  const auto sync = [this](const auto&) { _syncActiveBinding(); };
  subscriptions_.push_back(container_.listen(activeArmConnectionProvider, sync));
  subscriptions_.push_back(container_.listen(activeArmCommandCoordinatorProvider, sync));
  // A still arm's frames need no new capture.
  for (platform::Subscription& subscription : followActiveArmSession(
           container_, [this] { return binding_ && binding_->holdsCoordinator(); }, [this] { _syncActiveBinding(); })) {
    subscriptions_.push_back(std::move(subscription));
  }
  // Initialization has to come first, since _followJointFeedback does nothing until the sliders
  // have been filled from a full set of six joints.
  subscriptions_.push_back(container_.listen(activeJointStatesProvider, [this](const JointStates& states) {
    if (states.size() == 6 && !slidersInitialized_) _initializeSlidersFromCurrentState();
    _followJointFeedback();
  }));
  // Only the loss is handled here. A link that comes back is taken up by _syncActiveBinding.
  subscriptions_.push_back(container_.listen(activeCommunicatorProvider, [this](const RobotCommunicatorPtr& link) {
    if (link == nullptr && attached_) _onLinkLost();
  }));
  subscriptions_.push_back(container_.listen(
      activeArmCommandErrorProvider,
      [this](const std::optional<std::optional<ArmCommandException>>& previous,
             const std::optional<ArmCommandException>& next) {
        // The outer optional is empty when there is no earlier value, the inner one when there was
        // no error; both count as no previous error.
        _onCommandError(previous ? *previous : std::nullopt, next);
      }));
  subscriptions_.push_back(container_.listen(deviceConfigProvider, [this](const DeviceConfig&) { _rebuild(); }));
  // canEnable, canAct and _controlsUnlocked all read this flag, so the page has to redraw when it
  // changes.
  subscriptions_.push_back(container_.listen(activeArmStopDisablePendingProvider, [this](bool) { _rebuild(); }));
  // After the first frame.
  QPointer<JointControlScreenState> self(this);
  // The state may be deleted before the next turn runs, hence the QPointer. Attachment is tested
  // in that turn, not when start() is called.
  platform::postToNextTurn([self] {
    if (!self || !self->attached_ || self->disposing_) return;
    self->_syncActiveBinding();
    self->_initializeSlidersFromCurrentState();
    self->container_.notifier(currentHighlightedJointProvider)
        .set(self->focusedJoint_ && *self->focusedJoint_ >= 1 && *self->focusedJoint_ <= 6 ? self->focusedJoint_
                                                                                              : std::nullopt);
  });
}

void JointControlScreenState::dispose() {
  if (disposing_) return;
  // The flag goes up and the listeners go away before anything is released, so that no late
  // notification can bind a new session during the teardown.
  disposing_ = true;
  subscriptions_.clear();
  // Steps still waiting for the arm compare this number when they resume and then find themselves
  // superseded.
  ++transition_;
  const std::optional<ActiveControlSession> binding = std::exchange(binding_, std::nullopt);
  if (binding) _releaseBoundOperations(*binding);
}

void JointControlScreenState::_rebuild() {
  // Remembered only while the session is current. When the arm is swapped later, the device
  // configuration may already describe another one, and the release still has to know whether to
  // stop a screwdriver on the old arm.
  if (binding_ && !disposing_ && binding_->isCurrent(reader())) screwdriverFitted_ = screwdriverFitted();
  emit changed();
}

// ---- Derived values --------------------------------------------------------------------------

DeviceConfig JointControlScreenState::deviceConfig() const { return container_.read(deviceConfigProvider); }

// The two custom end effectors force the panel open, so collapsing it has no visible effect while
// one of them is configured.
bool JointControlScreenState::showAllAxes() const {
  if (allAxesExpanded_) return true;
  const EndEffectorType type = deviceConfig().endEffectorType;
  return type == EndEffectorType::custom4310 || type == EndEffectorType::custom4340;
}

bool JointControlScreenState::stopDisablePending() const {
  return container_.read(activeArmStopDisablePendingProvider);
}

// Asks for all six joints, as _enableArmHoldCurrent does, because enabling starts from the
// measured position of each.
bool JointControlScreenState::canEnable() const {
  return binding_ && binding_->isCurrent(reader()) && sendingEnabled_ && binding_->jointStates(reader()).size() == 6 &&
         !stopDisablePending();
}

// Wider than armEnabled_: one joint reporting itself enabled is enough, even if this page did not
// enable the arm.
bool JointControlScreenState::armActive() const {
  if (armEnabled_) return true;
  if (!binding_) return false;
  for (const auto& [joint, state] : binding_->jointStates(reader())) {
    if (state.enable) return true;
  }
  return false;
}

// Uses armActive(), so it can hold for an arm that was enabled elsewhere, where
// _controlsUnlocked() stays false.
bool JointControlScreenState::canAct() const {
  return armActive() && sendingEnabled_ && !transitionBusy_ && !releasing_ && !stopDisablePending();
}

// The gate for motion commands. It needs an enable made through this page on the current session,
// and closes during transitions, a release and a pending stop.
bool JointControlScreenState::_controlsUnlocked() const {
  return armEnabled_ && sendingEnabled_ && !transitionBusy_ && !releasing_ && binding_ &&
         binding_->isCurrent(reader()) && !stopDisablePending();
}

// Narrower than _controlsUnlocked(), which stays true in zero gravity and during a pose move;
// steps are refused in both.
bool JointControlScreenState::_handInputOpen() const {
  return _controlsUnlocked() && inputMode_ == kNormal && !poseMoveRunning_;
}

// Returns a copy, so a coroutine can keep the session across its waits while binding_ is replaced.
std::optional<ActiveControlSession> JointControlScreenState::_currentBinding() const {
  if (!_isActive() || !binding_ || !binding_->isCurrent(reader())) return std::nullopt;
  return binding_;
}

// A drag belongs to the session it began on. If the arm is swapped under the operator's finger,
// the rest of the drag is refused; input without a recorded drag needs only a current session.
bool JointControlScreenState::_acceptJointInput() const {
  const std::optional<ActiveControlSession> current = _currentBinding();
  return current && (!dragBinding_ || dragBinding_->sameSession(current));
}

std::optional<JointControlScreenState::Targets> JointControlScreenState::_initPositionsRad() const {
  const std::optional<ArmConnection> connection = container_.read(activeArmConnectionProvider);
  if (!connection || !connection->initialJointPositionsRad) return std::nullopt;
  return *connection->initialJointPositionsRad;
}

bool JointControlScreenState::gripperFitted() const {
  const DeviceConfig config = deviceConfig();
  return config.endEffectorType == EndEffectorType::gripper && config.gripperModel.has_value();
}

bool JointControlScreenState::screwdriverFitted() const {
  return deviceConfig().endEffectorType == EndEffectorType::screwdriver;
}

// To be asked after each wait in a transition: the page must be active, no newer transition may
// have begun, and the session must still be the current one.
bool JointControlScreenState::_isCurrentTransition(const ActiveControlSession& binding,
                                                   std::int64_t transition) const {
  return _isActive() && transition_ == transition && binding.isCurrent(reader());
}

std::optional<CustomEndEffectorCardBinding> JointControlScreenState::customEndEffectorCard() const {
  return customEndEffectorCardForActiveArm(container_, !sendingEnabled_);
}

// ---- Binding ---------------------------------------------------------------------------------

void JointControlScreenState::_syncActiveBinding() {
  if (!attached_ || disposing_) return;
  ++bindingCaptures_;
  std::optional<ActiveControlSession> capture = ActiveControlSession::capture(reader());
  if (!capture) return;  // the old binding stays, no longer current: every control locks
  // The same session keeps its targets, mode and running operations; only a different one resets
  // the page.
  if (binding_ && binding_->sameSession(capture)) return;
  // Must come before the new owner tag is taken: the release copies owner_, and the old operations
  // were started under the old tag.
  if (binding_) _releaseBoundOperations(*binding_);
  binding_ = std::move(capture);
  owner_ = _takeOwnerTag();
  // Raising both numbers voids the outcome of enables, gravity starts and pose moves that still
  // wait on the old session.
  ++transition_;
  ++poseMove_;
  poseMoveRunning_ = false;
  lastLocalRefusal_.reset();
  poseMoveUnfinished_ = false;
  slidersInitialized_ = false;
  armEnabled_ = false;
  transitionBusy_ = false;
  releasing_ = false;
  sendingEnabled_ = true;
  inputMode_ = kNormal;
  // Placeholder until the sliders are initialized, which replaces it when the session reports a
  // gripper.
  gripperPercent_ = 0.5;
  screwdriverSpeed_ = 2.0;
  targets_.fill(0.0);
  // Draws the reset page at once, since the initialization redraws only when all six joints are
  // known.
  _rebuild();
  _initializeSlidersFromCurrentState();
}

void JointControlScreenState::_initializeSlidersFromCurrentState() {
  // Fills the targets once per session; from then on they change through operator input,
  // transitions or _followJointFeedback.
  if (slidersInitialized_ || !binding_) return;
  const JointStates states = binding_->jointStates(reader());
  bool complete = states.size() == 6;
  for (int joint = 1; joint <= 6; ++joint) {
    const auto it = states.find(joint);
    if (it == states.end()) {
      complete = false;
      continue;
    }
    // Known joints are taken over even from a partial set. With five of six reported, five targets
    // are written, but slidersInitialized_ stays false and the next full set fills them all again.
    targets_[joint - 1] = clampJointTarget(joint, it->second.position);
  }
  if (const std::optional<MotorState> gripper = binding_->gripper(reader())) {
    gripperPercent_ = deviceConfig().gripperPositionToPercent(gripper->position);
  }
  if (complete) {
    slidersInitialized_ = true;
    _rebuild();
  }
}

// Feedback may lead the targets only when the operator does not: with the arm not enabled here, in
// zero gravity, or after a pose move that fell short. During a transition, release or pose move
// they stay put.
bool JointControlScreenState::_targetsFollowFeedback() const {
  return slidersInitialized_ && (!armEnabled_ || inputMode_ == kZeroGravity || poseMoveUnfinished_) &&
         !transitionBusy_ && !releasing_ && !poseMoveRunning_ && _currentBinding().has_value();
}

void JointControlScreenState::_followJointFeedback() {
  if (!binding_ || !slidersInitialized_) return;
  const JointStates states = binding_->jointStates(reader());
  // A still arm's frame: every target already is where its joint stands, nothing to follow.
  bool moved = false;
  for (int joint = 1; joint <= 6 && !moved; ++joint) {
    const auto it = states.find(joint);
    // Compared after clamping, because targets are stored clamped. A joint resting at 2.1 with an
    // upper limit of 2.0 matches its target of 2.0 and does not count as moved.
    moved = it != states.end() && clampJointTarget(joint, it->second.position) != targets_[joint - 1];
  }
  if (!moved || !_targetsFollowFeedback()) return;
  ++feedbackFollowPasses_;
  bool shownChanged = false;
  for (int joint = 1; joint <= 6; ++joint) {
    const auto it = states.find(joint);
    if (it == states.end()) continue;
    double& target = targets_[joint - 1];
    const double position = clampJointTarget(joint, it->second.position);
    if (position == target) continue;
    // Each target takes the new position, but the signal goes out only when its text with two
    // decimals changes. From 0.121 to 0.123 both read 0.12 and nothing is redrawn; from 0.123 to
    // 0.128 the text becomes 0.13.
    if (platform::toFixed(position, 2) != platform::toFixed(target, 2)) shownChanged = true;
    target = position;
  }
  if (shownChanged) emit targetsFollowed();
}

// Moves the running operations out of the members before the cleanup is detached, so that the next
// session starts without them and a later transition cannot stop them a second time.
void JointControlScreenState::_releaseBoundOperations(const ActiveControlSession& binding) {
  const QString owner = owner_;
  std::shared_ptr<ArmTargetSession> session = std::exchange(targetSession_, nullptr);
  std::shared_ptr<PendingResult> pending = std::exchange(gravityStart_, nullptr);
  std::optional<ordered_json> operationId = std::exchange(gravityOperationId_, std::nullopt);
  const bool screwdriver = std::exchange(screwdriverFitted_, false);
  // The latch belongs to the session being left; kept, it would block streaming in the next one.
  targetRejected_ = false;
  platform::detach(_finishBoundOperations(binding, owner, std::move(session), std::move(pending),
                                          std::move(operationId), screwdriver),
                   QStringLiteral("joint page release"));
}

QCoro::Task<void> JointControlScreenState::_finishBoundOperations(ActiveControlSession binding, QString owner,
                                                                  std::shared_ptr<ArmTargetSession> session,
                                                                  std::shared_ptr<PendingResult> pending,
                                                                  std::optional<ordered_json> operationId,
                                                                  bool screwdriver) {
  // Works from its arguments alone and touches no member, so it can run on after the page's state
  // is destroyed.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = binding.coordinator();
  std::exception_ptr other;
  try {
    // The screwdriver is stopped first, before the waits below, which can last as long as a
    // gravity start takes to answer.
    if (screwdriver && binding.ownsCoordinatorRuntime()) {
      coordinator->submit(ordered_json{{"type", "set_screwdriver"}, {"target_vel", 0.0}, {"enable", false}}, owner);
    }
    if (session) co_await session->cancel();
    co_await _stopGravityOperation(binding, owner, std::move(pending), std::move(operationId));
  } catch (const ArmCommandException&) {
  } catch (...) {
    // Kept rather than thrown on, because the owner must be released first. Command errors are
    // dropped: the session is being left anyway.
    other = std::current_exception();
  }
  co_await coordinator->releaseOwner(owner);
  if (other) std::rethrow_exception(other);
}

// ---- Joint targets ---------------------------------------------------------------------------

ordered_json JointControlScreenState::_jointTarget() const {
  return ordered_json{{"type", "JOINT"}, {"q_rad", qRad(targets_)}};
}

// Read anew for each target, so a change of speed or control mode applies from the next one sent,
// even in the middle of a drag.
ordered_json JointControlScreenState::_jointRequirements() const {
  return ordered_json{{"path", "JOINT"},
                      {"speed_scale", jointSpeedScaleOf(container_.read(activeSpeedModeProvider))},
                      {"mode", jointControlModeCode(container_.read(armControlModeProvider))}};
}

// The argument is only checked for being finite. What goes out is all six values of targets_, so
// callers must store the new value there first.
void JointControlScreenState::_sendJointCommand(double value) {
  if (!_controlsUnlocked()) return;
  if (!std::isfinite(value)) return;
  if (targetSession_ && targetSession_->closed()) return;
  // After a refusal that ended the session, targetRejected_ keeps the rest of the drag from
  // opening a new one. Disabling the arm here or binding another session clears it.
  if (targetRejected_ || transitionBusy_ || releasing_ || poseMoveRunning_) return;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  if (!binding) return;
  if (dragBinding_ && !dragBinding_->sameSession(binding)) return;
  platform::detach(_streamJointTarget(*binding, _jointTarget(), _jointRequirements()),
                   QStringLiteral("joint page target"));
}

QCoro::Task<void> JointControlScreenState::_streamJointTarget(ActiveControlSession binding, ordered_json target,
                                                              ordered_json requirements) {
  // Members may be used after the wait only once this pointer has been checked, since the page can
  // close while the update is under way.
  QPointer<JointControlScreenState> self(this);
  std::shared_ptr<ArmTargetSession> session = targetSession_;
  std::optional<ArmCommandException> failure;
  try {
    if (!session) {
      session = ArmTargetSession::create(binding.coordinator(), owner_, requirements);
      // Stored before the first wait. QCoro tasks start at once, so the end of the same step or
      // drag already finds the session it has to finish.
      targetSession_ = session;
    }
    if (_isActive() && binding.isCurrent(reader()) && _controlsUnlocked()) {
      co_await session->update(std::move(target), std::move(requirements));
    }
  } catch (const ArmCommandException& error) {
    failure = error;
  }
  if (!self) co_return;
  if (!failure) {
    // Forgetting the last refusal lets the same reason be shown again if it returns after a target
    // has gone through.
    lastLocalRefusal_.reset();
    co_return;
  }
  // A failure that arrives after the arm was swapped concerns a session the page no longer shows,
  // so it is not reported here.
  if (!_isActive() || !binding.isCurrent(reader())) co_return;
  if (isLocalCommandRefusal(*failure)) {
    // Refused before it left the application (another operation runs, or inputs are fenced):
    // nothing of it is in force and the session goes on. The coordinator reports none of these,
    // so the page says once why the arm did not follow.
    if (lastLocalRefusal_ != failure->reason()) {
      lastLocalRefusal_ = failure->reason();
      _showNotice(describeArmCommandException(*failure));
    }
    co_return;
  }
  if (failure->preservesControl()) {
    // The earlier target stays in force: reported, and streaming goes on in the same session.
    binding.coordinator()->reportInputRejection(*failure);
    co_return;
  }
  if (!session || session->closed()) co_return;
  // Several updates can fail together. The first one takes the session off the page, sets the
  // latch and reports; the later ones find it replaced and only cancel.
  if (session == targetSession_) {
    targetSession_.reset();
    const bool wasLatched = std::exchange(targetRejected_, true);
    if (!wasLatched) binding.coordinator()->reportInputRejection(*failure);
    _rebuild();
  }
  // A failing cancel is swallowed, so that it does not surface as a second error after the
  // refusal.
  try {
    co_await session->cancel();
  } catch (...) {
  }
}

QCoro::Task<void> JointControlScreenState::_endJointTargets() {
  // Taken out first, so that an early return below cannot leave the old drag's session behind to
  // block later input.
  const std::optional<ActiveControlSession> taken = std::exchange(dragBinding_, std::nullopt);
  const std::optional<ActiveControlSession> binding = _currentBinding();
  if (!binding || (taken && !taken->sameSession(binding))) co_return;
  const std::shared_ptr<ArmTargetSession> session = targetSession_;
  if (!session || session->closed()) co_return;
  try {
    // Passes the targets as they stand now, at the end of the input, rather than relying on the
    // last streamed update.
    co_await session->finishInput(_jointTarget());
  } catch (const ArmCommandException& error) {
    session->coordinator()->reportInputRejection(error);
  }
}

void JointControlScreenState::_nudgeJoint(int joint, double delta) {
  if (joint < 1 || joint > 6) return;
  if (!_handInputOpen() || !_acceptJointInput()) return;
  poseMoveUnfinished_ = false;
  // Steps from the shown target, not the measured position. With an upper limit of 2.0, a step of
  // 0.1 from 1.95 gives 2.0, not 2.05.
  const double next = clampJointTarget(joint, targets_[joint - 1] + delta);
  // NaN passes through the clamp unchanged, so it has to be caught before it reaches targets_.
  if (!std::isfinite(next)) return;
  targets_[joint - 1] = next;
  _rebuild();
  _sendJointCommand(next);
  // A step is a complete input: it is finished at once, just as a drag is when the finger lifts.
  platform::detach(_endJointTargets(), QStringLiteral("joint page step"));
}

void JointControlScreenState::_setLocalToTargets(const Targets& positions) {
  for (int joint = 1; joint <= 6; ++joint) {
    const double value = positions[joint - 1];
    // A value that is not finite leaves that joint's former target in place.
    if (std::isfinite(value)) targets_[joint - 1] = clampJointTarget(joint, value);
  }
  _rebuild();
}

// The focus keeps whatever number it is given, but only joints 1 to 6 are highlighted in the
// scene: selecting 7 stores the focus and clears the highlight.
void JointControlScreenState::_selectJoint(std::optional<int> joint) {
  focusedJoint_ = joint;
  _rebuild();
  container_.notifier(currentHighlightedJointProvider)
      .set(joint && *joint >= 1 && *joint <= 6 ? joint : std::nullopt);
}

void JointControlScreenState::_onJointDragStart(int joint) {
  // Remembers the session the drag began on; _acceptJointInput and _sendJointCommand compare
  // against it until the drag ends.
  dragBinding_ = _currentBinding();
  poseMoveUnfinished_ = false;
  _selectJoint(joint);
}

// Unlike _onJointDragStart, leaves the focused joint alone and does not redraw; only the highlight
// moves.
void JointControlScreenState::_onJointHudDragStart(int joint) {
  dragBinding_ = _currentBinding();
  poseMoveUnfinished_ = false;
  container_.notifier(currentHighlightedJointProvider).set(joint >= 1 && joint <= 6 ? std::optional<int>(joint) : std::nullopt);
}

void JointControlScreenState::_onJointSliderChanged(int joint, double value) {
  if (joint < 1 || joint > 6 || !std::isfinite(value)) return;
  if (!_acceptJointInput() || poseMoveRunning_) return;
  // From here the operator leads again. Left set, the flag would let joint feedback overwrite the
  // value being dragged.
  poseMoveUnfinished_ = false;
  targets_[joint - 1] = clampJointTarget(joint, value);
  _rebuild();
  _sendJointCommand(targets_[joint - 1]);
}

void JointControlScreenState::_onJointDragEnd() {
  platform::detach(_endJointTargets(), QStringLiteral("joint page drag end"));
}

// ---- Zero and initial pose -------------------------------------------------------------------

void JointControlScreenState::_moveToJointPose(const Targets& positions,
                                               const std::shared_ptr<ArmCommandCoordinator>& shownCoordinator) {
  if (!_controlsUnlocked()) return;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  // The button acted on the arm the page was showing. If another arm has become active since it
  // was drawn, the pose is dropped rather than sent to the wrong one.
  if (!binding || !shownCoordinator || binding->coordinator() != shownCoordinator) return;
  Targets clamped = positions;
  for (int joint = 1; joint <= 6; ++joint) clamped[joint - 1] = clampJointTarget(joint, positions[joint - 1]);
  for (double value : clamped) {
    if (!std::isfinite(value)) return;
  }
  const ordered_json requirements = _jointRequirements();
  // Sent like a submit (a failure reaches the operator through the coordinator's report); the
  // page follows the move to its end only to lock its joint and gripper input meanwhile.
  QCoro::Task<ArmCommandResult> sent = binding->coordinator()->send(
      ordered_json{{"type", "move_once"},
                   {"target", {{"type", "JOINT"}, {"q_rad", qRad(positions)}}},
                   {"requirements",
                    {{"path", "JOINT"}, {"mode", requirements["mode"]}, {"speed_scale", requirements["speed_scale"]}}}},
      owner_);
  // Identifies this move for its follower: a link loss, a new session or a later move raises the
  // number, and the follower then leaves the page alone.
  const std::int64_t move = ++poseMove_;
  // Set before the redraw and before the follower starts: the page draws its input locked, and a
  // send that has already ended can clear the flag again at once.
  poseMoveRunning_ = true;
  poseMoveUnfinished_ = false;
  _setLocalToTargets(clamped);
  platform::detach(_followPoseMove(QPointer<JointControlScreenState>(this), move, std::move(sent)),
                   QStringLiteral("joint page pose move"));
}

QCoro::Task<void> JointControlScreenState::_followPoseMove(QPointer<JointControlScreenState> self, std::int64_t move,
                                                           QCoro::Task<ArmCommandResult> sent) {
  bool arrived = false;
  try {
    co_await std::move(sent);
    arrived = true;
  } catch (const ArmCommandException&) {
    // Reported by the coordinator where it matters; the move is over either way.
  }
  // The page may be gone, or the move superseded; in both cases the outcome no longer matters to
  // it.
  if (self && self->poseMove_ == move) self->_endPoseMove(arrived);
}

void JointControlScreenState::_endPoseMove(bool arrived) {
  if (!poseMoveRunning_) return;
  poseMoveRunning_ = false;
  // A move refused, or stopped on its way, left the arm short of the pose the targets show: they
  // follow the joints until the operator moves one, so that the next step does not send the rest
  // of the arm on toward a pose it never took.
  if (!arrived) poseMoveUnfinished_ = true;
  _rebuild();
  // Frames that came during the move were not followed, so the targets catch up now instead of
  // waiting for the next feedback.
  _followJointFeedback();
}

void JointControlScreenState::_sendZeroPose(const std::shared_ptr<ArmCommandCoordinator>& shownCoordinator) {
  _moveToJointPose(Targets{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, shownCoordinator);
}

void JointControlScreenState::_sendInitialPose(const std::shared_ptr<ArmCommandCoordinator>& shownCoordinator) {
  const std::optional<Targets> initial = _initPositionsRad();
  if (!initial) return;  // the control is disabled without them
  _moveToJointPose(*initial, shownCoordinator);
}

// ---- Enable, zero gravity, release -----------------------------------------------------------

QCoro::Task<void> JointControlScreenState::_enableArmHoldCurrent() {
  if (!sendingEnabled_ || transitionBusy_ || releasing_) co_return;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  if (!binding) co_return;
  const JointStates states = binding->jointStates(reader());
  if (states.size() != 6) co_return;
  bool any = false;
  for (int joint = 1; joint <= 6; ++joint) {
    const auto it = states.find(joint);
    if (it == states.end()) continue;
    // The targets start where the joints stand. Otherwise the first step after enabling would send
    // the arm toward old slider values: a joint at 0.8 with a target of 0.2 would travel back by
    // 0.6.
    targets_[joint - 1] = clampJointTarget(joint, it->second.position);
    any = true;
  }
  if (!any) co_return;
  poseMoveUnfinished_ = false;
  // Raised before the first wait, so that a second press returns at the guard above while this one
  // is still under way.
  transitionBusy_ = true;
  _rebuild();
  const std::int64_t n = ++transition_;
  QPointer<JointControlScreenState> self(this);
  bool settled = false;  // the hold was taken and the page settled at once
  co_await runControlPageStep(
      [&]() -> QCoro::Task<void> {
        co_await _stopPageOperations(*binding, owner_);
        // Stopping the earlier operations can take a while; a disable, another transition or a
        // swap of the arm in the meantime must not be followed by an enable.
        if (!self || !_isCurrentTransition(*binding, n) || releasing_) co_return;
        co_await binding->coordinator()->send(ordered_json{{"type", "enable_hold"}}, owner_);
        if (!self) co_return;
        settled = true;
        // Needs only the same transition, not a current session: the busy flag must come down even
        // if the link changed while the hold was being taken.
        if (_isActive() && transition_ == n) transitionBusy_ = false;
        if (_isCurrentTransition(*binding, n) && !releasing_) {
          armEnabled_ = true;
          inputMode_ = kNormal;
        }
        _rebuild();
      },
      [&](bool) {
        // Covers the paths that ended before the hold settled, such as a refused command or an
        // early return. A newer transition owns the busy flag and is left alone.
        if (!settled && self && _isActive() && transition_ == n) {
          transitionBusy_ = false;
          _rebuild();
        }
      });
}

QCoro::Task<void> JointControlScreenState::_startGravityCompensation() {
  const std::optional<ActiveControlSession> binding = _currentBinding();
  if (!binding || !_controlsUnlocked()) co_return;
  transitionBusy_ = true;
  _rebuild();
  const std::int64_t n = ++transition_;
  QPointer<JointControlScreenState> self(this);
  co_await runControlPageStep(
      [&]() -> QCoro::Task<void> {
        // Earlier streaming and gravity operations are stopped first, so that the start does not
        // run into an operation of this page.
        co_await _stopPageOperations(*binding, owner_);
        if (!self || !_isCurrentTransition(*binding, n) || releasing_) co_return;
        const std::shared_ptr<PendingResult> pending =
            shareResult(binding->coordinator()->send(ordered_json{{"type", "start_gravity_compensation"}}, owner_));
        // Published before the wait, so that a newer transition or a release can wait for this
        // start, learn its operation id and cancel it.
        gravityStart_ = pending;
        const ArmCommandResult result = co_await pending->wait();
        // A superseded start leaves gravityStart_ in place: whoever superseded it needs the result
        // to stop the operation.
        if (!self || !_isCurrentTransition(*binding, n)) co_return;
        const std::optional<ordered_json> id = operationMapOf(result);
        if (!id) {
          // Accepted but impossible to follow: the operator is told, the page stays in "normal".
          const ArmCommandException error(QStringLiteral("operation_id_unknown"));
          _showNotice(describeArmCommandException(error));
          // Thrown after the notice so that the step ends as failed; neither the id nor the zero
          // gravity mode is set.
          throw error;
        }
        gravityOperationId_ = *id;
        if (!releasing_) {
          inputMode_ = kZeroGravity;
          _rebuild();
        }
      },
      [&](bool) {
        if (self && _isActive() && transition_ == n) {
          // Once the start has been answered, the operation id is enough to stop it. A superseded
          // start does not come this way and stays available.
          gravityStart_.reset();
          transitionBusy_ = false;
          _rebuild();
        }
      });
}

QCoro::Task<void> JointControlScreenState::_stopPageOperations(ActiveControlSession binding, QString owner) {
  QPointer<JointControlScreenState> self(this);
  // Copies of the operations as they are now. The members can change during the waits below, and
  // only what was copied here is stopped.
  const std::shared_ptr<PendingResult> pending = gravityStart_;
  const std::optional<ordered_json> operationId = gravityOperationId_;
  const std::shared_ptr<ArmTargetSession> session = targetSession_;
  if (session) {
    co_await session->cancel();
    if (!self) co_return;
    if (session == targetSession_) {
      targetSession_.reset();
      targetRejected_ = false;
    }
  }
  if (!_isActive() || !binding.isCurrent(reader())) co_return;
  std::exception_ptr failure;
  try {
    co_await _stopGravityOperation(binding, owner, pending, operationId);
  } catch (...) {
    // An exception handler cannot wait, and the finished start has to be cleared first, so the
    // error is kept and thrown again below.
    failure = std::current_exception();
  }
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // Tells whether a newer operation was stored during the wait; if so, its id must survive the
  // reset further down.
  const bool unchanged = gravityStart_ == pending && gravityOperationId_ == operationId;
  // A superseded start, once waited for (its operation stopped, or the start failed), is done
  // with: later transitions neither stop it again nor fail on its old error.
  if (pending && gravityStart_ == pending) gravityStart_.reset();
  if (failure) std::rethrow_exception(failure);
  if (!_isActive() || !binding.isCurrent(reader())) co_return;
  if (unchanged) gravityOperationId_.reset();
  // Ends whatever else still runs under this owner, such as a pose move, which the steps above do
  // not know by id.
  co_await binding.coordinator()->cancelActiveOperation(owner);
}

QCoro::Task<void> JointControlScreenState::_stopGravityOperation(ActiveControlSession binding, QString owner,
                                                                 std::shared_ptr<PendingResult> pending,
                                                                 std::optional<ordered_json> operationId) {
  if (pending) {
    // The id exists only once the start has been answered, so a stop has to wait for it. If the
    // start failed, its error goes to the caller.
    const ArmCommandResult result = co_await pending->wait();
    if (!operationId) operationId = operationMapOf(result);
  }
  if (!operationId || !binding.ownsCoordinatorRuntime()) co_return;
  co_await binding.coordinator()->send(ordered_json{{"type", "cancel_operation"}, {"operation_id", *operationId}},
                                       owner);
  // A cancel that was accepted does not mean the arm has stopped, so the end is awaited too.
  // Ownership is asked again because it can be lost during the send.
  if (binding.ownsCoordinatorRuntime()) co_await binding.coordinator()->waitForOperationStopped(*operationId, owner);
}

QCoro::Task<void> JointControlScreenState::_disableArmControls() {
  const std::optional<ActiveControlSession> binding = _currentBinding();
  if (!binding || releasing_) co_return;
  // Voids an enable or gravity start still under way, so that its late success cannot unlock the
  // page again.
  const std::int64_t n = ++transition_;
  releasing_ = true;
  // The superseded step will not lower this flag, because its transition number no longer matches.
  transitionBusy_ = false;
  _rebuild();
  const QString owner = owner_;
  QPointer<JointControlScreenState> self(this);
  co_await runControlPageStep(
      [&]() -> QCoro::Task<void> {
        co_await binding->coordinator()->stopAndDisable(false);
        const bool released = co_await binding->coordinator()->releaseOwner(owner);
        // The page forgets its operations only when the owner was really released on the same
        // session; otherwise armEnabled_ and the mode keep their values.
        if (self && released && _isCurrentTransition(*binding, n)) {
          targetSession_.reset();  // forgotten, not cancelled: the release stopped everything
          targetRejected_ = false;
          gravityOperationId_.reset();
          armEnabled_ = false;
          sendingEnabled_ = true;
          inputMode_ = kNormal;
          _rebuild();
        }
      },
      [&](bool) {
        // Not tied to the transition number: releasing_ has to come down even after a failure or a
        // newer transition, or the controls would stay locked.
        if (self && attached_) {
          releasing_ = false;
          _rebuild();
        }
      });
}

// ---- End effector ----------------------------------------------------------------------------

void JointControlScreenState::_sendGripperCommand(double opening) {
  // The input mode is not asked, so the gripper can also be moved in zero gravity; only a pose
  // move closes it.
  if (!_controlsUnlocked() || poseMoveRunning_) return;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  if (!binding || !std::isfinite(opening)) return;
  binding->coordinator()->submit(
      ordered_json{{"type", "set_gripper"}, {"target_pos", deviceConfig().gripperPercentToPosition(opening)}}, owner_);
}

void JointControlScreenState::_onGripperSliderChanged(double opening) {
  // During the page's own move the arm would refuse the opening: it is neither shown nor sent.
  if (!std::isfinite(opening) || poseMoveRunning_) return;
  // The opening is a fraction: 1.2 becomes 1.0 and -0.1 becomes 0.0. NaN was turned away above,
  // since the clamp would let it through.
  gripperPercent_ = std::clamp(opening, 0.0, 1.0);
  _rebuild();
  _sendGripperCommand(gripperPercent_);
}

QCoro::Task<void> JointControlScreenState::_sendScrewdriverVelocity(double velocity, bool enable) {
  if (!sendingEnabled_) co_return;
  // Only a start needs unlocked controls; a stop may also go out while a transition runs or the
  // arm is not enabled here.
  if (enable && !_controlsUnlocked()) co_return;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  if (!binding) co_return;
  try {
    if (enable) {
      if (!std::isfinite(velocity)) co_return;
      co_await binding->coordinator()->send(
          ordered_json{{"type", "set_screwdriver"}, {"target_vel", velocity}, {"enable", true}}, owner_);
    } else {
      // A stop ignores the velocity passed in and sends 0. Unlike a start, it goes through the
      // waiting call, bounded by the stop timeout.
      co_await binding->coordinator()->sendSequenceAndWait(
          {ordered_json{{"type", "set_screwdriver"}, {"target_vel", 0.0}, {"enable", false}}}, owner_,
          ArmStateCompletionTarget{}, kScrewdriverStopTimeout.get());
    }
  } catch (const ArmCommandException&) {
  }
}

// The set speed, never above what the device allows.
static double screwdriverVelocityOf(double speed, const ScrewdriverConfig& config) {
  // With the default speed of 2.0 and a device maximum of 1.5, the result is 1.5.
  return std::min(speed, config.maxVelocity);
}

QCoro::Task<void> JointControlScreenState::_screwdriverForward() {
  return _sendScrewdriverVelocity(screwdriverVelocityOf(screwdriverSpeed_, deviceConfig().screwdriverConfig));
}

QCoro::Task<void> JointControlScreenState::_screwdriverReverse() {
  // Negated after the cap. The other way round, -2.0 would pass a maximum of 1.5 unchanged, since
  // the cap only bounds from above.
  return _sendScrewdriverVelocity(-screwdriverVelocityOf(screwdriverSpeed_, deviceConfig().screwdriverConfig));
}

QCoro::Task<void> JointControlScreenState::_screwdriverStop() { return _sendScrewdriverVelocity(0.0, false); }

void JointControlScreenState::_setScrewdriverSpeed(double speed) {
  if (!std::isfinite(speed)) return;
  // Only stored and shown: a screwdriver already turning keeps its velocity until forward or
  // reverse is pressed again.
  screwdriverSpeed_ = speed;
  _rebuild();
}

// ---- Switches, link loss, errors -------------------------------------------------------------

void JointControlScreenState::_setSendingEnabled(bool enabled) {
  // Sends nothing itself. Switched off, it closes _controlsUnlocked(), canEnable() and canAct().
  sendingEnabled_ = enabled;
  _rebuild();
}

void JointControlScreenState::_setAllAxesExpanded(bool expanded) {
  allAxesExpanded_ = expanded;
  _rebuild();
}

void JointControlScreenState::_onLinkLost() {
  // Resets only what the page shows and voids pending outcomes; no command goes out. The session
  // and its operations stay in the members until _syncActiveBinding or dispose() releases them.
  ++transition_;
  ++poseMove_;
  poseMoveRunning_ = false;
  armEnabled_ = false;
  releasing_ = false;
  transitionBusy_ = false;
  sendingEnabled_ = true;
  inputMode_ = kNormal;
  _rebuild();
}

void JointControlScreenState::_onCommandError(const std::optional<ArmCommandException>& previous,
                                              const std::optional<ArmCommandException>& next) {
  if (!next) return;
  // The same reason twice in a row is shown once. If the error was cleared in between, previous is
  // empty and the notice appears again.
  if (previous && previous->reason() == next->reason()) return;
  _showNotice(describeArmCommandException(*next), armMotionNoticeStillTrue(container_, *next, binding_));
}

void JointControlScreenState::_showNotice(const QString& message, std::function<bool()> stillTrue) {
  // Without a handler the notice is dropped. An empty stillTrue, as passed for local refusals,
  // means that no check comes with it.
  if (onCommandNotice) onCommandNotice(message, std::move(stillTrue));
}

}  // namespace core
