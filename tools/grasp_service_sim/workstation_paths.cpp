// The path families that make up the workstation service.

#include "tools/grasp_service_sim/assembly_paths.h"
#include "tools/grasp_service_sim/grasp_paths.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"
#include "tools/grasp_service_sim/pickup_paths.h"

namespace grasp_service_sim {

void installWorkstationPaths(GraspServiceSim& sim) {
  addGraspPaths(sim);
  sim.keep(std::make_shared<AssemblyPaths>(sim));
  sim.keep(std::make_shared<PickupPaths>(sim));
}

}  // namespace grasp_service_sim
