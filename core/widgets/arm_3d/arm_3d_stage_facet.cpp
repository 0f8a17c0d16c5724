// The stage composition of the 3D arm view: the arm's meshes projected every frame with a redraw
// pending, fitted into the stage beside the page's panels, and their rectangles published.

#include "core/providers/arm_state_providers.h"
#include "core/scene/arm_stage_composition.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/providers/providers.h"
#include "platform/scene/scene_viewer.h"

namespace core {
namespace {

class StageFacet : public Arm3DViewFacet {
 public:
  ArmStageComposer composer;

  QCoro::Task<void> afterModelLoaded(Arm3DViewState& state, std::shared_ptr<platform::scene::SceneViewer>) override {
    // The hulls are computed on a worker; the composer drops them when the model was reset meanwhile.
    co_await composer.physicalProjection().prepare(state._modelRoot);
  }

  bool frameSettle(Arm3DViewState& state, double delta) override {
    platform::scene::PerspectiveCamera* camera = state.camera();
    if (camera == nullptr || state.disposed()) return false;
    const Arm3DViewParams& p = state.params();
    ArmStageInputs inputs;
    inputs.composeStage = p.composeStage;
    inputs.publishes = bool(p.onSceneProjectionChanged);
    inputs.overlayInsets = p.overlayInsets;
    inputs.obstacles = state._sceneObstacles;
    inputs.excluded = [&state](const platform::scene::SceneNode& node) { return state._isFramingExcluded(node); };
    if (state._highlightedJoint) inputs.highlightedJointNode = armJointNode(state._jointNodes, *state._highlightedJoint);
    inputs.orbitInteracting = state._orbitInteracting;
    const JointStates joints = state.container().read(activeJointStatesProvider);
    return composer.update(*camera, state._modelRoot.get(), joints, delta, state._viewportSize, inputs, state._userFramed,
                           [&p](const ArmSceneProjection& projection) {
                             if (p.onSceneProjectionChanged) p.onSceneProjectionChanged(&projection);
                           });
  }

  void resetBindings(Arm3DViewState&) override { composer.reset(); }
};

}  // namespace

std::unique_ptr<Arm3DViewFacet> makeArm3DStageFacet() { return std::make_unique<StageFacet>(); }

ArmStageComposer* arm3DViewStageComposer(Arm3DViewState& state) {
  for (const auto& facet : state.facets) {
    if (auto* stage = dynamic_cast<StageFacet*>(facet.get())) return &stage->composer;
  }
  return nullptr;
}

}  // namespace core
