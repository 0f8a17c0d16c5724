#pragma once

// The assembly paths of the workstation service peer ("/api/assembly/"): the parts catalog (the
// work table's objects, with their models written under the service's root), the processes
// (fixtures beside the table), a pose estimate that continues a segmented session and finds the
// part's cluster, and a plan whose key poses the simulated arm reaches (each checked with the
// arm's inverse kinematics). The health reply gains the assembly members.
//
// Console: "assembly planner on|off" (the planner's readiness in the health reply), "assembly
// unreachable on|off" (every candidate is rejected as out of reach), "assembly parts" (the ids).

#include "tools/grasp_service_sim/grasp_service_sim.h"

namespace grasp_service_sim {

class AssemblyPaths {
 public:
  // Registers the paths, the health members and the console command on `sim`.
  explicit AssemblyPaths(GraspServiceSim& sim);

  bool plannerReady = true;
  bool allUnreachable = false;

  // The part and process records as the catalogs answer them.
  Json parts() const;
  Json processes(const std::optional<std::string>& partId) const;

 private:
  void estimatePose(const PathRequest& request, const ReplyFunction& reply);
  void planProcess(const PathRequest& request, const ReplyFunction& reply);
  QString assetsRoot() const;
  QString tasksRoot() const;
  Json part(const SceneObject& object) const;

  GraspServiceSim& sim_;
};

}  // namespace grasp_service_sim
