#pragma once

// The live arm view's target gizmo: a small green cube that sits on the arm's end-effector pose,
// with translate/rotate controls attached. Dragging it streams every real pose change to the arm
// as a base-frame Cartesian POSE target through one ArmTargetSession under the gizmo's own owner
// tag ("tessel_gui:manual_3d_gizmo:" + a process-wide number, taken on first use):
//
//   auto gizmo = ArmGizmo::create(host);
//   gizmo->install(scene, camera, inputArea);     // cube and controls, placed on the live pose
//   gizmo->wireEvents();                          // after the orbit controls exist
//   ...
//   co_await gizmo->stopMotion();                 // single-flight; ends by releasing the owner
//   gizmo->dispose();                             // the viewer goes: stop, leave the scene
//
// The view calls syncEnabled() when the end-effector pose or `gizmoEnabled` changes and
// revalidate() when the active connection or coordinator changes. Everything runs on the UI
// loop; coroutines hold the gizmo weakly and re-check it after every wait.

#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/subscription.h"
#include "platform/scene/transform_controls.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
}
namespace platform::scene {
class Mesh;
class PerspectiveCamera;
class Scene;
}  // namespace platform::scene

namespace core {

class ArmTargetSession;
class ArmTransformControls;

// What the gizmo contributes to the view's scene inputs: a change requests a redraw.
struct ArmGizmoSceneInput {
  bool targetVisible = false;
  bool gizmoVisible = false;
  std::array<float, 10> targetTransform{};  // position, quaternion (x, y, z, w), scale
  bool operator==(const ArmGizmoSceneInput&) const = default;
};

class ArmGizmo : public std::enable_shared_from_this<ArmGizmo> {
 public:
  struct Host {
    platform::ProviderContainer* container = nullptr;
    // The view's `gizmoEnabled` parameter as it stands now.
    std::function<bool()> gizmoEnabled;
    // The view is neither disposed nor unmounted.
    std::function<bool()> alive;
    // A gizmo change: request a redraw.
    std::function<void()> invalidate;
    // Orbiting is off while the gizmo is dragged.
    std::function<void(bool)> setOrbitEnabled;
    std::function<void(const ArmGizmoSceneInput&)> submitInput;
    // A target refused so that the arm does not follow the cube (anything but a candidate the
    // controller dropped while the earlier target stays in force): the rest of the drag sends
    // nothing and the released cube goes back to the live pose. Null: nobody is told.
    std::function<void(const ArmCommandException&)> onTargetRefused;
  };

  static std::shared_ptr<ArmGizmo> create(Host host);
  ~ArmGizmo();
  ArmGizmo(const ArmGizmo&) = delete;
  ArmGizmo& operator=(const ArmGizmo&) = delete;

  // The 0.02 m cube (hidden until a pose is known) and the controls (rotation snap 10°, in the
  // current mode), both added to `scene`; then syncEnabled().
  void install(platform::scene::Scene& scene, std::shared_ptr<platform::scene::PerspectiveCamera> camera,
               QWidget* inputArea);
  // Redraws on gizmo changes, drag handling, target streaming, and (while a diagnostics recorder
  // runs) a "gizmo_event" record per gizmo event.
  void wireEvents();

  // Puts the cube on the live end-effector pose (unless a drag or a target session holds it) and
  // enables the controls exactly when `gizmoEnabled` and the cube is shown.
  void syncEnabled();
  // Stops the streaming: the running stop when there is one, done at once without a session.
  // Tolerates "runtime_restarted" and a disposed or disconnected coordinator; any other failure
  // reaches the caller and keeps the session for a later stop.
  QCoro::Task<void> stopMotion();
  // stopMotion() with arm command failures swallowed.
  QCoro::Task<void> stopTargets();
  // Stops when the arm session behind the gizmo is no longer current.
  void revalidate();
  // "translate" (world space, no snap), "rotate" (local space, 10° snap), anything else scale
  // (world space, no snap).
  void switchMode(const QString& mode);
  // The viewer goes: stop the targets (detached), leave the scene, end every subscription.
  void dispose();

  platform::scene::TransformMode mode() const { return mode_; }
  // Made on first use, then kept.
  const QString& owner();
  const std::shared_ptr<platform::scene::Mesh>& target() const { return target_; }
  ArmTransformControls* controls() const { return controls_.get(); }
  std::shared_ptr<ArmTransformControls> sharedControls() const { return controls_; }
  const std::shared_ptr<ArmTargetSession>& targetSession() const { return targetSession_; }
  const std::optional<ActiveControlSession>& dragSession() const { return dragSession_; }
  bool stopping() const { return stopping_.isRunning(); }
  // The last input refused before sending (e.g. "cartesian_tool_id_unadvertised"), for
  // diagnostics and tests.
  const std::optional<QString>& lastRejection() const { return lastRejection_; }

 private:
  explicit ArmGizmo(Host host);

  void onDraggingChanged(bool dragging);
  void onTargetChanged();
  void recordEvent(const platform::scene::TransformControlsEvent& event);
  QCoro::Task<void> runStop(std::shared_ptr<ArmTargetSession> session, QString owner);
  // Ends the streaming of the drag whose target was refused, stops the session it used and tells
  // the host.
  void refuseTarget(const std::shared_ptr<ArmTargetSession>& session, const ArmCommandException& error);

  Host host_;
  std::shared_ptr<platform::scene::Mesh> target_;
  std::shared_ptr<ArmTransformControls> controls_;
  platform::scene::TransformMode mode_ = platform::scene::TransformMode::translate;
  std::optional<ActiveControlSession> dragSession_;
  std::optional<ActiveControlSession> session_;
  std::shared_ptr<ArmTargetSession> targetSession_;
  bool syncing_ = false;
  bool disposed_ = false;
  platform::SharedAttempt<void> stopping_{platform::SharedAttempt<void>::Keep::UntilDone};
  std::optional<QString> owner_;
  std::optional<QString> lastRejection_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace core
