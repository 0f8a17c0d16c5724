// The facets the 3D arm view is built with. Each facet lives in its own source beside the view
// and is added here, switched on by the page's parameters.

#include "core/widgets/arm_3d_view.h"
#include "core/widgets/arm_3d_view_facet.h"

namespace core {

std::vector<std::unique_ptr<Arm3DViewFacet>> makeArm3DViewFacets(const Arm3DViewParams&) {
  std::vector<std::unique_ptr<Arm3DViewFacet>> facets;
  return facets;
}

}  // namespace core
