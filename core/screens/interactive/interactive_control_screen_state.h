#pragma once

// What the interactive (gizmo) page knows and does, without its widgets: the binding to the
// active arm, the gizmo mode, and the page's own three commands. The 3D view streams the gizmo's
// Cartesian targets itself, under its own owner; the page decides whether the gizmo may drive the
// arm, and sends the hold, the release and the joint move back to the initial pose.
//
//   InteractiveControlScreenState state(container);
//   state.setAttached(true);                 // the page is in the window
//   state.stopGizmoMotion = [view] { return view->stopGizmoMotion(); };
//   state.start();                           // listens to the arm; binds after the first frame
//   co_await state._enableArmHoldCurrent();  // "使能"
//   state.dispose();                         // the page is left: the arm stays as it is
//
// The page never writes to a link: its commands go through the bound arm's coordinator under the
// page's owner tag ("tessel_gui:manual_3d_gizmo:" and a number from the counter that the 3D
// views' gizmos share). Each action captures the tag at its start and, after every wait, touches
// the arm's manual-control state only while the page is active, the tag unchanged and the
// binding current. Everything runs on the UI event loop.

#include "core/models/arm_enums.h"
#include "core/providers/pose.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/subscription.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
class ProviderReader;
}  // namespace platform

namespace core {

inline constexpr const char* kGizmoModeTranslate = "translate";
inline constexpr const char* kGizmoModeRotate = "rotate";

// The speed scale of the move back to the initial pose: "safe" 0.15, "normal" 0.5, "sport" 1.0
// (anything else: normal's).
double interactiveReturnSpeedScale(const QString& speedMode);
// A position read-out: metres times 1000 with one decimal ("250.0"), or "-- mm" without a value.
QString gizmoMillimetresText(std::optional<double> metres);
// An angle read-out: radians × 180 / 3.1415926535 without decimals followed by "°" ("90°"), or
// "-- °" without a value.
QString gizmoDegreesText(std::optional<double> radians);

class InteractiveControlScreenState : public QObject {
  Q_OBJECT

 public:
  // Takes the page's first owner tag; listens to nothing yet.
  explicit InteractiveControlScreenState(platform::ProviderContainer& container, QObject* parent = nullptr);
  ~InteractiveControlScreenState() override;

  // Listens to the active arm, its link and its command errors, and binds after the first frame
  // (the next turn of the event loop) when the page is still attached.
  void start();
  // Whether the page is in the window. A page that is not attached binds nothing and drops late
  // results.
  void setAttached(bool attached);
  bool attached() const { return attached_; }
  // The page is left: forgets the binding and releases its owner (not awaited). The arm is not
  // stopped or disabled and its manual-control state stays. Idempotent.
  void dispose();

  // The embedded 3D view, set by the page while the view exists: stop the gizmo's streaming (and
  // wait for it), and switch the gizmo between "translate" and "rotate".
  std::function<QCoro::Task<void>()> stopGizmoMotion;
  std::function<void(const QString& mode)> switchViewMode;
  // Shows a command error (its Chinese text) in the notice family "motion.command-notice"; the
  // page sets it. `stillTrue` says, when the notice's turn comes after others, whether it still
  // holds (commandNoticeStillTrue).
  std::function<void(const QString& message, std::function<bool()> stillTrue)> onCommandNotice;

  // ---- Derived values (worked out when read) -------------------------------------------------

  // A binding that is current.
  bool canControl() const;
  // The arm-enabled flag of the active arm's manual-control state, or any bound joint enabled.
  bool armEnabled() const;
  // Can control and the bound arm reports exactly six joints.
  bool jointsComplete() const;
  // The arm-enabled flag of the active arm's manual-control state alone: a 使能 on this page holds
  // the arm (joints enabled elsewhere do not set it).
  bool heldByPage() const;
  // Can control, this page's enable flag is set (joint flags alone do not count), not busy and
  // not returning: the gizmo may drive the arm.
  bool motionAllowed() const;
  // The active arm advertised its initial joint positions.
  bool initialPoseAvailable() const;
  // The bound arm's end-effector pose, or none.
  std::optional<Pose> pose() const;
  // Whether the notice of `error` still holds, asked when it is about to be shown: one that says
  // the arm may still be moving because its state frames stopped or its link failed
  // ("motion_state_unconfirmed", "motion_completion_unconfirmed") no longer does once fresh state
  // of the arm it was about, on a live link, shows that arm stopped. Every other notice holds.
  std::function<bool()> commandNoticeStillTrue(const ArmCommandException& error) const;

  // ---- Operations ----------------------------------------------------------------------------

  void _syncActiveBinding();
  // The binding while the page is active and the binding current.
  std::optional<ActiveControlSession> _currentBinding() const;
  // The page is active, `tag` is still the page's owner and `binding` is current.
  bool _ownsAction(const ActiveControlSession& binding, const QString& tag) const;
  QCoro::Task<void> _enableArmHoldCurrent();
  QCoro::Task<void> _releaseArmControl();
  QCoro::Task<void> _returnToInitial();
  void _updateManualControlStateForKey(const QString& resourceKey, bool armEnabled);
  // A mode button: "translate" or "rotate"; passed on to the view.
  void _selectGizmoMode(const QString& mode);
  // The view's gizmo had a target refused and put its cube back on the live pose: the reason is
  // shown as a command notice, unless the coordinator reported it already (the command-error
  // listener shows those).
  void _onGizmoTargetRefused(const ArmCommandException& error);

  // ---- Fields (read-only for the widgets and tests) ------------------------------------------

  const QString& gizmoMode() const { return gizmoMode_; }
  bool busy() const { return busy_; }
  bool returningToInitial() const { return returningToInitial_; }
  const std::optional<ActiveControlSession>& binding() const { return binding_; }
  const QString& owner() const { return owner_; }
  bool disposed() const { return disposed_; }

 signals:
  // The state or what it shows changed: the page redraws.
  void changed();

 private:
  platform::ProviderReader reader() const;
  bool _isActive() const { return attached_ && !disposed_; }
  void _rebuild();
  void _onLinkLost();
  void _onCommandError(const std::optional<ArmCommandException>& previous,
                       const std::optional<ArmCommandException>& next);
  // Runs one of the page's commands with `flag` (busy_ or returningToInitial_) raised. The flag is
  // lowered afterwards while the page exists, when an error other than the arm's refusal ended
  // the step, or when the page is still active under the owner tag it started with.
  QCoro::Task<void> _whileRaised(bool InteractiveControlScreenState::*flag, std::function<QCoro::Task<void>()> step);

  platform::ProviderContainer& container_;
  std::vector<platform::Subscription> subscriptions_;
  bool attached_ = false;
  bool started_ = false;
  bool disposed_ = false;

  QString gizmoMode_ = QString::fromLatin1(kGizmoModeTranslate);
  bool busy_ = false;
  bool returningToInitial_ = false;
  std::optional<ActiveControlSession> binding_;
  QString owner_;
  // The last resource key the active arm had (kept while no arm is active).
  std::optional<QString> lastActiveResourceKey_;
  // The resource key of the bound arm, read when it was bound.
  std::optional<QString> boundResourceKey_;
};

}  // namespace core
