// The target gizmo of the 3D arm view (showGizmo): made with the model, wired after the orbit
// controls, following the live end-effector pose, stopped when a viewer goes, revalidated when
// the active arm's connection or command coordinator changes.

#include "core/providers/arm_state_providers.h"
#include "core/scene/arm_gizmo.h"
#include "core/scene/arm_transform_controls.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/scene_viewer.h"
#include "platform/scene/transform_controls.h"

#include <QPointer>

namespace core {
namespace {

class GizmoFacet : public Arm3DViewFacet {
 public:
  std::shared_ptr<ArmGizmo> gizmo;

  void attach(Arm3DViewState& state) override {
    QPointer<Arm3DViewState> view(&state);
    platform::ProviderContainer& container = state.container();
    // The cube follows the live pose.
    subscriptions_.push_back(container.listen(activeEndEffectorPoseProvider, [this, view](const std::optional<Pose>&) {
      if (view && gizmo) gizmo->syncEnabled();
    }));
    // A new connection or coordinator of the active arm: stop when the gizmo's session is gone.
    subscriptions_.push_back(
        container.listen(activeArmConnectionProvider, [this, view](const std::optional<ArmConnection>&) {
          if (view && !view->disposed() && gizmo) gizmo->revalidate();
        }));
    subscriptions_.push_back(
        container.listen(activeArmCommandCoordinatorProvider, [this, view](const ArmCommandCoordinatorPtr&) {
          if (view && !view->disposed() && gizmo) gizmo->revalidate();
        }));
  }

  void installMarkers(Arm3DViewState& state, platform::scene::SceneViewer& viewer) override {
    QPointer<Arm3DViewState> view(&state);
    gizmo = ArmGizmo::create(ArmGizmo::Host{
        .container = &state.container(),
        .gizmoEnabled = [view] { return view && view->params().gizmoEnabled; },
        .alive = [view] { return view && view->mounted(); },
        .invalidate = [view] { if (view) view->_invalidateScene(); },
        .setOrbitEnabled = [view](bool on) {
          if (view && view->_orbitControls) view->_orbitControls->enabled = on;
        },
        .submitInput = [view](const ArmGizmoSceneInput& input) {
          if (view && view->_sceneRender) view->updateInput(ArmSceneInput::gizmo, input);
        },
        .onTargetRefused = [view](const ArmCommandException& error) {
          if (view && view->params().onGizmoTargetRefused) view->params().onGizmoTargetRefused(error);
        },
    });
    gizmo->install(*viewer.scene(), viewer.camera(), viewer.display());
    // The mode belongs to the view: a new viewer's gizmo takes the one the page chose.
    if (mode_ != platform::scene::TransformMode::translate) {
      gizmo->switchMode(platform::scene::transformModeName(mode_));
    }
    state.gizmoTargetPresent = true;
  }

  void installControls(Arm3DViewState&, platform::scene::SceneViewer&) override {
    if (gizmo) gizmo->wireEvents();
  }

  void parametersChanged(Arm3DViewState& state, const Arm3DViewParams& old) override {
    if (!gizmo || old.gizmoEnabled == state.params().gizmoEnabled) return;
    if (!state.params().gizmoEnabled) platform::detach(gizmo->stopTargets(), QStringLiteral("gizmo stop"));
    gizmo->syncEnabled();
  }

  void stopTargets(Arm3DViewState&) override {
    if (gizmo && gizmo->targetSession()) platform::detach(gizmo->stopTargets(), QStringLiteral("gizmo stop"));
  }

  void teardown(Arm3DViewState& state, platform::scene::SceneViewer*) override {
    if (gizmo) mode_ = gizmo->mode();
    if (gizmo) gizmo->dispose();
    gizmo.reset();
    state.gizmoTargetPresent = false;
  }

  void dispose(Arm3DViewState& state) override {
    teardown(state, nullptr);
    subscriptions_.clear();
  }

 private:
  std::vector<platform::Subscription> subscriptions_;
  platform::scene::TransformMode mode_ = platform::scene::TransformMode::translate;
};

}  // namespace

std::unique_ptr<Arm3DViewFacet> makeArm3DGizmoFacet() { return std::make_unique<GizmoFacet>(); }

ArmGizmo* arm3DViewGizmo(Arm3DViewState& state) {
  for (const auto& facet : state.facets) {
    if (auto* gizmo = dynamic_cast<GizmoFacet*>(facet.get())) return gizmo->gizmo.get();
  }
  return nullptr;
}

void switchGizmoMode(Arm3DView& view, const QString& mode) {
  if (!view.params().showGizmo) return;
  if (ArmGizmo* gizmo = arm3DViewGizmo(view.state())) gizmo->switchMode(mode);
}

QCoro::Task<void> stopGizmoMotion(Arm3DView& view) {
  ArmGizmo* gizmo = arm3DViewGizmo(view.state());
  if (gizmo == nullptr) co_return;
  // The gizmo outlives this wait even when the view goes meanwhile.
  const std::shared_ptr<ArmGizmo> held = gizmo->shared_from_this();
  co_await held->stopMotion();
}

}  // namespace core
