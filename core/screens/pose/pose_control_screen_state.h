#pragma once

// What the pose control page knows and does, without its widgets: the binding to the active arm,
// the six Cartesian target sliders (X, Y, Z in metres, RX, RY, RZ in radians), the absolute or
// relative mode, the joint or Cartesian planning, the streaming of POSE targets, and the runs of
// generated trajectories through an AdaptiveTrajectoryExecutor.
//
//   PoseControlScreenState state(container);
//   state.setAttached(true);            // the page is in the window
//   state.start();                      // listens to the arm; binds after the first frame
//   state._onSliderDragStart(kPoseX);   // a slider drag
//   state._onSliderChanged(kPoseX, 0.31);
//   state._onSliderDragEnd();
//   state.dispose();                    // the page is left
//
// The page never writes to a link. Manual targets stream through one ArmTargetSession of the
// bound arm's coordinator (the newest target wins) under an owner "tessel_gui:manual_pose:<n>";
// trajectory runs use "tessel_gui:trajectory_pose:<n>"; both take n from one counter of the page
// class. A late result that belongs to another binding is dropped.
//
// In relative mode a slider's value is an offset from a reference pose: the pose latched when
// its drag started (every change of that drag sends reference + the slider's value, and the
// sliders spring back to 0 when the drag ends); a change outside a drag (a key step) sends the
// current pose + the offset once and springs back at once.
//
// In absolute mode the sliders are the target of the next change, and one change sends all six:
// while the page does not steer the arm (no drag, no target of its own on the way, its last
// target no longer the arm's motion target, or the arm not held), they follow the arm's pose, so
// that a change moves an arm that went elsewhere (a trajectory run, another program, a stop) on
// from where it stands instead of back to where the sliders were. Everything runs on the UI
// event loop.

#include "core/providers/pose.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "core/trajectory/cartesian_trajectory.h"
#include "platform/async/subscription.h"
#include "platform/text/json.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
class ProviderReader;
}  // namespace platform

namespace core {

class AdaptiveTrajectoryExecutor;
class ArmTargetSession;

inline constexpr const char* kManualPoseOwnerPrefix = "tessel_gui:manual_pose:";
inline constexpr const char* kTrajectoryPoseOwnerPrefix = "tessel_gui:trajectory_pose:";

// The sliders, in order.
enum PoseAxis { kPoseX = 0, kPoseY, kPoseZ, kPoseRx, kPoseRy, kPoseRz };

// "absolute" / "relative", "joint" / "cartesian".
inline constexpr const char* kPoseModeAbsolute = "absolute";
inline constexpr const char* kPoseModeRelative = "relative";
inline constexpr const char* kPlanningJoint = "joint";
inline constexpr const char* kPlanningCartesian = "cartesian";

class PoseControlScreenState : public QObject {
  Q_OBJECT

 public:
  using Targets = std::array<double, 6>;
  // The sliders before any pose is known: 0.25 m, 0.15 m, 0.3 m, 0, π/4, 0.
  static const Targets kInitialTargets;

  // A notice the page shows: a danger toast of its own (empty family) or a diagnostic notice of
  // the family.
  struct Notice {
    QString family;
    QString message;
    LumaverilTone tone = LumaverilTone::danger;
    // Asked when the notice's turn comes after others: false drops it unseen (none: it holds).
    std::function<bool()> stillTrue;
  };

  explicit PoseControlScreenState(platform::ProviderContainer& container, QObject* parent = nullptr);
  ~PoseControlScreenState() override;

  // Listens to the active arm, its pose and its command errors; binds after the first frame.
  void start();
  void setAttached(bool attached);
  bool attached() const { return attached_; }
  // The page is left: the executor is disposed, the manual targets are released (in the
  // background). Idempotent.
  void dispose();

  // Shows a notice; the page sets it.
  std::function<void(const Notice&)> onNotice;

  // ---- Derived values ------------------------------------------------------------------------

  // The binding's pose, or the active arm's pose while the page has no binding.
  std::optional<Pose> shownPose() const;
  // The binding's current pose (none without a binding).
  std::optional<Pose> boundPose() const;
  bool bindingCurrent() const;
  // The six sliders take input: bound, a pose known, loaded, the binding current.
  bool slidersEnabled() const;
  // The page steers the arm now: a slider drag runs, a target of its own is on the way to the
  // coordinator, or its last accepted target is the arm's current motion target while every
  // joint reports enabled (the arm goes there or holds it).
  bool steersArm() const;
  // The playback bar is shown: an executor exists and either the trajectory mode is on or the
  // executor is running or paused (it is then the only stop of a moving arm).
  bool trajectoryControlsShown() const;
  // The bar's play may start a run: no start in progress and a last trajectory exists.
  bool canReplay() const { return !trajectoryStarting_ && lastTrajectory_.has_value(); }

  // ---- Operations ----------------------------------------------------------------------------

  void _syncActiveBinding();
  void _initializePoseSlidersFromCurrentPose();
  void _setAbsoluteSlidersFromCurrentPose(const Pose& pose);
  void _setRelativeSlidersToZero();
  // In absolute mode, with the sliders loaded and the binding current, while the page does not
  // steer the arm (`steersArm()`): the sliders take the binding's current pose.
  void _followCurrentPose();
  void _handlePoseModeChanged(const QString& mode);
  void _setPlanningMode(const QString& mode);
  // "同步到目标".
  void _syncSlidersToPose();
  void _setTrajectoryModeEnabled(bool enabled);
  bool _acceptPoseInput(const std::optional<ActiveControlSession>& binding) const;
  void _sendPoseCommand(const ActiveControlSession& binding);
  static QuaternionWXYZ _eulerRadiansToQuaternion(double rx, double ry, double rz);
  // Cancels the session, then releases its owner; a refusal of the arm in either is ignored.
  static QCoro::Task<void> _releaseManualTargets(std::shared_ptr<ArmTargetSession> session);
  QCoro::Task<void> _onTrajectoryGenerated(Trajectory trajectory);
  void _onTrajectoryPreview(const Trajectory& trajectory);

  // ---- What the sliders call -----------------------------------------------------------------

  void _onSliderDragStart(int axis);
  void _onSliderChanged(int axis, double value);
  QCoro::Task<void> _onSliderDragEnd();

  // ---- Fields (read-only for the widgets and tests) ------------------------------------------

  const Targets& targets() const { return targets_; }
  const QString& poseMode() const { return poseMode_; }
  const QString& planningMode() const { return planningMode_; }
  bool slidersInitialized() const { return slidersInitialized_; }
  bool trajectoryModeEnabled() const { return trajectoryModeEnabled_; }
  AdaptiveTrajectoryExecutor* trajectoryExecutor() const;
  const std::optional<ActiveControlSession>& executorBinding() const { return executorBinding_; }
  const std::optional<Trajectory>& lastTrajectory() const { return lastTrajectory_; }
  bool trajectoryStarting() const { return trajectoryStarting_; }
  const std::optional<ActiveControlSession>& binding() const { return binding_; }
  const std::shared_ptr<ArmTargetSession>& targetSession() const { return targetSession_; }
  const std::optional<ActiveControlSession>& dragBinding() const { return dragBinding_; }
  // The reference pose of the relative drag under way.
  const std::optional<Pose>& dragReference() const { return dragReference_; }
  // The next number of the page class's owner counter.
  static std::int64_t ownerSequence() { return ownerSequence_; }

 signals:
  // The state changed: the page redraws.
  void changed();
  // The executor was replaced, created or dropped: the page rebuilds its playback bar.
  void executorChanged();

 private:
  platform::ProviderReader reader() const;
  bool _isActive() const { return attached_ && !disposed_; }
  static QString _takeOwnerTag(const char* prefix);
  void _rebuild();
  void _notice(const QString& family, const QString& message, LumaverilTone tone, std::function<bool()> stillTrue = {});
  void _onCommandError(const std::optional<ArmCommandException>& previous,
                       const std::optional<ArmCommandException>& next);
  // A refusal that the coordinator does not report itself is said once by the page.
  void _reportRefusal(const ArmCommandException& error, const std::shared_ptr<ArmCommandCoordinator>& coordinator);
  QCoro::Task<void> _streamPoseTarget(ActiveControlSession binding, platform::ordered_json target,
                                      platform::ordered_json requirements, platform::ordered_json context);
  void _disposeExecutor();
  void _watchExecutor();

  platform::ProviderContainer& container_;
  std::vector<platform::Subscription> subscriptions_;
  bool attached_ = false;
  bool started_ = false;
  bool disposed_ = false;

  Targets targets_ = kInitialTargets;
  QString poseMode_ = QString::fromLatin1(kPoseModeAbsolute);
  QString planningMode_ = QString::fromLatin1(kPlanningJoint);
  bool slidersInitialized_ = false;
  bool trajectoryModeEnabled_ = false;
  QPointer<AdaptiveTrajectoryExecutor> executor_;
  std::optional<ActiveControlSession> executorBinding_;
  std::optional<Trajectory> lastTrajectory_;
  bool trajectoryStarting_ = false;
  std::optional<ActiveControlSession> binding_;
  std::shared_ptr<ArmTargetSession> targetSession_;
  std::optional<ActiveControlSession> dragBinding_;
  bool dragging_ = false;
  std::optional<Pose> dragReference_;
  int targetsInFlight_ = 0;  // manual targets handed to the session and not yet answered
  std::optional<QString> lastRefusal_;  // the reason last said for a refusal the coordinator does not report
  bool executorLive_ = false;           // the executor was running or paused at the last look

  static std::int64_t ownerSequence_;
};

}  // namespace core
