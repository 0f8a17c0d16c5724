#pragma once

// What the joint control page knows and does, without its widgets: the binding to the active arm,
// the six joint targets, the gripper and screwdriver settings, the enable / zero-gravity / release
// transitions and every command the page sends. The page's widgets call the operations below and
// redraw on `changed()`; tests drive the same operations against a simulated arm.
//
//   JointControlScreenState state(container);
//   state.setAttached(true);          // the page is in the window
//   state.start();                    // listens to the arm; binds after the first frame
//   state._onJointDragStart(1);       // a slider drag
//   state._onJointSliderChanged(1, 0.4);
//   state._onJointDragEnd();
//   state.dispose();                  // the page is left: the arm keeps holding
//
// The page never writes to a link: every command goes through the bound arm's coordinator under
// the page's owner tag ("tessel_gui:manual_joint:" and a number from one counter shared by all
// joint pages). A late result of a superseded step is dropped by the transition counter, the
// binding checks and the page-active check. Everything runs on the UI event loop.

#include "core/models/device_config.h"
#include "core/models/motor_state.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/durations.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/text/json.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
class ProviderReader;
}  // namespace platform

struct CustomEndEffectorCardBinding;

namespace core {

class ArmCommandCoordinator;
class ArmTargetSession;

// The prefix of the joint page's owner tags.
inline constexpr const char* kManualJointOwnerPrefix = "tessel_gui:manual_joint:";
// Step of a joint stepper, in radians.
inline constexpr double kJointStepRad = 0.05;
// Time the screwdriver has to confirm its stop.
inline constexpr platform::NamedDuration kScrewdriverStopTimeout{"joint_page.screwdriver_stop",
                                                                 std::chrono::milliseconds(3000)};

// "safe" 0.15, "normal" 0.5, "sport" 1.0 (anything else: normal's).
double jointSpeedScaleOf(const QString& speedMode);
// The "mode" requirement: dynamic 1, precise 4.
int jointControlModeCode(ArmControlMode mode);
// The joint's position clamped to its slider limits; a joint outside 1..6 is returned unchanged.
double clampJointTarget(int joint, double position);

class JointControlScreenState : public QObject {
  Q_OBJECT

 public:
  using Targets = std::array<double, 6>;  // joint 1..6 at index 0..5, radians
  using PendingResult = platform::SharedResult<ArmCommandResult>;

  // Takes the page's first owner tag; listens to nothing yet.
  explicit JointControlScreenState(platform::ProviderContainer& container, QObject* parent = nullptr);
  ~JointControlScreenState() override;

  // Listens to the active arm, its link and its command errors, and binds after the first frame
  // (the next turn of the event loop) when the page is still attached.
  void start();
  // Whether the page is in the window (the shell's page tree). A page that is not attached
  // binds nothing and drops late results.
  void setAttached(bool attached);
  bool attached() const { return attached_; }
  // The page is left: stops what the binding owned in the background and forgets it. The arm
  // stays enabled and holding. Idempotent.
  void dispose();

  // Shows a command error (its Chinese text) in the notice family "motion.command-notice"; the
  // page sets it. Without one, errors are only counted.
  std::function<void(const QString& message, std::function<bool()> stillTrue)> onCommandNotice;

  // ---- Derived values (worked out when read) -------------------------------------------------

  // Expanded by the operator, or a custom motor end effector is configured.
  bool showAllAxes() const;
  // The active arm's stop-and-disable went unconfirmed and waits for its confirmation
  // (activeArmStopDisablePendingProvider): every control that would command the arm is fenced
  // until then (the coordinator refuses what it would send).
  bool stopDisablePending() const;
  // Bound and current, sending on, the bound arm reports exactly six joints, and no
  // stop-and-disable of it waits for its confirmation.
  bool canEnable() const;
  // This page enabled the arm, or a reported joint is enabled.
  bool armActive() const;
  bool canAct() const;
  bool _controlsUnlocked() const;
  // Joint targets and the gripper opening may be changed and sent: the controls are unlocked, the
  // input mode is "normal" and the page's own zero or initial move is not running (the arm takes
  // no other command meanwhile).
  bool _handInputOpen() const;
  // The binding while the page is active and the binding current.
  std::optional<ActiveControlSession> _currentBinding() const;
  bool _acceptJointInput() const;
  // The initial joint positions the controller advertised, or none.
  std::optional<Targets> _initPositionsRad() const;
  bool gripperFitted() const;
  bool screwdriverFitted() const;  // as configured now (the field below is the bound one)
  // The custom end-effector card's inputs and key for a custom4310 / custom4340 end effector
  // (operational only while sending is on), else none.
  std::optional<CustomEndEffectorCardBinding> customEndEffectorCard() const;
  // True when the page is active, `transition` is still the transition and the binding current.
  bool _isCurrentTransition(const ActiveControlSession& binding, std::int64_t transition) const;
  // The page does not steer the joints now: it has not enabled the arm (the arm stands as it is,
  // or something else moves it), or the arm is in zero gravity (a hand moves it), or its last zero
  // / initial move ended short of the pose and no joint input came since, and no transition,
  // release or zero / initial move of the page runs. Its targets then follow the
  // joint feedback, so that the side bar, the cards and the sliders show where the joints are and
  // not a pose the arm has left.
  bool _targetsFollowFeedback() const;

  // ---- Operations ----------------------------------------------------------------------------

  void _syncActiveBinding();
  void _initializeSlidersFromCurrentState();
  // Takes the bound arm's joint positions as the targets while `_targetsFollowFeedback()`;
  // announces `targetsFollowed()` when a shown value (two decimals) changed.
  void _followJointFeedback();
  // Streams the six targets after `value` (the joint value that just changed) was stored.
  void _sendJointCommand(double value);
  QCoro::Task<void> _endJointTargets();
  void _nudgeJoint(int joint, double delta);
  void _setLocalToTargets(const Targets& positions);
  // 0..6 or none: 0 focuses the tool, none nothing.
  void _selectJoint(std::optional<int> joint);
  QCoro::Task<void> _enableArmHoldCurrent();
  QCoro::Task<void> _startGravityCompensation();
  QCoro::Task<void> _stopPageOperations(ActiveControlSession binding, QString owner);
  static QCoro::Task<void> _stopGravityOperation(ActiveControlSession binding, QString owner,
                                                 std::shared_ptr<PendingResult> pending,
                                                 std::optional<platform::ordered_json> operationId);
  QCoro::Task<void> _disableArmControls();
  void _sendGripperCommand(double opening);
  QCoro::Task<void> _sendScrewdriverVelocity(double velocity, bool enable = true);
  void _releaseBoundOperations(const ActiveControlSession& binding);

  // ---- What the controls call ----------------------------------------------------------------

  // A joint slider: drag start (the binding is captured, the joint highlighted), each change,
  // drag end. A non-finite value is not stored and sends nothing.
  void _onJointDragStart(int joint);
  void _onJointSliderChanged(int joint, double value);
  // A drag on the HUD card's slider: the binding is captured and the joint highlighted; the
  // focus stays.
  void _onJointHudDragStart(int joint);
  void _onJointDragEnd();
  // 零位 / 初始 with the coordinator that the control captured when it was built.
  void _sendZeroPose(const std::shared_ptr<ArmCommandCoordinator>& shownCoordinator);
  void _sendInitialPose(const std::shared_ptr<ArmCommandCoordinator>& shownCoordinator);
  // The gripper slider: stores the opening, then sends it.
  void _onGripperSliderChanged(double opening);
  // Forward and reverse at the set speed (clamped to the configured maximum), and stop.
  QCoro::Task<void> _screwdriverForward();
  QCoro::Task<void> _screwdriverReverse();
  QCoro::Task<void> _screwdriverStop();
  void _setScrewdriverSpeed(double speed);
  // The pause control.
  void _setSendingEnabled(bool enabled);
  void _setAllAxesExpanded(bool expanded);

  // ---- Fields (read-only for the widgets and tests) ------------------------------------------

  const Targets& targets() const { return targets_; }
  double gripperPercent() const { return gripperPercent_; }
  double screwdriverSpeed() const { return screwdriverSpeed_; }
  const std::optional<ActiveControlSession>& binding() const { return binding_; }
  const std::optional<ActiveControlSession>& dragBinding() const { return dragBinding_; }
  const std::shared_ptr<ArmTargetSession>& targetSession() const { return targetSession_; }
  bool targetRejected() const { return targetRejected_; }
  // The page's own zero or initial move runs (sent, not yet ended).
  bool poseMoveRunning() const { return poseMoveRunning_; }
  const std::shared_ptr<PendingResult>& gravityStart() const { return gravityStart_; }
  const std::optional<platform::ordered_json>& gravityOperationId() const { return gravityOperationId_; }
  bool releasing() const { return releasing_; }
  std::int64_t transition() const { return transition_; }
  bool boundScrewdriverFitted() const { return screwdriverFitted_; }
  const QString& owner() const { return owner_; }
  const QString& inputMode() const { return inputMode_; }
  bool sendingEnabled() const { return sendingEnabled_; }
  bool armEnabled() const { return armEnabled_; }
  bool transitionBusy() const { return transitionBusy_; }
  std::optional<int> focusedJoint() const { return focusedJoint_; }
  bool slidersInitialized() const { return slidersInitialized_; }
  // How many joint writes the targets have followed (for tests of the work per state frame).
  int feedbackFollowPasses() const { return feedbackFollowPasses_; }
  // How many times the page has captured the active arm to check its binding (for the same tests).
  int bindingCaptures() const { return bindingCaptures_; }
  bool allAxesExpanded() const { return allAxesExpanded_; }
  bool disposing() const { return disposing_; }
  // The next number of the shared owner counter.
  static std::int64_t ownerSequence() { return ownerSequence_; }

 signals:
  // The state changed: the page redraws.
  void changed();
  // Only the targets changed, taken over from the joint feedback: the page redraws the values it
  // shows of them, nothing else.
  void targetsFollowed();

 private:
  platform::ProviderReader reader() const;
  bool _isActive() const { return attached_ && !disposing_; }
  DeviceConfig deviceConfig() const;
  static QString _takeOwnerTag();
  platform::ordered_json _jointTarget() const;
  platform::ordered_json _jointRequirements() const;
  void _rebuild();
  void _onLinkLost();
  void _onCommandError(const std::optional<ArmCommandException>& previous,
                       const std::optional<ArmCommandException>& next);
  void _showNotice(const QString& message, std::function<bool()> stillTrue = {});
  void _moveToJointPose(const Targets& positions, const std::shared_ptr<ArmCommandCoordinator>& shownCoordinator);
  static QCoro::Task<void> _followPoseMove(QPointer<JointControlScreenState> self, std::int64_t move,
                                           QCoro::Task<ArmCommandResult> sent);
  // `arrived`: the move completed; otherwise the targets follow the joints until the next input.
  void _endPoseMove(bool arrived);
  QCoro::Task<void> _streamJointTarget(ActiveControlSession binding, platform::ordered_json target,
                                       platform::ordered_json requirements);
  static QCoro::Task<void> _finishBoundOperations(ActiveControlSession binding, QString owner,
                                                  std::shared_ptr<ArmTargetSession> session,
                                                  std::shared_ptr<PendingResult> pending,
                                                  std::optional<platform::ordered_json> operationId,
                                                  bool screwdriver);

  platform::ProviderContainer& container_;
  std::vector<platform::Subscription> subscriptions_;
  bool attached_ = false;
  bool started_ = false;

  Targets targets_{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double gripperPercent_ = 0.5;
  double screwdriverSpeed_ = 2.0;
  std::optional<ActiveControlSession> binding_;
  std::optional<ActiveControlSession> dragBinding_;
  std::shared_ptr<ArmTargetSession> targetSession_;
  bool targetRejected_ = false;
  bool poseMoveRunning_ = false;
  bool poseMoveUnfinished_ = false;  // the last zero / initial move did not arrive; no joint input since
  std::int64_t poseMove_ = 0;  // the newest zero or initial move; a later one or a new binding supersedes
  std::optional<QString> lastLocalRefusal_;  // the reason last shown for an input refused locally
  std::shared_ptr<PendingResult> gravityStart_;
  std::optional<platform::ordered_json> gravityOperationId_;
  bool releasing_ = false;
  std::int64_t transition_ = 0;
  bool screwdriverFitted_ = false;
  QString owner_;
  QString inputMode_ = QStringLiteral("normal");
  bool sendingEnabled_ = true;
  bool armEnabled_ = false;
  bool transitionBusy_ = false;
  std::optional<int> focusedJoint_ = 1;
  bool slidersInitialized_ = false;
  int feedbackFollowPasses_ = 0;
  int bindingCaptures_ = 0;
  bool allAxesExpanded_ = false;
  bool disposing_ = false;

  static std::int64_t ownerSequence_;
};

}  // namespace core
