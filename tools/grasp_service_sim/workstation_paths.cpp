// The path families that make up the workstation service.

#include "tools/grasp_service_sim/grasp_service_sim.h"

namespace grasp_service_sim {

void installWorkstationPaths(GraspServiceSim& sim) {
  // Each family registers its paths, health members and console commands on `sim` here.
  (void)sim;
}

}  // namespace grasp_service_sim
