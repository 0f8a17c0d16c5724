/*
 * Turns drags of a cube in the scene into Cartesian targets for the arm. The start of a drag
 * captures the control session in force; each change of the cube is then checked against it,
 * converted to the base frame and passed to a target session that outlives the drag. Stops go
 * through one shared attempt, which cancels that session, releases the owner and only then lets
 * the cube return to the live pose. An empty `dragSession_` is what keeps a drag from sending, and
 * a set `targetSession_` is what keeps the cube from being moved back.
 */
#include "core/scene/arm_gizmo.h"

#include "core/providers/arm_state_providers.h"
#include "core/scene/arm_scene_frames.h"
#include "core/scene/arm_transform_controls.h"
#include "core/scene/gizmo_diagnostics.h"
#include "core/services/arm_command/manual_gizmo_owner.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"

#include <numbers>

namespace core {

using platform::ordered_json;
using platform::scene::Color;
using platform::scene::Mesh;
using platform::scene::MeshGeometry;
using platform::scene::PbrMaterial;
using platform::scene::Quaternion;
using platform::scene::TransformControlsEvent;
using platform::scene::TransformMode;
using platform::scene::TransformSpace;
using platform::scene::Vector3;

namespace {

constexpr float kRotationSnap = float(std::numbers::pi / 18);

ArmGizmoSceneInput sceneInputOf(const Mesh& target, bool gizmoVisible) {
  const Quaternion& q = target.quaternion();
  return ArmGizmoSceneInput{target.visible,
                            gizmoVisible,
                            {target.position.x, target.position.y, target.position.z, q.x, q.y, q.z, q.w,
                             target.scale.x, target.scale.y, target.scale.z}};
}

}  // namespace

std::shared_ptr<ArmGizmo> ArmGizmo::create(Host host) { return std::shared_ptr<ArmGizmo>(new ArmGizmo(std::move(host))); }

// `container`, `gizmoEnabled` and `alive` are used without a null check, so the host must set
// them; the other callbacks may be empty.
ArmGizmo::ArmGizmo(Host host) : host_(std::move(host)) {}

ArmGizmo::~ArmGizmo() = default;

const QString& ArmGizmo::owner() {
  if (!owner_) owner_ = takeManualGizmoOwnerTag();
  return *owner_;
}

void ArmGizmo::install(platform::scene::Scene& scene, std::shared_ptr<platform::scene::PerspectiveCamera> camera,
                       QWidget* inputArea) {
  auto material = std::make_shared<PbrMaterial>();
  material->color = Color::fromHex(0x22C55E);
  material->emissive = Color::fromHex(0x16A34A);
  material->emissiveIntensity = 0.2f;
  target_ = std::make_shared<Mesh>(MeshGeometry::box(0.02f, 0.02f, 0.02f), material);
  target_->name = QStringLiteral("gizmo_target");
  // Hidden also means "not placed yet": syncEnabled() places a hidden cube whatever else is going
  // on.
  target_->visible = false;
  scene.add(target_);

  controls_ = std::make_shared<ArmTransformControls>(std::move(camera), inputArea);
  controls_->attach(target_);
  controls_->setMode(mode_);
  controls_->rotationSnap = kRotationSnap;
  controls_->size = 1;
  const bool enabled = host_.gizmoEnabled();
  controls_->setEnabled(enabled);
  controls_->visible = enabled;
  scene.add(controls_);
  // Comes last because syncEnabled() returns at once unless both the cube and the controls exist.
  syncEnabled();
}

void ArmGizmo::wireEvents() {
  if (!controls_) return;
  // The gizmo owns the controls and the subscriptions, so a strong pointer in these callbacks
  // could keep it alive through its own members.
  const std::weak_ptr<ArmGizmo> weak = weak_from_this();
  subscriptions_.push_back(controls_->events().listen([weak](const TransformControlsEvent& event) {
    const auto self = weak.lock();
    if (!self) return;
    if (event.type == QStringLiteral("change")) {
      if (self->host_.invalidate) self->host_.invalidate();
    } else if (event.type == QStringLiteral("dragging-changed")) {
      self->onDraggingChanged(event.value.toBool());
    }
  }));
  subscriptions_.push_back(listenForGizmoTargetChanges(*controls_, [weak](const TransformControlsEvent&) {
    if (const auto self = weak.lock()) self->onTargetChanged();
  }));
  // Decided once, at wiring: with no recorder at that moment, no recording listener is added.
  if (GuiDiagnostics::current()) {
    subscriptions_.push_back(controls_->events().listen([weak](const TransformControlsEvent& event) {
      if (const auto self = weak.lock()) self->recordEvent(event);
    }));
  }
}

void ArmGizmo::recordEvent(const TransformControlsEvent& event) {
  static const QStringList kRecorded{QStringLiteral("axis-changed"), QStringLiteral("mouseDown"),
                                     QStringLiteral("mouseUp"), QStringLiteral("dragging-changed"),
                                     QStringLiteral("objectChange"), QStringLiteral("mode-changed")};
  if (!kRecorded.contains(event.type) || !controls_) return;
  GuiDiagnostics::recordCurrent(QStringLiteral("gizmo_event"), [&] {
    ordered_json data{{"event", event.type.toStdString()},
                      {"axis", controls_->axis() ? ordered_json(controls_->axis()->toStdString()) : ordered_json(nullptr)},
                      {"mode", platform::scene::transformModeName(controls_->mode()).toStdString()},
                      {"dragging", controls_->dragging()},
                      {"enabled", controls_->enabled()},
                      {"space", platform::scene::transformSpaceName(controls_->space()).toStdString()}};
    if (target_) data.update(describeGizmoTarget(*target_));
    return data;
  });
}

void ArmGizmo::syncEnabled() {
  if (disposed_ || !host_.alive() || !controls_ || !target_) return;
  // Marks the moves below as the gizmo's own, so that onTargetChanged() does not send the live
  // pose back to the arm as a target. `Reset` clears the mark on every way out, exceptions
  // included.
  syncing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{syncing_};
  // A visible cube is left alone while a target session exists, even after the pointer is
  // released, and during a drag. With neither, it follows the pose, and a missing pose hides it.
  if (!target_->visible || (!targetSession_ && !controls_->dragging())) {
    const std::optional<Pose> pose = host_.container->read(activeEndEffectorPoseProvider);
    target_->visible = pose.has_value();
    if (pose) {
      const Vec3d p = baseToScenePosition({pose->x, pose->y, pose->z});
      const QuatXyzw q = baseToSceneOrientation({pose->qx, pose->qy, pose->qz, pose->qw});
      target_->position = Vector3(float(p[0]), float(p[1]), float(p[2]));
      target_->setQuaternion(Quaternion(float(q[0]), float(q[1]), float(q[2]), float(q[3])));
    }
  }
  // Evaluated after the placement above, since that may just have shown or hidden the cube.
  const bool enabled = host_.gizmoEnabled() && target_->visible;
  controls_->setEnabled(enabled);
  controls_->visible = enabled;
  if (host_.submitInput) host_.submitInput(sceneInputOf(*target_, controls_->visible));
  // The cube goes before the controls, which are attached to it.
  target_->updateMatrixWorld(true);
  controls_->updateMatrixWorld(true);
}

// Opens or closes the gate for sending. A release clears only `dragSession_`; `targetSession_` and
// `session_` stay, so the next drag can go on with the same target session.
void ArmGizmo::onDraggingChanged(bool dragging) {
  // Done before any early return, so a release gives orbiting back whatever became of the drag.
  if (host_.setOrbitEnabled) host_.setOrbitEnabled(!dragging);
  dragSession_.reset();
  if (!dragging) {
    if (!targetSession_) syncEnabled();  // released before anything was sent: back on the live pose
    return;
  }
  // A drag begun while a stop runs sends nothing to its end, even if the stop finishes meanwhile,
  // because the capture happens only at the start of a drag.
  if (!host_.gizmoEnabled() || stopping_.isRunning()) return;
  std::optional<ActiveControlSession> capture =
      ActiveControlSession::capture(platform::ProviderReader::reading(*host_.container));
  // The kept target session belongs to another control session, so it is stopped first. This drag
  // sends nothing; a later one can begin afresh.
  if (session_ && !session_->sameSession(capture)) {
    platform::detach(stopTargets(), QStringLiteral("gizmo stop"));
    return;
  }
  dragSession_ = std::move(capture);
}

void ArmGizmo::onTargetChanged() {
  if (disposed_ || !host_.gizmoEnabled() || syncing_) return;
  if (!dragSession_ || !host_.alive() || !target_) return;
  // Checked at each change, because the connection or coordinator can change in the middle of a
  // drag.
  if (!dragSession_->isCurrent(platform::ProviderReader::reading(*host_.container))) {
    platform::detach(stopTargets(), QStringLiteral("gizmo stop"));
    return;
  }
  // The way back from the conversion in syncEnabled(): the cube lives in scene coordinates, the
  // arm expects its base frame.
  const Vec3d position = sceneToBasePosition({target_->position.x, target_->position.y, target_->position.z});
  const Quaternion& sq = target_->quaternion();
  const QuatXyzw orientation = sceneToBaseOrientation({sq.x, sq.y, sq.z, sq.w});

  const std::shared_ptr<ArmCommandCoordinator> coordinator = dragSession_->coordinator();
  const QString toolId = dragSession_->connection().eefName;
  // Refused before a target session is made, hence the null session. On a first drag
  // `targetSession_` is empty too, so refuseTarget() calls syncEnabled(), which leaves the cube
  // under the pointer; the release then puts it back.
  if (toolId.isEmpty()) {
    refuseTarget(nullptr, ArmCommandException(QStringLiteral("cartesian_tool_id_unadvertised")));
    return;
  }
  const ordered_json target{{"type", "POSE"},
                            {"frame", "base"},
                            {"tool_id", toolId.toStdString()},
                            {"position_m", {position[0], position[1], position[2]}},
                            {"orientation_xyzw", {orientation[0], orientation[1], orientation[2], orientation[3]}}};
  // Remembers which control session the targets belong to. Once the drag is over, revalidate() and
  // the next drag compare against this copy.
  session_ = dragSession_;
  if (!targetSession_) {
    targetSession_ = ArmTargetSession::create(coordinator, owner(), ordered_json{{"path", "CARTESIAN"}, {"speed_scale", 1.0}});
  }
  // The coroutine holds its own pointer to the session, because a stop may clear `targetSession_`
  // during the wait. The gizmo is held weakly and locked only if there is a refusal to handle.
  platform::detach(
      [weak = weak_from_this(), session = targetSession_, target]() -> QCoro::Task<void> {
        try {
          co_await session->update(target);
        } catch (const ArmCommandException& error) {
          if (error.preservesControl()) {
            // The earlier target stays in force and the drag goes on.
            session->coordinator()->reportInputRejection(error);
          } else if (const std::shared_ptr<ArmGizmo> self = weak.lock(); self && !session->closed()) {
            // (A closed session was stopped on purpose: what it refuses after that is no news.)
            self->refuseTarget(session, error);
          }
        }
      },
      QStringLiteral("gizmo target"));
}

void ArmGizmo::refuseTarget(const std::shared_ptr<ArmTargetSession>& session, const ArmCommandException& error) {
  if (disposed_) return;
  lastRejection_ = error.reason();
  // The cube must not stay where the arm is not going: the rest of this drag sends nothing, and
  // the session is let go, so that the cube goes back on the live pose once the pointer lets go
  // (at once when it already has).
  dragSession_.reset();
  // The session is compared because a refusal can arrive late: it stops the streaming only if it
  // comes from the target session still in use.
  if (session && session == targetSession_) {
    platform::detach(stopTargets(), QStringLiteral("gizmo stop"));
  } else if (!targetSession_) {
    syncEnabled();
  }
  if (host_.onTargetRefused) host_.onTargetRefused(error);
}

// Clearing `dragSession_` comes first, before any wait, so that further moves of the cube send
// nothing while the stop runs. Callers that arrive during a stop join it instead of cancelling a
// second time.
QCoro::Task<void> ArmGizmo::stopMotion() {
  dragSession_.reset();
  if (stopping_.isRunning()) return stopping_.join();
  if (!targetSession_) return []() -> QCoro::Task<void> { co_return; }();
  return stopping_.run([self = shared_from_this(), session = targetSession_, owner = owner()] {
    return self->runStop(session, owner);
  });
}

// Takes the session and owner by value and a weak pointer before the first wait; after that,
// members are reached only through `self`, as the gizmo may be gone.
QCoro::Task<void> ArmGizmo::runStop(std::shared_ptr<ArmTargetSession> session, QString owner) {
  const std::weak_ptr<ArmGizmo> weak = weak_from_this();
  const std::shared_ptr<ArmCommandCoordinator> coordinator = session->coordinator();
  try {
    co_await session->cancel();
  } catch (const ArmCommandException& error) {
    const bool tolerated = error.reason() == QStringLiteral("runtime_restarted") || coordinator->disposed() ||
                           coordinator->transportLost();
    // Leaves before the owner is released and with `targetSession_` still set, so a later
    // stopMotion() tries the whole sequence again. A tolerated failure goes on to the release.
    if (!tolerated) throw;
  }
  co_await coordinator->releaseOwner(owner);
  const std::shared_ptr<ArmGizmo> self = weak.lock();
  if (!self) co_return;
  // Must precede syncEnabled(), which would not move a visible cube while `targetSession_` is set.
  if (self->targetSession_ == session) {
    self->targetSession_.reset();
    self->session_.reset();
  }
  if (self->host_.alive()) self->syncEnabled();
}

// Meant for detached calls. Only ArmCommandException is swallowed; other exceptions pass through.
// No member is touched after the wait.
QCoro::Task<void> ArmGizmo::stopTargets() {
  QCoro::Task<void> stop = stopMotion();
  try {
    co_await std::move(stop);
  } catch (const ArmCommandException&) {
    // The view's own stops swallow command failures; the session stays for a later stop.
  }
}

void ArmGizmo::revalidate() {
  // The running drag's session counts first; between drags it is the one behind the kept targets.
  // With neither there is nothing to stop.
  const std::optional<ActiveControlSession>& session = dragSession_ ? dragSession_ : session_;
  if (session && !session->isCurrent(platform::ProviderReader::reading(*host_.container))) {
    platform::detach(stopTargets(), QStringLiteral("gizmo stop"));
  }
}

void ArmGizmo::switchMode(const QString& mode) {
  // Before install() the call has no effect: `mode_` is not remembered either.
  if (!controls_) return;
  mode_ = mode == QStringLiteral("translate") ? TransformMode::translate
          : mode == QStringLiteral("rotate")  ? TransformMode::rotate
                                              : TransformMode::scale;
  controls_->setMode(mode_);
  if (mode_ == TransformMode::rotate) {
    controls_->setSpace(TransformSpace::local);
    controls_->rotationSnap = kRotationSnap;
  } else {
    controls_->setSpace(TransformSpace::world);
    controls_->rotationSnap.reset();
  }
  if (host_.invalidate) host_.invalidate();
}

void ArmGizmo::dispose() {
  // Set first, so that syncEnabled(), onTargetChanged() and refuseTarget() do nothing from here
  // on, including when the detached stop below finishes later.
  disposed_ = true;
  // Ended before the controls are detached, so no event from that step reaches the gizmo.
  subscriptions_.clear();
  if (targetSession_) platform::detach(stopTargets(), QStringLiteral("gizmo stop"));
  if (controls_) {
    controls_->detach();
    controls_->removeFromParent();
  }
  if (target_) target_->removeFromParent();
}

}  // namespace core
