#pragma once

// The print-bed pickup job's arm side: the results a readiness check, a plate scan, a pose
// estimate and a plan leave on the pickup page, and the execution of a pickup plan on the arm
// (the service confirms the execution first; then pick the print off the plate, lift it clear of
// the printer, set it down at the outfeed and retreat). The page state derives from it and adds
// the service chain and the controls:
//
//   class PickupPageState : public PrintBedPickupJobState {
//     QString _serviceBaseUrl() const override;    // the service's base address, trimmed
//   };
//   platform::detach(state._executePlan());        // "执行取件": the plan of `planResult()`
//
// An action's start leaves the page's notice as it is; the action replaces it.

#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"
#include "core/services/workstation/print_bed_pickup_models.h"
#include "core/services/workstation_jobs/workstation_job_state.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace core {

class PrintBedPickupJobState : public WorkstationJobState {
  Q_OBJECT

 public:
  // `ownerTag`: "tessel_gui:print_bed_pickup:" followed by the page's number (takeOwnerTag).
  PrintBedPickupJobState(platform::ProviderContainer& container, QString ownerTag, QObject* parent = nullptr);

  // ---- Results of the arm task ---------------------------------------------------------------

  const std::optional<PrintBedPickupReadyCheck>& readyCheck() const { return readyCheck_; }
  const std::optional<PointCloudScanResult>& scanResult() const { return scanResult_; }
  const std::optional<PrintBedPickupPoseEstimateResult>& poseEstimate() const { return poseEstimate_; }
  const std::optional<PrintBedPickupPlanResult>& planResult() const { return planResult_; }
  // Why "执行取件" would refuse the current plan, as its check (_executePlan's, before the service
  // is asked) found when the plan arrived: the text the run would show ("缺少或非法字段: " and the
  // pose or width, or "规划路径不安全: " and the move). None without a plan, for a plan without a
  // selected candidate and for one that passed.
  std::optional<QString> planRefusal() const { return planResult_ ? planRefusal_ : std::nullopt; }
  // A plan whose selected candidate passed that check: the one "执行取件" is offered for.
  bool planExecutable() const { return planResult_ && planResult_->selectedPlan && !planRefusal_; }

  // The base address of the local service, trimmed, as the page holds it now.
  virtual QString _serviceBaseUrl() const = 0;

  // Clears every result above (inside a state update).
  void _clearArmResults() override;

  // ---- Arm actions ---------------------------------------------------------------------------

  // Executes the selected candidate of the current plan, in the page's runner ("正在执行打印板
  // 取件..."): the service's "execute" first (its refusal ends the execution before any arm
  // command), then the pickup sequence; ends with the notice "打印板取件执行完成". Refuses
  // without a plan with a candidate ("请先生成可执行的打印板取件规划") and on a device without a
  // gripper ("当前设备未启用夹爪，无法执行板载取件"); in the runner, before the service is asked,
  // a candidate the arm cannot run to its end ("缺少或非法字段: " and the pose or width, or
  // "规划路径不安全: " and the move that would leave its line, _checkPlannedMoves). Never fails.
  QCoro::Task<void> _executePlan();

  // The steps of a pickup, one after the other, each waiting for the arm: open, pre-grasp, grasp,
  // close, lift off the plate, clear the printer, outfeed pre-place, outfeed place, release,
  // retreat.
  QCoro::Task<void> _executePickupSequence(PrintBedPickupPlanCandidate candidate, WorkstationMotionSettings settings,
                                           WorkstationArmTaskPtr task);

 protected:
  // The refusal of `plan` by the check "执行取件" makes first, run now: its selected candidate with
  // the settings of the task's arm, the first move from the arm's pose and joints now (while the
  // arm has no pose that move's arrival time-out is left to the run, which takes it from where the
  // arm then stands). The refusal is logged as the run's would be. None for a plan without a selected
  // candidate. Never fails.
  std::optional<QString> _planRefusalFor(const PrintBedPickupPlanResult& plan, const WorkstationArmTask& task);

  std::optional<PrintBedPickupReadyCheck> readyCheck_;
  std::optional<PointCloudScanResult> scanResult_;
  std::optional<PrintBedPickupPoseEstimateResult> poseEstimate_;
  std::optional<PrintBedPickupPlanResult> planResult_;
  // Set with each plan that arrives (from _planRefusalFor); read through planRefusal().
  std::optional<QString> planRefusal_;
};

}  // namespace core
