/*
 * Turns slider moves into pose targets for the active arm and starts generated trajectories on it.
 * start() subscribes to the providers; a change of arm goes through _syncActiveBinding, which
 * swaps binding_ and drops the target session and executor of the previous arm. A slider change
 * stores its value in targets_, and _sendPoseCommand turns the six values into one absolute target
 * that _streamPoseTarget hands to targetSession_. Trajectories run on executor_, which is stopped
 * before another run starts. Coroutines that use members after a wait hold a QPointer to the page
 * state and check it first, because the state may be deleted meanwhile.
 */
#include "core/screens/pose/pose_control_screen_state.h"

#include "core/services/operator_error_text.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_motion_notice.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_command_validation.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/operator_error_text.h"
#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/utils/manual_pose_target.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/providers/providers.h"
#include "platform/text/errors.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QScopeGuard>

#include <cmath>
#include <exception>
#include <numbers>
#include <utility>

namespace core {

using platform::ordered_json;

// One counter serves manual sessions and executors on every instance, so a number is not reused
// when the page is made again.
std::int64_t PoseControlScreenState::ownerSequence_ = 0;
// Same slot order as targets_: x, y, z in metres, then rx, ry, rz in radians; here ry is pi / 4,
// about 0.785.
const PoseControlScreenState::Targets PoseControlScreenState::kInitialTargets{0.25, 0.15, 0.3,
                                                                               0.0,  std::numbers::pi / 4, 0.0};

namespace {

const QString kAbsolute = QString::fromLatin1(kPoseModeAbsolute);
const QString kRelative = QString::fromLatin1(kPoseModeRelative);
const QString kCartesian = QString::fromLatin1(kPlanningCartesian);
const QString kJoint = QString::fromLatin1(kPlanningJoint);
// Shared by _reportRefusal and _onCommandError, so both ways a command can fail post under one
// family.
const QString kPoseCommandNoticeFamily = QStringLiteral("motion.command-notice");

// A paused run counts as live, because it can still be resumed or stopped.
bool executorLive(const AdaptiveTrajectoryExecutor* executor) {
  return executor != nullptr && (executor->state() == TrajectoryExecutorState::running ||
                                 executor->state() == TrajectoryExecutorState::paused);
}

// Failures after which a target session takes no more input.
bool endsSession(const ArmCommandException& error) {
  return error.reason() == QLatin1String("target_input_closed") || error.reason() == QLatin1String("runtime_restarted");
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------

PoseControlScreenState::PoseControlScreenState(platform::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container) {}

// dispose() may have run already; its disposed_ check makes this second call do nothing.
PoseControlScreenState::~PoseControlScreenState() { dispose(); }

// With the counter at 3 the tag is the prefix followed by "3", and the next tag of either prefix
// ends in "4".
QString PoseControlScreenState::_takeOwnerTag(const char* prefix) {
  return QString::fromLatin1(prefix) + QString::number(ownerSequence_++);
}

platform::ProviderReader PoseControlScreenState::reader() const { return platform::ProviderReader::reading(container_); }

void PoseControlScreenState::setAttached(bool attached) { attached_ = attached; }

void PoseControlScreenState::start() {
  // A second start() would double the subscriptions, and a disposed state must not subscribe
  // again.
  if (started_ || disposed_) return;
  started_ = true;
  // Both listeners may fire for one change of arm; _syncActiveBinding compares sessions, so the
  // repeat costs no more than a redraw.
  const auto sync = [this](const auto&) { _syncActiveBinding(); };
  subscriptions_.push_back(container_.listen(activeArmConnectionProvider, sync));
  subscriptions_.push_back(container_.listen(activeArmCommandCoordinatorProvider, sync));
  // A still arm's frames need no new capture.
  for (platform::Subscription& subscription : followActiveArmSession(
           container_, [this] { return binding_ && binding_->holdsCoordinator(); }, [this] { _syncActiveBinding(); })) {
    // Kept with the others so that clearing subscriptions_ in dispose() ends these as well.
    subscriptions_.push_back(std::move(subscription));
  }
  subscriptions_.push_back(container_.listen(activeEndEffectorPoseProvider, [this](const std::optional<Pose>& pose) {
    // The first known pose loads the sliders in either pose mode; later poses move them only under
    // the conditions of _followCurrentPose.
    if (pose && !slidersInitialized_) {
      _initializePoseSlidersFromCurrentPose();
    } else if (pose) {
      _followCurrentPose();
    }
    // Runs for an empty pose too, since the readouts and slidersEnabled() depend on whether there
    // is one.
    _rebuild();
  }));
  const auto redraw = [this](const auto&) { _rebuild(); };
  subscriptions_.push_back(container_.listen(speedModeProvider, redraw));
  subscriptions_.push_back(container_.listen(
      activeArmCommandErrorProvider,
      [this](const std::optional<std::optional<ArmCommandException>>& previous,
             const std::optional<ArmCommandException>& next) {
        // The outer optional is empty when there was no earlier value, the inner one when that
        // value was "no error"; both reach the handler as nullopt.
        _onCommandError(previous ? *previous : std::nullopt, next);
      }));
  // After the first frame.
  QPointer<PoseControlScreenState> self(this);
  // The state may be deleted before the next turn, hence the QPointer instead of a bare this.
  platform::postToNextTurn([self] {
    if (!self || !self->_isActive()) return;
    self->_syncActiveBinding();
    self->_initializePoseSlidersFromCurrentPose();
  });
}

void PoseControlScreenState::dispose() {
  if (disposed_) return;
  // Set before the teardown, so a callback fired by the steps below finds the state disposed and
  // _rebuild() emits nothing.
  disposed_ = true;
  subscriptions_.clear();
  executorBinding_.reset();
  // The member is emptied first, so code reached from the executor's dispose() no longer sees it
  // through executor_.
  if (QPointer<AdaptiveTrajectoryExecutor> executor = std::exchange(executor_, nullptr)) {
    executor->dispose();
    // Deletion waits for the event loop, because this may be running inside one of the executor's
    // own signals.
    executor->deleteLater();
  }
  if (std::shared_ptr<ArmTargetSession> session = std::exchange(targetSession_, nullptr)) {
    // The release outlives this object: the task owns the session through its shared_ptr and
    // touches no member.
    platform::detach(_releaseManualTargets(std::move(session)), QStringLiteral("pose page release"));
  }
}

void PoseControlScreenState::_rebuild() {
  if (!disposed_) emit changed();
}

void PoseControlScreenState::_notice(const QString& family, const QString& message, LumaverilTone tone,
                                     std::function<bool()> stillTrue) {
  // Without a handler the notice is dropped. An empty family is passed for notices that belong to
  // no group.
  if (onNotice) onNotice(Notice{family, message, tone, std::move(stillTrue)});
}

AdaptiveTrajectoryExecutor* PoseControlScreenState::trajectoryExecutor() const { return executor_; }

// ---- Derived values --------------------------------------------------------------------------

std::optional<Pose> PoseControlScreenState::boundPose() const {
  if (!binding_) return std::nullopt;
  return binding_->pose(reader());
}

std::optional<Pose> PoseControlScreenState::shownPose() const {
  // Once an arm is bound its own pose is shown, even if empty; the provider's pose fills in only
  // before the first binding. boundPose() has no such fallback, so the sliders are not loaded from
  // an arm they do not steer.
  if (binding_) return binding_->pose(reader());
  return container_.read(activeEndEffectorPoseProvider);
}

bool PoseControlScreenState::bindingCurrent() const { return binding_ && binding_->isCurrent(reader()); }

bool PoseControlScreenState::slidersEnabled() const {
  // A binding alone is not enough: the sliders must hold loaded values, the session must still be
  // current, and the pose must be known, because _sendPoseCommand needs it as the reference.
  return binding_ && slidersInitialized_ && binding_->isCurrent(reader()) && binding_->pose(reader()).has_value();
}

bool PoseControlScreenState::steersArm() const {
  // A drag or an unanswered target is enough by itself; this covers the first target, sent before
  // targetSession_ exists.
  if (dragging_ || targetsInFlight_ > 0) return true;
  if (!binding_ || !targetSession_ || !targetSession_->isCurrentEndpoint()) return false;
  // A target in force on an arm that is not held (a joint let go, by a fault or a disable that
  // did not pass through this page) holds nothing.
  for (const auto& [joint, state] : binding_->jointStates(reader())) {
    // One joint that is not enabled makes the answer false. With no joint states at all the loop
    // finds none, and the session alone decides.
    if (!state.enable) return false;
  }
  return true;
}

bool PoseControlScreenState::trajectoryControlsShown() const {
  // Switching trajectory mode off during a run keeps the bar, so the run can still be controlled;
  // it goes once the run is no longer live.
  return executor_ && (trajectoryModeEnabled_ || executorLive(executor_));
}

// ---- Binding and the sliders -----------------------------------------------------------------

void PoseControlScreenState::_syncActiveBinding() {
  if (!_isActive()) return;
  std::optional<ActiveControlSession> capture = ActiveControlSession::capture(reader());
  if (!capture) {
    // The old binding stays; the input checks refuse it while it is not current.
    _rebuild();
    return;
  }
  if (binding_ && binding_->sameSession(capture)) {
    // The same session again (a link that came back): what the sliders offer follows it.
    _rebuild();
    return;
  }
  // The sliders keep their first values until the first arm's pose loads them; another arm's
  // binding starts them from 0 until its pose is known.
  const bool replacing = binding_.has_value();
  binding_ = std::move(capture);
  // The session was opened on the previous arm's coordinator, so it cannot carry targets for the
  // new binding. The next slider change opens another.
  if (std::shared_ptr<ArmTargetSession> session = std::exchange(targetSession_, nullptr)) {
    platform::detach(_releaseManualTargets(std::move(session)), QStringLiteral("pose page release"));
  }
  _disposeExecutor();
  dragReference_.reset();
  // The same refusal from the new arm is news again and must not be swallowed as a repeat.
  lastRefusal_.reset();
  // Must come before the call to _initializePoseSlidersFromCurrentPose below, which returns at
  // once while this flag is set.
  slidersInitialized_ = false;
  if (replacing) targets_.fill(0.0);
  _rebuild();
  // If the new arm's pose is not known yet this does nothing, and the pose listener in start()
  // loads the sliders when it arrives.
  _initializePoseSlidersFromCurrentPose();
}

void PoseControlScreenState::_initializePoseSlidersFromCurrentPose() {
  if (!binding_ || slidersInitialized_) return;
  const std::optional<Pose> pose = binding_->pose(reader());
  if (!pose) return;
  if (poseMode_ == kRelative) {
    _setRelativeSlidersToZero();
    // Set here because _setRelativeSlidersToZero leaves the flag alone, unlike the absolute
    // setter.
    slidersInitialized_ = true;
  } else {
    _setAbsoluteSlidersFromCurrentPose(*pose);
  }
  _rebuild();
}

void PoseControlScreenState::_setAbsoluteSlidersFromCurrentPose(const Pose& pose) {
  const EulerZYX euler = pose.eulerZYX();
  // The rotation slots hold ZYX Euler angles, the same convention that _eulerRadiansToQuaternion
  // uses on the way back.
  targets_ = {pose.x, pose.y, pose.z, euler.rx, euler.ry, euler.rz};
  slidersInitialized_ = true;
}

void PoseControlScreenState::_setRelativeSlidersToZero() { targets_.fill(0.0); }

void PoseControlScreenState::_followCurrentPose() {
  // In relative mode the sliders are offsets, not a pose, so there is nothing to follow.
  if (!_isActive() || !slidersInitialized_ || poseMode_ != kAbsolute) return;
  // While the page steers the arm, the measured pose lags behind the target; following it would
  // pull the sliders back from the value just asked for.
  if (!binding_ || !binding_->isCurrent(reader()) || steersArm()) return;
  const std::optional<Pose> pose = binding_->pose(reader());
  if (pose) _setAbsoluteSlidersFromCurrentPose(*pose);
}

void PoseControlScreenState::_handlePoseModeChanged(const QString& mode) {
  // Choosing the mode already in force must not reset the sliders, and an unknown string is
  // ignored.
  if (mode == poseMode_ || (mode != kAbsolute && mode != kRelative)) return;
  const std::optional<Pose> pose = boundPose();
  poseMode_ = mode;
  // The same six numbers mean offsets in one mode and a pose in the other, so they are reloaded on
  // a switch: x = 0.30 kept as an offset would ask for a 30 cm move.
  if (mode == kRelative) {
    _setRelativeSlidersToZero();
  } else if (pose) {
    _setAbsoluteSlidersFromCurrentPose(*pose);
  }
  _rebuild();
}

void PoseControlScreenState::_setPlanningMode(const QString& mode) {
  if (mode != kJoint && mode != kCartesian) return;
  // Takes effect with the next target; the one already sent is not sent again.
  planningMode_ = mode;
  _rebuild();
}

// Only the sliders change here; no target is sent to the arm.
void PoseControlScreenState::_syncSlidersToPose() {
  const std::optional<Pose> pose = boundPose();
  if (!pose) return;
  if (poseMode_ == kRelative) {
    _setRelativeSlidersToZero();
  } else {
    _setAbsoluteSlidersFromCurrentPose(*pose);
  }
  _rebuild();
}

void PoseControlScreenState::_setTrajectoryModeEnabled(bool enabled) {
  // A run under way goes on; trajectoryControlsShown() keeps its bar visible.
  trajectoryModeEnabled_ = enabled;
  _rebuild();
}

// ---- Manual targets --------------------------------------------------------------------------

bool PoseControlScreenState::_acceptPoseInput(const std::optional<ActiveControlSession>& binding) const {
  if (!_isActive() || !binding || !binding->sameSession(binding_)) return false;
  // If the arm changes in mid-drag, binding_ moves to the new arm while dragBinding_ stays with
  // the old one. The rest of that drag is refused, so it cannot steer an arm the operator did not
  // start on.
  if (dragBinding_ && !dragBinding_->sameSession(binding)) return false;
  return binding->isCurrent(reader());
}

QuaternionWXYZ PoseControlScreenState::_eulerRadiansToQuaternion(double rx, double ry, double rz) {
  return eulerZYXToQuaternion(rx, ry, rz);
}

void PoseControlScreenState::_onSliderDragStart(int axis) {
  (void)axis;
  // From here steersArm() is true, so incoming poses stop moving the sliders under the operator's
  // hand.
  dragging_ = true;
  dragBinding_ = binding_;
  // A relative drag offsets every one of its targets from the pose it started at.
  dragReference_ = poseMode_ == kRelative ? boundPose() : std::nullopt;
}

void PoseControlScreenState::_onSliderChanged(int axis, double value) {
  if (axis < kPoseX || axis > kPoseRz) return;
  // A copy, because _rebuild() below emits changed and a handler could replace binding_.
  // _sendPoseCommand checks the copy against the binding then in force.
  const std::optional<ActiveControlSession> binding = binding_;
  if (!_acceptPoseInput(binding) || !std::isfinite(value)) {
    _rebuild();  // the thumb goes back to the value in force
    return;
  }
  // Stored before sending, because _sendPoseCommand reads all six slots and not just the axis that
  // moved.
  targets_[static_cast<std::size_t>(axis)] = value;
  _rebuild();
  _sendPoseCommand(*binding);
}

QCoro::Task<void> PoseControlScreenState::_onSliderDragEnd() {
  const bool relative = poseMode_ == kRelative;
  dragging_ = false;
  dragReference_.reset();
  // Emptied before the wait below, so that a new drag begun meanwhile keeps its own binding.
  const std::optional<ActiveControlSession> taken = std::exchange(dragBinding_, std::nullopt);
  if (relative) {
    // The offset of the drag has been sent: the sliders spring back.
    _setRelativeSlidersToZero();
    _rebuild();
  }
  // The arm changed during the drag, so targetSession_ does not belong to the drag and is left
  // alone.
  if (taken && !taken->sameSession(binding_)) co_return;
  // The local shared_ptr keeps the session alive across the wait. After it only this local is
  // used, so the page state may be gone by then.
  const std::shared_ptr<ArmTargetSession> session = targetSession_;
  if (!session) co_return;
  try {
    co_await session->flush();
  } catch (const ArmCommandException& error) {
    session->coordinator()->reportInputRejection(error);
  } catch (...) {
    // Any other failure of the drain has been dealt with where the target was sent.
  }
}

void PoseControlScreenState::_sendPoseCommand(const ActiveControlSession& binding) {
  // 1. The input checks again.
  if (!_acceptPoseInput(binding)) return;
  // 2. The current pose; a relative drag keeps the pose it started at.
  const std::optional<Pose> current = binding.pose(reader());
  // Without a pose there is no reference; nothing is sent and the slider keeps its value.
  if (!current) return;
  const bool relative = poseMode_ == kRelative;
  // The pose may have been unknown when the drag began; the first one seen then becomes its
  // reference.
  if (relative && dragging_ && !dragReference_) dragReference_ = current;
  // With x going from 0.05 to 0.08 in one relative drag, both offsets count from the same start,
  // so the second target lies 0.03 m past the first. Counting from the moving arm would add the
  // distance already travelled again on each change.
  const Pose reference = relative && dragging_ ? *dragReference_ : *current;
  // 3. The requested orientation (or rotation to add).
  const QuaternionWXYZ q = _eulerRadiansToQuaternion(targets_[kPoseRx], targets_[kPoseRy], targets_[kPoseRz]);
  // 4. One absolute target.
  ResolvedManualPoseTarget resolved;
  try {
    resolved = resolveManualPoseTarget(relative, q.w, q.x, q.y, q.z, reference.qw, reference.qx, reference.qy,
                                       reference.qz, reference.x, reference.y, reference.z, targets_[kPoseX],
                                       targets_[kPoseY], targets_[kPoseZ]);
  } catch (const platform::FormatException& error) {
    // Values that cannot be resolved are told on screen. This return, like the others up to here
    // and the two below, comes before targetsInFlight_ is raised, so it has nothing to undo.
    _notice(QString(), QString::fromUtf8(error.what()), LumaverilTone::danger);
    return;
  }
  // 5. The motion limits of the speed mode and the planning.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = binding.coordinator();
  const bool cartesian = planningMode_ == kCartesian;
  const bool precise = container_.read(armControlModeProvider) == ArmControlMode::precise;
  const QString speedMode = container_.read(speedModeProvider);
  // The values are vel, acc and jerk; the fallback applies when there are none for the speed mode.
  const SpeedParams speed = container_.read(speedParamsProvider).value(speedMode).value_or(SpeedParams{30.0, 50.0, 10.0});
  ordered_json limits;
  try {
    limits = buildTfMotionLimits(coordinator->connection(), SpeedParameters{speed.vel, speed.acc, speed.jerk},
                                 cartesian ? 1 : 0, precise);
  } catch (const ArmCommandException& error) {
    _reportRefusal(error, coordinator);
    return;
  }
  // 6. The arm must name its tool.
  const QString toolId = coordinator->connection().eefName;
  // The target below names the tool its pose refers to, so without a name it cannot be built.
  if (toolId.isEmpty()) {
    _reportRefusal(ArmCommandException(QStringLiteral("cartesian_tool_id_unadvertised")), coordinator);
    return;
  }
  // 7. Requirements, in this key order.
  ordered_json requirements{{"path", cartesian ? "CARTESIAN" : "JOINT"},
                            {"mode", cartesian ? 1 : (precise ? 4 : 1)},
                            {"speed_scale", 1.0}};
  // The limits come after path, mode and speed_scale, and a limit with one of those keys would
  // overwrite it. Mode is 1 for CARTESIAN whatever the control mode; JOINT gives 4 in precise
  // control and 1 otherwise.
  for (const auto& [key, value] : limits.items()) requirements[key] = value;
  // 8. The target.
  ordered_json target{{"type", "POSE"},
                      {"frame", "base"},
                      {"tool_id", toolId.toStdString()},
                      {"position_m", ordered_json::array({resolved.x, resolved.y, resolved.z})},
                      {"orientation_xyzw", ordered_json::array({resolved.qx, resolved.qy, resolved.qz, resolved.qw})}};
  // Records what the target was computed from. Orientations are written x, y, z, w here, while
  // resolveManualPoseTarget takes w first, so the order matters when either is edited.
  ordered_json context{
      {"source", "manual_pose"},
      {"relative", relative},
      {"reference_position_m", ordered_json::array({reference.x, reference.y, reference.z})},
      {"reference_orientation_xyzw", ordered_json::array({reference.qx, reference.qy, reference.qz, reference.qw})}};
  // 9. Sent without waiting; the newest target wins in the session. Until it is answered the
  // sliders hold it (they do not follow the pose meanwhile).
  ++targetsInFlight_;
  // QCoro starts a task at once, so it may finish within this call and lower targetsInFlight_;
  // that is why the counter is raised beforehand.
  platform::detach(_streamPoseTarget(binding, std::move(target), std::move(requirements), std::move(context)),
                   QStringLiteral("pose page target"));
  // 10. A relative step outside a drag springs back at once.
  if (relative && !dragging_) {
    // The target has already been built from the old values, so zeroing does not change it. The
    // next step starts from 0 against the pose the arm has by then.
    _setRelativeSlidersToZero();
    _rebuild();
  }
}

QCoro::Task<void> PoseControlScreenState::_streamPoseTarget(ActiveControlSession binding, ordered_json target,
                                                            ordered_json requirements, ordered_json context) {
  QPointer<PoseControlScreenState> self(this);
  // However the send ends, the target is no longer on the way.
  const auto answered = qScopeGuard([self] {
    // The guard also runs when the state is gone or another exception type escapes. A missed
    // decrement would leave steersArm() true, and the sliders would stop following the pose.
    if (self) --self->targetsInFlight_;
  });
  std::shared_ptr<ArmTargetSession> session = targetSession_;
  std::optional<ArmCommandException> failure;
  try {
    if (!session) {
      session = ArmTargetSession::create(binding.coordinator(), _takeOwnerTag(kManualPoseOwnerPrefix), requirements);
      // Stored before the wait, so a target sent while this one is unanswered reuses the session
      // instead of opening a second owner.
      targetSession_ = session;
    }
    co_await session->update(std::move(target), std::move(requirements), std::move(context));
  } catch (const ArmCommandException& error) {
    failure = error;
  }
  if (!self) co_return;
  if (!failure) {
    // An accepted target ends the silence on repeats: the same refusal later is told again.
    lastRefusal_.reset();
    co_return;
  }
  // A late failure from an arm that is no longer current says nothing about the one now shown.
  if (!_isActive() || !binding.isCurrent(reader())) co_return;
  _reportRefusal(*failure, binding.coordinator());
  // Several targets may wait on one session and fail together. The first failure clears
  // targetSession_, and the comparison keeps the others from releasing it again or dropping its
  // successor.
  if (session && session == targetSession_ && (session->closed() || endsSession(*failure))) {
    // A session that takes no more input is let go; the next change opens a new one.
    targetSession_.reset();
    platform::detach(_releaseManualTargets(session), QStringLiteral("pose page release"));
  }
}

void PoseControlScreenState::_reportRefusal(const ArmCommandException& error,
                                            const std::shared_ptr<ArmCommandCoordinator>& coordinator) {
  // The coordinator hears of each refusal, including repeats that the notice below leaves out.
  coordinator->reportInputRejection(error);
  // The coordinator reports only the arm's refusals of a candidate target; for the others (a
  // local refusal, a missing limits contract, no tool id) the page says once why the arm did not
  // follow.
  if (error.isCandidateRejection()) return;
  // A drag sends a target per change, so one cause could otherwise raise dozens of equal notices.
  if (lastRefusal_ == error.reason()) return;
  lastRefusal_ = error.reason();
  _notice(kPoseCommandNoticeFamily, describeArmCommandException(error), LumaverilTone::danger,
          armMotionNoticeStillTrue(container_, error, binding_));
}

QCoro::Task<void> PoseControlScreenState::_releaseManualTargets(std::shared_ptr<ArmTargetSession> session) {
  if (!session) co_return;
  try {
    // Cancel comes before the owner is released, and each has its own try, so a refused cancel
    // does not keep the owner from being released.
    co_await session->cancel();
  } catch (const ArmCommandException&) {
  }
  try {
    co_await session->coordinator()->releaseOwner(session->owner());
  } catch (const ArmCommandException&) {
  }
}

void PoseControlScreenState::_onCommandError(const std::optional<ArmCommandException>& previous,
                                             const std::optional<ArmCommandException>& next) {
  if (!next || !_isActive()) return;
  // A new error object with the same reason is not told twice; an error that was cleared in
  // between is.
  if (previous && previous->reason() == next->reason()) return;
  _notice(kPoseCommandNoticeFamily, describeArmCommandException(*next), LumaverilTone::danger,
          armMotionNoticeStillTrue(container_, *next, binding_));
}

// ---- Trajectories ----------------------------------------------------------------------------

void PoseControlScreenState::_disposeExecutor() {
  // Emptied first, so handlers of the signals below find no executor.
  QPointer<AdaptiveTrajectoryExecutor> executor = std::exchange(executor_, nullptr);
  executorBinding_.reset();
  lastTrajectory_.reset();
  // A start still waiting for the old arm no longer matches executorBinding_ and will not clear
  // this flag itself, so it would block later trajectories.
  trajectoryStarting_ = false;
  executorLive_ = false;
  if (!executor) return;
  executor->dispose();
  executor->deleteLater();
  // Comes last, when the state is already reset, and only if there was an executor to lose.
  emit executorChanged();
}

void PoseControlScreenState::_watchExecutor() {
  connect(executor_, &AdaptiveTrajectoryExecutor::changed, this, [this] {
    // The bar may have to stay (or may go) when the run starts or ends.
    const bool live = executorLive(executor_);
    // Only a change between live and not live redraws: running to paused passes silently, paused
    // to stopped does not.
    if (live == executorLive_) return;
    executorLive_ = live;
    _rebuild();
  });
}

QCoro::Task<void> PoseControlScreenState::_onTrajectoryGenerated(Trajectory trajectory) {
  // 1.
  if (trajectoryStarting_ || !_isActive()) co_return;
  // 2.
  const std::optional<ActiveControlSession> captured = ActiveControlSession::capture(reader());
  if (!captured) {
    _notice(QString(), QStringLiteral("未连接到机器人"), LumaverilTone::danger);
    co_return;
  }
  // 3. A changed arm disposes the old executor here.
  _syncActiveBinding();
  // Read after the sync, which clears executorBinding_ when the arm changed; previous is then
  // empty and step 7 makes a new executor.
  const std::optional<ActiveControlSession> previous = executorBinding_;
  // Set before the first wait, so that step 6 notices if _disposeExecutor cleared it in the
  // meantime.
  executorBinding_ = captured;
  // Further trajectories are refused by step 1 until step 9 or a change of arm clears this.
  trajectoryStarting_ = true;
  _rebuild();
  const QPointer<PoseControlScreenState> self(this);
  // 4.
  const double speedScale = executor_ ? executor_->speedScale() : 1.0;
  std::optional<QString> failure;
  try {
    bool proceed = true;
    // 5. The run under way stops first; without a confirmed stop nothing new starts.
    if (QPointer<AdaptiveTrajectoryExecutor> running = executor_) {
      const bool stopped = co_await running->stop();
      if (!self) co_return;
      proceed = stopped;
    }
    // 6.
    if (proceed && (!_isActive() || !executorBinding_ || !executorBinding_->sameSession(captured) ||
                    !captured->isCurrent(reader()))) {
      // The wait for the stop gave the arm time to change or drop out; the trajectory must not
      // start on another session.
      proceed = false;
    }
    if (proceed) {
      // 7.
      if (!executor_ || !previous || !previous->sameSession(captured)) {
        // An executor is tied at construction to one coordinator and owner tag, so it is reused
        // only within the same session.
        if (QPointer<AdaptiveTrajectoryExecutor> old = std::exchange(executor_, nullptr)) {
          old->dispose();
          old->deleteLater();
        }
        executor_ = new AdaptiveTrajectoryExecutor(captured->coordinator(), _takeOwnerTag(kTrajectoryPoseOwnerPrefix), this);
        executorLive_ = false;
        // Connects to executor_, so it must follow the assignment; executorLive_ starts false so
        // that the first running state counts as a change.
        _watchExecutor();
        emit executorChanged();
      }
      // 8.
      lastTrajectory_ = trajectory;
      _rebuild();
      const auto stillShown = [self, captured] {
        return self && self->_isActive() && captured->isCurrent(self->reader());
      };
      // Both callbacks are set before execute() and again for a reused executor, so they hold the
      // session captured for this run.
      executor_->onComplete = [self, stillShown] {
        if (stillShown()) {
          self->_notice(QStringLiteral("path.complete-notice"), QStringLiteral("轨迹已到达终点并保持"),
                        LumaverilTone::success);
        }
      };
      // A run that the arm's lost link ended is told too: the arm may still be moving.
      executor_->onError = [self, captured](const QString& message) {
        if (self && self->_isActive() && captured->ownsCoordinatorRuntime()) {
          // How a run ended goes to the log as well as on screen.
          self->container_.read(appLogServiceProvider)->error(QStringLiteral("trajectory"), QStringLiteral("执行错误: ") + message);
          self->_notice(QString(), QStringLiteral("执行错误: ") + message, LumaverilTone::danger);
        }
      };
      const QPointer<AdaptiveTrajectoryExecutor> executor = executor_;
      // speedScale was read before any stop or replacement, so a scale set on the old executor
      // carries over to a new one.
      co_await executor->execute(trajectory, speedScale);
      if (!self) co_return;
    }
  } catch (...) {
    // A refusal's reason code reads through the reason table; the code stays in the log.
    failure = reportOperatorError(container_, QStringLiteral("pose"), QStringLiteral("执行错误: "),
                                  std::current_exception());
  }
  if (!self) co_return;
  // On screen the failure is shown only while its arm is still current.
  if (failure && _isActive() && captured->isCurrent(reader())) {
    _notice(QString(), *failure, LumaverilTone::danger);
  }
  // 9.
  if (_isActive() && executorBinding_ && executorBinding_->sameSession(captured)) {
    // If the arm changed meanwhile, the flag may already belong to another start, so it is cleared
    // only for the session this start captured.
    trajectoryStarting_ = false;
    _rebuild();
  }
}

// Reports without starting a run: 120 points lasting 12.34 s read "轨迹已生成: 120 点, 时长 12.3s".
void PoseControlScreenState::_onTrajectoryPreview(const Trajectory& trajectory) {
  _notice(QStringLiteral("path.preview-notice"),
          QStringLiteral("轨迹已生成: ") + QString::number(trajectory.points.size()) + QStringLiteral(" 点, 时长 ") +
              platform::toFixed(trajectory.totalDuration(), 1) + QStringLiteral("s"),
          LumaverilTone::info);
}

}  // namespace core
