// The facets the 3D arm view is built with. Each facet lives in its own source beside the view
// and is added here, switched on by the page's parameters.

#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"

namespace core {

std::vector<std::unique_ptr<Arm3DViewFacet>> makeArm3DViewFacets(const Arm3DViewParams& params) {
  std::vector<std::unique_ptr<Arm3DViewFacet>> facets;
  // The stage first: the joint projection of the overlays is taken with the fitted camera.
  if (params.composeStage || params.onSceneProjectionChanged) facets.push_back(makeArm3DStageFacet());
  if (params.showGizmo) facets.push_back(makeArm3DGizmoFacet());
  facets.push_back(makeArm3DOverlaysFacet());
  facets.push_back(makeArm3DTrajectoryFacet());
  facets.push_back(makeArm3DDiagnosticsFacet());
  return facets;
}

}  // namespace core
