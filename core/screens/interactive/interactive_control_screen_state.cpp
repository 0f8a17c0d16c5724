/*
 * Decides when the page may drive the active arm, and sends its enable, release and return
 * commands. It works from a captured session, binding_, and an owner tag: provider changes lead to
 * _syncActiveBinding(), which replaces both when the session is a different one. Each command
 * copies the binding, the tag and the coordinator before it first waits and compares them
 * afterwards, so the outcome of an earlier session does not change the state of a later one.
 * setAttached(true) comes before start(), and dispose() ends the subscriptions and gives up the
 * owner tag.
 */
#include "core/screens/interactive/interactive_control_screen_state.h"

#include "core/providers/arm_state_providers.h"
#include "core/screens/control_page_step.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_motion_notice.h"
#include "core/services/arm_command/manual_gizmo_owner.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QPointer>

#include <exception>
#include <utility>

namespace core {

using platform::ordered_json;

// Any name other than "safe" and "sport", an empty or unknown one included, gives the middle scale
// of 0.5.
double interactiveReturnSpeedScale(const QString& speedMode) {
  if (speedMode == QStringLiteral("safe")) return 0.15;
  if (speedMode == QStringLiteral("sport")) return 1.0;
  return 0.5;
}

// A missing value brings its unit along, a known one is the number alone: 0.1234 m gives "123.4",
// and the page adds the unit in a label of its own.
QString gizmoMillimetresText(std::optional<double> metres) {
  if (!metres) return QStringLiteral("-- mm");
  return platform::toFixed(*metres * 1000.0, 1);
}

// Rounded to whole degrees with the sign in the text: 1.5708 rad comes to about 90.0002 and gives
// "90°".
QString gizmoDegreesText(std::optional<double> radians) {
  if (!radians) return QStringLiteral("-- °");
  return platform::toFixed(*radians * 180.0 / 3.1415926535, 0) + QStringLiteral("°");
}

// ---- Life cycle ------------------------------------------------------------------------------

InteractiveControlScreenState::InteractiveControlScreenState(platform::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container), owner_(takeManualGizmoOwnerTag()) {}

InteractiveControlScreenState::~InteractiveControlScreenState() { dispose(); }

platform::ProviderReader InteractiveControlScreenState::reader() const {
  return platform::ProviderReader::reading(container_);
}

// Only stores the flag. It neither captures nor releases a session; that is left to
// _syncActiveBinding() and dispose().
void InteractiveControlScreenState::setAttached(bool attached) { attached_ = attached; }

void InteractiveControlScreenState::start() {
  if (started_ || disposed_) return;
  started_ = true;
  // One change of the arm may set off several of these listeners. That does no harm, because
  // _syncActiveBinding() returns early when the session it captures is the one already bound.
  const auto sync = [this](const auto&) { _syncActiveBinding(); };
  subscriptions_.push_back(container_.listen(activeArmConnectionProvider, sync));
  subscriptions_.push_back(container_.listen(activeArmCommandCoordinatorProvider, sync));
  // A still arm's frames need no new capture.
  for (platform::Subscription& subscription : followActiveArmSession(
           container_, [this] { return binding_ && binding_->holdsCoordinator(); }, [this] { _syncActiveBinding(); })) {
    subscriptions_.push_back(std::move(subscription));
  }
  // What the page shows besides its own fields: the arm's joints, pose and manual-control state.
  // Every state frame writes the joints and the pose anew; a still arm's frames bring the same
  // values and redraw nothing.
  const auto redraw = [this](const auto&) { _rebuild(); };
  subscriptions_.push_back(
      container_.listen(activeJointStatesProvider.select([](const JointStates& states) { return states; }), redraw));
  subscriptions_.push_back(container_.listen(
      activeEndEffectorPoseProvider.select([](const std::optional<Pose>& pose) { return pose; }), redraw));
  subscriptions_.push_back(container_.listen(activeArmManualControlStateProvider, redraw));
  // The arm whose link may go: a disconnect removes the arm's key in the same wave as its link.
  lastActiveResourceKey_ = container_.read(activeArmResourceKeyProvider);
  subscriptions_.push_back(container_.listen(activeArmResourceKeyProvider, [this](const std::optional<QString>& key) {
    if (key) lastActiveResourceKey_ = key;
  }));
  subscriptions_.push_back(container_.listen(activeCommunicatorProvider, [this](const RobotCommunicatorPtr& link) {
    if (link == nullptr && attached_ && !disposed_) _onLinkLost();
  }));
  subscriptions_.push_back(container_.listen(
      activeArmCommandErrorProvider,
      [this](const std::optional<std::optional<ArmCommandException>>& previous,
             const std::optional<ArmCommandException>& next) {
        // The outer optional is empty when there was no earlier value, the inner one when there
        // was no error. Both are passed on as "no earlier error".
        _onCommandError(previous ? *previous : std::nullopt, next);
      }));
  // After the first frame.
  QPointer<InteractiveControlScreenState> self(this);
  platform::postToNextTurn([self] {
    // By the next turn the state may have been deleted, detached or disposed of, so all three are
    // tested again.
    if (self && self->attached_ && !self->disposed_) self->_syncActiveBinding();
  });
}

void InteractiveControlScreenState::dispose() {
  if (disposed_) return;
  // Set before the steps below, so that whatever they set off finds the state disposed and emits
  // no change.
  disposed_ = true;
  subscriptions_.clear();
  stopGizmoMotion = nullptr;
  switchViewMode = nullptr;
  // Taken out before the release is sent, so the state is already without a binding if the call
  // leads back into it. Unlike _releaseArmControl(), this sends no stopAndDisable(); it gives up
  // only the owner tag.
  const std::optional<ActiveControlSession> binding = std::exchange(binding_, std::nullopt);
  if (binding) platform::detach(binding->coordinator()->releaseOwner(owner_), QStringLiteral("gizmo page release"));
}

void InteractiveControlScreenState::_rebuild() {
  if (!disposed_) emit changed();
}

// ---- Derived values --------------------------------------------------------------------------

bool InteractiveControlScreenState::canControl() const { return binding_ && binding_->isCurrent(reader()); }

// The recorded manual-control state or a single enabled joint is enough: with one joint of six
// enabled the arm counts as enabled and the page offers to release it. The binding does not have
// to be current for this.
bool InteractiveControlScreenState::armEnabled() const {
  if (container_.read(activeArmManualControlStateProvider).armEnabled) return true;
  if (!binding_) return false;
  for (const auto& [joint, state] : binding_->jointStates(reader())) {
    if (state.enable) return true;
  }
  return false;
}

bool InteractiveControlScreenState::jointsComplete() const {
  // canControl() has to come first, because it is what establishes that binding_ is set.
  return canControl() && binding_->jointStates(reader()).size() == 6;
}

// Reads the recorded state, not the joints. A successful enable sets it; a release, a lost link
// and some changes of session clear it, so an arm enabled elsewhere can be enabled without being
// held.
bool InteractiveControlScreenState::heldByPage() const {
  return container_.read(activeArmManualControlStateProvider).armEnabled;
}

bool InteractiveControlScreenState::motionAllowed() const {
  return canControl() && heldByPage() && !busy_ && !returningToInitial_;
}

bool InteractiveControlScreenState::initialPoseAvailable() const {
  const std::optional<ArmConnection> connection = container_.read(activeArmConnectionProvider);
  return connection && connection->initialJointPositionsRad.has_value();
}

std::optional<Pose> InteractiveControlScreenState::pose() const {
  // Unlike canControl(), this does not ask for a current binding, so the page can lose control
  // without this function dropping the pose by itself.
  if (!binding_) return std::nullopt;
  return binding_->pose(reader());
}

std::function<bool()> InteractiveControlScreenState::commandNoticeStillTrue(const ArmCommandException& error) const {
  return armMotionNoticeStillTrue(container_, error, binding_);
}

std::optional<ActiveControlSession> InteractiveControlScreenState::_currentBinding() const {
  if (!_isActive() || !binding_ || !binding_->isCurrent(reader())) return std::nullopt;
  return binding_;
}

// The test for the time after a wait: the copied binding must still be current and the copied tag
// must still be owner_. _currentBinding() is its counterpart at the start of an action.
bool InteractiveControlScreenState::_ownsAction(const ActiveControlSession& binding, const QString& tag) const {
  return _isActive() && tag == owner_ && binding.isCurrent(reader());
}

// ---- Binding ---------------------------------------------------------------------------------

void InteractiveControlScreenState::_syncActiveBinding() {
  if (!attached_ || disposed_) return;
  std::optional<ActiveControlSession> capture = ActiveControlSession::capture(reader());
  if (!capture) {
    // The old binding stays; it is refused while not current, which the page shows at once (the
    // link may have died under it).
    _rebuild();
    return;
  }
  // Leaving here keeps the tag and both flags, so repeated provider events for the same session do
  // not disturb a command that is under way.
  if (binding_ && binding_->sameSession(capture)) return;
  if (binding_) {
    platform::detach(binding_->coordinator()->releaseOwner(owner_), QStringLiteral("gizmo page release"));
    // The old tag is released first, on the old coordinator. With the new tag, _ownsAction() fails
    // for commands started under the old session, and their late results are ignored.
    owner_ = takeManualGizmoOwnerTag();
    const ArmConnection& before = binding_->connection();
    const ArmConnection& after = capture->connection();
    // The same arm under a new runtime: what this page enabled before is gone.
    if (before.serial == after.serial && before.armId == after.armId) {
      if (const std::optional<QString> key = container_.read(activeArmResourceKeyProvider)) {
        container_.notifier(armManualControlStatesProvider)->reset(*key);
      }
    } else if (boundResourceKey_) {
      // The arm left behind was disconnected (or its link died) while another stays: its state
      // goes as it would with the last link.
      const std::optional<ActiveControlSession> left = ActiveControlSession::capture(reader(), before.slot);
      // The old arm's slot is captured again. If it yields no session or a different arm, the old
      // arm has gone and its state is reset; if the same arm is still there, the user has only
      // switched to another one and its state is kept. The key remembered at binding time is
      // needed, since the active key now names the new arm.
      if (!left || left->connection().serial != before.serial || left->connection().armId != before.armId) {
        container_.notifier(armManualControlStatesProvider)->reset(*boundResourceKey_);
      }
    }
  }
  boundResourceKey_ = container_.read(activeArmResourceKeyProvider);
  binding_ = std::move(capture);
  // A step of the old session that finishes well under the old tag no longer lowers its flag, so
  // both flags are lowered here; otherwise the new session could stay blocked.
  busy_ = false;
  returningToInitial_ = false;
  _rebuild();
}

void InteractiveControlScreenState::_updateManualControlStateForKey(const QString& resourceKey, bool armEnabled) {
  container_.notifier(armManualControlStatesProvider)
      ->update(resourceKey, [armEnabled](const ArmManualControlState& state) { return state.copyWith(armEnabled); });
}

// ---- Enable, release, return -----------------------------------------------------------------

QCoro::Task<void> InteractiveControlScreenState::_enableArmHoldCurrent() {
  if (busy_) co_return;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  const std::optional<QString> key = container_.read(activeArmResourceKeyProvider);
  if (!binding || !key || binding->jointStates(reader()).size() != 6) co_return;
  const QString tag = owner_;
  const std::shared_ptr<ArmCommandCoordinator> coordinator = binding->coordinator();
  const QString speedMode = container_.read(activeSpeedModeProvider);
  // A speed mode without an entry in the table falls back to the fixed set written here.
  const SpeedParams speed =
      container_.read(speedParamsProvider).value(speedMode).value_or(SpeedParams{30.0, 50.0, 10.0});
  // The step refers to this coroutine's locals by reference. That holds because the coroutine
  // waits for _whileRaised() and so keeps its frame until the step is done; detaching the step
  // instead would leave the references dangling.
  co_await _whileRaised(&InteractiveControlScreenState::busy_, [&, self = QPointer(this)]() -> QCoro::Task<void> {
    co_await coordinator->send(
        ordered_json{{"type", "enable_hold"}, {"max_vel", speed.vel}, {"max_acc", speed.acc}, {"max_jerk", speed.jerk}},
        tag);
    // Reached only when send() returns normally, so a command that throws does not mark the arm as
    // held. `self` is tested before _ownsAction(), which needs the state to be alive.
    if (self && _ownsAction(*binding, tag)) _updateManualControlStateForKey(*key, true);
  });
}

QCoro::Task<void> InteractiveControlScreenState::_releaseArmControl() {
  // Only busy_ blocks a release. returningToInitial_ does not, which lets the user stop a return
  // that is under way.
  if (busy_) co_return;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  const std::optional<QString> key = container_.read(activeArmResourceKeyProvider);
  if (!binding || !key) co_return;
  const QString tag = owner_;
  const std::shared_ptr<ArmCommandCoordinator> coordinator = binding->coordinator();
  co_await _whileRaised(&InteractiveControlScreenState::busy_, [&, self = QPointer(this)]() -> QCoro::Task<void> {
    // The stop goes out while the page still owns its tag, and the tag is given up afterwards. The
    // arm is recorded as no longer held only if releaseOwner() reports true and the session is
    // still the same.
    co_await coordinator->stopAndDisable(false);
    const bool released = co_await coordinator->releaseOwner(tag);
    if (self && released && _ownsAction(*binding, tag)) _updateManualControlStateForKey(*key, false);
  });
}

QCoro::Task<void> InteractiveControlScreenState::_returnToInitial() {
  const bool flag = container_.read(activeArmManualControlStateProvider).armEnabled;
  const std::optional<ActiveControlSession> binding = _currentBinding();
  std::optional<std::array<double, 6>> initial;
  if (binding) {
    if (const std::optional<ArmConnection> connection = binding->currentConnection(reader())) {
      initial = connection->initialJointPositionsRad;
    }
  }
  if (returningToInitial_ || busy_ || !flag || !binding || !initial) co_return;
  const QString tag = owner_;
  const std::shared_ptr<ArmCommandCoordinator> coordinator = binding->coordinator();
  const double speedScale = interactiveReturnSpeedScale(container_.read(activeSpeedModeProvider));
  const int mode = container_.read(armControlModeProvider) == ArmControlMode::precise ? 4 : 1;
  ordered_json q = ordered_json::array();
  for (double value : *initial) q.push_back(value);
  co_await _whileRaised(
      &InteractiveControlScreenState::returningToInitial_, [&, self = QPointer(this)]() -> QCoro::Task<void> {
        // No gizmo target may be pending when the joint move starts.
        if (stopGizmoMotion) co_await stopGizmoMotion();
        // A release, a link loss or a new session may have come in during the wait for the gizmo.
        // A release still running shows as busy_, a finished one as a cleared armEnabled; in both
        // cases the move is not sent.
        if (self && _ownsAction(*binding, tag) && !busy_ &&
            container_.read(activeArmManualControlStateProvider).armEnabled) {
          co_await coordinator->send(
              ordered_json{{"type", "move_once"},
                           {"target", {{"type", "JOINT"}, {"q_rad", q}}},
                           {"requirements", {{"path", "JOINT"}, {"mode", mode}, {"speed_scale", speedScale}}}},
              tag);
        }
      });
}

QCoro::Task<void> InteractiveControlScreenState::_whileRaised(bool InteractiveControlScreenState::*flag,
                                                              std::function<QCoro::Task<void>()> step) {
  const QString tag = owner_;
  // Raised before the step starts, so a second press already finds the flag set. The pointer to
  // member lets the same code serve busy_ and returningToInitial_.
  this->*flag = true;
  _rebuild();
  co_await runControlPageStep(std::move(step), [this, self = QPointer(this), flag, tag](bool failed) {
    // After a step that went well the flag is lowered only under the tag it was raised with: a new
    // binding has already lowered it and may have raised it again for a step of its own.
    if (self && (failed || (_isActive() && tag == owner_))) {
      this->*flag = false;
      _rebuild();
    }
  });
}

void InteractiveControlScreenState::_selectGizmoMode(const QString& mode) {
  if (!motionAllowed()) return;
  if (mode != QLatin1String(kGizmoModeTranslate) && mode != QLatin1String(kGizmoModeRotate)) return;
  // The mode is stored and announced before the view is told, so the choice is kept even when no
  // view is there to take it.
  gizmoMode_ = mode;
  _rebuild();
  if (switchViewMode) switchViewMode(mode);
}

void InteractiveControlScreenState::_onGizmoTargetRefused(const ArmCommandException& error) {
  if (!_isActive()) return;
  const std::optional<ArmCommandException> reported = container_.read(activeArmCommandErrorProvider);
  // An error with the same reason is already recorded for the active arm, and _onCommandError()
  // handles that one; a second notice would only repeat it.
  if (reported && reported->reason() == error.reason()) return;
  if (onCommandNotice) onCommandNotice(describeArmCommandException(error), commandNoticeStillTrue(error));
}

// ---- Link loss, errors -----------------------------------------------------------------------

void InteractiveControlScreenState::_onLinkLost() {
  // The active key, or, when the arm went with its link, the key the active arm had.
  std::optional<QString> key = container_.read(activeArmResourceKeyProvider);
  if (!key) key = lastActiveResourceKey_;
  // Without this reset the arm would still count as held by the page after its link is gone.
  if (key) container_.notifier(armManualControlStatesProvider)->reset(*key);
  _rebuild();
}

void InteractiveControlScreenState::_onCommandError(const std::optional<ArmCommandException>& previous,
                                                    const std::optional<ArmCommandException>& next) {
  if (!next) return;
  // The same reason twice in a row gives one notice. Once the error has been cleared, `previous`
  // is empty and the same reason is shown again.
  if (previous && previous->reason() == next->reason()) return;
  if (onCommandNotice) onCommandNotice(describeArmCommandException(*next), commandNoticeStillTrue(*next));
}

}  // namespace core
