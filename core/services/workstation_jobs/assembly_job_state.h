#pragma once

// The assembly job's arm side: the results a scan, a reconstruction, a segmentation, a pose
// estimate and a plan leave on the assembly page, and the execution of a plan on the arm (pick
// the part, review the grasp from the pre-grasp pose, carry it to the fixture, insert it when the
// process asks for it, release and retreat). The page state derives from it and adds the service
// chain and the controls:
//
//   class AssemblyPageState : public AssemblyJobState {
//     AssemblyPlanningInputs _capturePlanningInputs() const override;   // from the page's inputs
//   };
//   platform::detach(state._executePlan());        // "执行": the plan of `planResult()` on the arm
//   state._recordCurrentPlacePose();               // the arm's current pose as the place pose
//
// The results belong to the arm task that produced them: a new scan and a discarded task clear
// them all (`_clearArmResults`).

#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"
#include "core/services/workstation/assembly_service_models.h"
#include "core/services/workstation_jobs/workstation_job_state.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <vector>

namespace core {

// The page's inputs as they stood when a step started, so that typing during a running action
// does not change it.
struct AssemblyPlanningInputs {
  std::int64_t captureCount = 8;
  double intervalSeconds = 0.8;
  bool removeTablePlane = true;
  QString serviceBaseUrl;
  double settleSeconds = 0.3;
  double voxelSizeMm = 3.0;
};

// The gripper exclusion box of a reconstruction: x, y and z as minimum/maximum pairs, in
// millimetres of the end-effector frame.
const std::vector<double>& assemblyGripperExclusionBoxMm();

// The rank of the cluster whose centroid lies nearest `target` (its first three values); the
// first of equal distances wins. Without a usable target, or when no centroid has three values:
// the first cluster's rank. A segmentation without clusters fails with std::invalid_argument.
std::int64_t _pickNearestClusterRank(const PointCloudSegmentationResult& segmentation,
                                     const std::optional<std::vector<double>>& target);

class AssemblyJobState : public WorkstationJobState {
  Q_OBJECT

 public:
  // `ownerTag`: "tessel_gui:assembly:" followed by the page's number (takeOwnerTag).
  AssemblyJobState(platform::ProviderContainer& container, QString ownerTag, QObject* parent = nullptr);

  // ---- Results of the arm task ---------------------------------------------------------------

  const std::optional<PointCloudScanResult>& scanResult() const { return scanResult_; }
  const std::optional<PointCloudReconstructionResult>& reconstructionResult() const { return reconstructionResult_; }
  const std::optional<PointCloudSegmentationResult>& segmentationResult() const { return segmentationResult_; }
  const std::optional<AssemblyPoseEstimateResult>& poseEstimate() const { return poseEstimate_; }
  const std::optional<AssemblyProcessPlanResult>& planResult() const { return planResult_; }
  const std::optional<std::int64_t>& selectedClusterRank() const { return selectedClusterRank_; }
  // The recorded place pose, sent with the next plan request.
  const std::optional<PoseMatrix>& placePoseOverride() const { return placePoseOverride_; }
  // Why "执行" would refuse the current plan, as its check (_executePlan's, before the first
  // command) found when the plan arrived: the text the run would show ("缺少或非法字段: " and the
  // pose or width, or "规划路径不安全: " and the move). None without a plan, for a plan without a
  // selected candidate and for one that passed.
  std::optional<QString> planRefusal() const { return planResult_ ? planRefusal_ : std::nullopt; }
  // A plan whose selected candidate passed that check: the one "执行" is offered for.
  bool planExecutable() const { return planResult_ && planResult_->selectedPlan && !planRefusal_; }

  // The page's planning inputs, taken now.
  virtual AssemblyPlanningInputs _capturePlanningInputs() const = 0;

  // Clears every result above (inside a state update).
  void _clearArmResults() override;

  // ---- Arm actions ---------------------------------------------------------------------------

  // Executes the selected candidate of the current plan on the task's arm, in the page's runner
  // ("正在执行装配动作..."); ends with the notice "装配执行完成 · 抓取模板 " + the executed
  // candidate's grasp label (and, on a second line, the review's failure when the review failed).
  // Refuses without a plan with a candidate ("当前没有可执行的装配规划") and on a device without a
  // gripper ("当前设备未启用夹爪，无法执行抓取装配"); in the runner, before the first command, a
  // candidate the arm cannot run to its end ("缺少或非法字段: " and the pose or width, or
  // "规划路径不安全: " and the move that would leave its line, _checkPlannedMoves). Never fails.
  QCoro::Task<void> _executePlan();

  // Records the arm's current end-effector pose as the place pose and drops the plan made without
  // it; "当前末端位姿不可用，无法记录安装点" without a live arm or a known pose. Not an action:
  // it neither checks nor sets busy.
  void _recordCurrentPlacePose();

  // The steps of an execution, one after the other, each waiting for the arm: open, pre-grasp,
  // review, grasp, close, lift, pre-place, place, insertion (only when the candidate has one),
  // release, retreat. Completes with the candidate that was executed (the review's when it gave
  // one).
  QCoro::Task<AssemblyPlanCandidate> _executeAssemblySequence(AssemblyProcessPlanResult plan,
                                                              AssemblyPlanningInputs inputs,
                                                              std::optional<PoseMatrix> placePose,
                                                              std::optional<std::vector<double>> targetTranslation,
                                                              WorkstationMotionSettings settings,
                                                              WorkstationArmTaskPtr task);

  // The review from the pre-grasp pose; any failure but an expired task becomes the notice
  // "抓前复核失败，沿用原规划: " + its reason (logged the same) and none, so that the execution goes
  // on with its candidate.
  QCoro::Task<std::optional<AssemblyProcessPlanResult>> _tryRunPregraspReview(
      AssemblyProcessPlanResult plan, AssemblyPlanningInputs inputs, std::optional<PoseMatrix> placePose,
      std::optional<std::vector<double>> targetTranslation, WorkstationMotionSettings settings,
      WorkstationArmTaskPtr task);

  // One more scan from where the arm stands, reconstruction, segmentation, the pose estimate in
  // the cluster nearest the previous estimate, and a new plan from the current pose; the page's
  // results are replaced by those of the review. Fails like the steps it runs, and with the
  // format error of a pose or width when the new plan's candidate is one the arm cannot finish
  // from here (the page's results then stay).
  QCoro::Task<AssemblyProcessPlanResult> _runPregraspReview(AssemblyProcessPlanResult plan,
                                                            AssemblyPlanningInputs inputs,
                                                            std::optional<PoseMatrix> placePose,
                                                            std::optional<std::vector<double>> targetTranslation,
                                                            WorkstationMotionSettings settings,
                                                            WorkstationArmTaskPtr task);

 protected:
  // The refusal of `plan` by the check "执行" makes before its first command, run now: its selected
  // candidate with the settings of the task's arm, the first move from the arm's pose and joints
  // now (while the arm has no pose that move's arrival time-out is left to the run, which takes it
  // from where the arm then stands). The refusal is logged as the run's would be. None for a plan without a
  // selected candidate. Never fails.
  std::optional<QString> _planRefusalFor(const AssemblyProcessPlanResult& plan, const WorkstationArmTask& task);

  std::optional<PointCloudScanResult> scanResult_;
  std::optional<PointCloudReconstructionResult> reconstructionResult_;
  std::optional<PointCloudSegmentationResult> segmentationResult_;
  std::optional<AssemblyPoseEstimateResult> poseEstimate_;
  std::optional<AssemblyProcessPlanResult> planResult_;
  // Set with each plan that arrives (from _planRefusalFor); read through planRefusal().
  std::optional<QString> planRefusal_;
  std::optional<std::int64_t> selectedClusterRank_;
  std::optional<PoseMatrix> placePoseOverride_;
  // The failure of the running execution's review, as its notice showed it; none when it passed.
  std::optional<QString> reviewFailure_;
};

}  // namespace core
