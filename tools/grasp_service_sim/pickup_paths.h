#pragma once

// The print-bed pickup paths of the workstation service peer ("/api/print-bed-pickup/"): one
// printer station beside the arm and its recipe, a simulated printer whose workflow state, bed and
// nozzle temperatures (and so its readiness and reasons) change on command, a plate scan that
// drives the arm's capture runtime at "deviceBaseUrl" as the grasp scan does, a pose estimate of
// the print on the plate, a plan whose poses the simulated arm reaches, and an execute that the
// printer may refuse. Its bridge reports the temperatures under both names in use
// ("bedTempC"/"nozzleTempC" and "bedTemperatureC"/"hotendTemperatureC").
//
// Console: "printer state printing|cooling|finished", "printer bed CELSIUS", "printer nozzle
// CELSIUS", "printer bridge on|off", "printer refuse-execute on|off", "printer reset",
// "printer show".

#include "tools/grasp_service_sim/grasp_service_sim.h"

namespace grasp_service_sim {

struct SimPrinter {
  std::string workflowState = "finished";  // printing, cooling, finished
  double bedTempC = 28.0;
  double nozzleTempC = 32.0;
  bool bridgeAvailable = true;
  bool markedReady = false;  // by "mark-ready", until the state changes
  bool refuseExecute = false;
};

class PickupPaths {
 public:
  // Registers the paths, the console command and nothing else on `sim`.
  explicit PickupPaths(GraspServiceSim& sim);

  SimPrinter printer;

  // The printer's ready check as "check-ready" answers it.
  Json readyCheck(bool robotBusy) const;

 private:
  void scan(const PathRequest& request, const ReplyFunction& reply);
  void estimatePose(const PathRequest& request, const ReplyFunction& reply);
  void plan(const PathRequest& request, const ReplyFunction& reply);
  void execute(const PathRequest& request, const ReplyFunction& reply);
  QString command(const QStringList& words);
  Json printerProfile() const;
  Json recipe() const;
  QString profilesRoot() const;
  QString recipesRoot() const;

  GraspServiceSim& sim_;
};

}  // namespace grasp_service_sim
