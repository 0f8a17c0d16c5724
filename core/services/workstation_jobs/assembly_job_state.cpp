/*
 * Carries a finished assembly plan out on the arm and rechecks it just before the grasp.
 * _executePlan copies the plan, inputs and settings, checks the whole candidate and runs
 * _executeAssemblySequence, which opens the gripper, goes to the pre-grasp pose and has the scene
 * scanned again. That review either supplies a new candidate for the remaining moves or fails and
 * leaves the original one in use. Because the page or the arm task can go away during a wait, the
 * coroutines test both again before they touch page state. Recording a place pose discards the
 * current plan, so planning has to run again.
 */
#include "core/services/workstation_jobs/assembly_job_state.h"

#include "core/communication/robot_requests.h"
#include "core/services/operator_error_text.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_service.h"
#include "core/services/vision/capture_runtime_service.h"
#include "core/services/workstation/assembly_service.h"
#include "core/utils/arm_model_assets.h"
#include "platform/providers/providers.h"

#include <cmath>
#include <utility>
#include <stdexcept>

namespace core {

namespace {

const QString kNoExecutablePlan = QStringLiteral("当前没有可执行的装配规划");
const QString kNoGripper = QStringLiteral("当前设备未启用夹爪，无法执行抓取装配");
const QString kExecutingLabel = QStringLiteral("正在执行装配动作...");
const QString kExecutedPrefix = QStringLiteral("装配执行完成 · 抓取模板 ");
const QString kReviewLabel = QStringLiteral("正在抓前复核...");
const QString kReviewUpdated = QStringLiteral("抓前复核完成，已更新装配规划");
const QString kReviewFailed = QStringLiteral("抓前复核失败，沿用原规划");
const QString kReviewNoClusters = QStringLiteral("抓前复核没有检测到可用工件聚类");
const QString kPlacePoseUnavailable = QStringLiteral("当前末端位姿不可用，无法记录安装点");
const QString kPlacePoseRecorded = QStringLiteral("已记录当前末端为装配位姿，重新装配规划后生效");

// The review takes a single capture from where the arm holds still.
constexpr std::int64_t kReviewCaptureCount = 1;
// With a single capture there is no second one to space out, so the interval is zero.
constexpr double kReviewIntervalSeconds = 0.0;
constexpr double kReviewSettleSeconds = 0.25;

}  // namespace

// Built once, on the first call; later calls return a reference to the same vector, so it is not
// copied here.
const std::vector<double>& assemblyGripperExclusionBoxMm() {
  static const std::vector<double> box{-110.0, 115.0, 10.0, 100.0, 0.0, 165.0};
  return box;
}

// Returns a cluster's rank, not its position in the list. With target (0,0,0) and centroids
// (3,4,0) at rank 1 and (0,0,2) at rank 2, the distances are 5 and 2, so the result is 2.
std::int64_t _pickNearestClusterRank(const PointCloudSegmentationResult& segmentation,
                                     const std::optional<std::vector<double>>& target) {
  // front() on an empty vector is undefined, so an empty segmentation has to throw before the next
  // line.
  if (segmentation.clusters.empty()) throw std::invalid_argument("segmentation without clusters");
  const std::int64_t first = segmentation.clusters.front().rank;
  // Without a full three-coordinate target there is nothing to measure against, and the first
  // listed cluster is taken.
  if (!target || target->size() < 3) return first;
  std::optional<std::int64_t> nearest;
  double nearestDistance = 0.0;
  for (const PointCloudClusterInfo& cluster : segmentation.clusters) {
    const std::vector<double>& c = cluster.centroidXyz;
    // A cluster with an incomplete centroid is passed over; if that happens to all of them,
    // nearest stays empty and the first rank is returned.
    if (c.size() < 3) continue;
    const double distance =
        std::sqrt(std::pow(c[0] - (*target)[0], 2) + std::pow(c[1] - (*target)[1], 2) + std::pow(c[2] - (*target)[2], 2));
    // The strict comparison keeps the earlier cluster when two are equally far away.
    if (!nearest || distance < nearestDistance) {
      nearest = cluster.rank;
      nearestDistance = distance;
    }
  }
  return nearest.value_or(first);
}

AssemblyJobState::AssemblyJobState(platform::ProviderContainer& container, QString ownerTag, QObject* parent)
    : WorkstationJobState(container, std::move(ownerTag), NoticeAtStart::clear, parent) {}

// The recorded place pose goes too, so it does not carry over to later results. setState is not
// called here, and reviewFailure_ is left alone because each execution resets it.
void AssemblyJobState::_clearArmResults() {
  scanResult_.reset();
  reconstructionResult_.reset();
  segmentationResult_.reset();
  poseEstimate_.reset();
  planResult_.reset();
  planRefusal_.reset();
  selectedClusterRank_.reset();
  placePoseOverride_.reset();
}

// Gives the reason the arm cannot carry out the plan, as text for the page. An empty result also
// covers a plan with no selected candidate, so it does not by itself mean that there is something
// to execute.
std::optional<QString> AssemblyJobState::_planRefusalFor(const AssemblyProcessPlanResult& plan,
                                                         const WorkstationArmTask& task) {
  if (!plan.selectedPlan) return std::nullopt;
  try {
    // Checks against the arm's pose and joints at this moment; the answer can differ once the arm
    // has moved, which is why _executePlan repeats the check.
    checkAssemblyCandidate(*plan.selectedPlan, false, WorkstationMotionSettings::capture(reader(), task),
                           _poseToMatrix(task.pose(reader())), task.jointPositions(reader()));
    return std::nullopt;
  } catch (...) {
    return _reportFailure(std::current_exception());
  }
}

// ---------------------------------------------------------------------------------------------
// Execution

QCoro::Task<void> AssemblyJobState::_executePlan() {
  if (!_pageActive()) co_return;
  if (!planResult_ || !planResult_->selectedPlan) {
    setState([&] { setError(kNoExecutablePlan); });
    co_return;
  }
  // A copy, because a successful review replaces planResult_ while the sequence is still running.
  const AssemblyProcessPlanResult plan = *planResult_;
  const WorkstationArmTaskPtr task = _beginArmAction();
  if (!task) co_return;
  // Captured once and passed along, so the gripper test, the plan check and the moves all work
  // from the same settings.
  const WorkstationMotionSettings settings = WorkstationMotionSettings::capture(reader(), *task);
  if (!gripperVisualSpecForDeviceConfig(settings.deviceConfig)) {
    setState([&] { setError(kNoGripper); });
    co_return;
  }
  const AssemblyPlanningInputs inputs = _capturePlanningInputs();
  const std::optional<PoseMatrix> placePose = placePoseOverride_;
  std::optional<std::vector<double>> targetTranslation;
  // Where the workpiece was last estimated to be; the review uses it to find the same piece again.
  // Without an estimate it falls back to the first cluster.
  if (poseEstimate_) targetTranslation = poseEstimate_->objectPose.translationXyz;
  // Becomes null when this object is destroyed, which lets the code after a wait notice that
  // before using a member.
  const QPointer<WorkstationJobState> self = this;

  co_await _runAction(
      kExecutingLabel,
      [this, self, plan, inputs, placePose, targetTranslation, settings, task]() -> QCoro::Task<void> {
        // The whole plan first: nothing moves for a plan the arm cannot finish.
        checkAssemblyCandidate(*plan.selectedPlan, false, settings, _poseToMatrix(task->pose(reader())),
                               task->jointPositions(reader()));
        // Returns the candidate that was really followed, possibly the review's, so the notice
        // below names the grasp frame in use.
        const AssemblyPlanCandidate executed =
            co_await _executeAssemblySequence(plan, inputs, placePose, targetTranslation, settings, task);
        _ensureAlive(self);
        _requireArmTask(task);
        // A review that failed on the way stays in sight with its reason: the run used the plan
        // it had.
        QString notice = kExecutedPrefix + executed.graspFrameLabel;
        if (reviewFailure_) notice += QLatin1Char('\n') + *reviewFailure_;
        setState([&] { setNotice(notice); });
      },
      task->coordinator, task);
}

QCoro::Task<AssemblyPlanCandidate> AssemblyJobState::_executeAssemblySequence(
    AssemblyProcessPlanResult plan, AssemblyPlanningInputs inputs, std::optional<PoseMatrix> placePose,
    std::optional<std::vector<double>> targetTranslation, WorkstationMotionSettings settings,
    WorkstationArmTaskPtr task) {
  using Profile = WorkstationArrivalProfile;
  // The caller has tested this already, but the optional is dereferenced on the next line.
  if (!plan.selectedPlan) throw WorkstationStateError(kNoExecutablePlan);
  const AssemblyPlanCandidate selected = *plan.selectedPlan;
  const DeviceConfig& config = settings.deviceConfig;
  const QPointer<WorkstationJobState> self = this;
  // Clears the previous run's failure, which would otherwise be appended to this run's completion
  // notice.
  reviewFailure_.reset();

  co_await _enterNormalMode(task, settings);
  // Opened before the approach, so that the jaws are already apart when the arm comes near the
  // workpiece.
  co_await _sendGripperPercent(task, settings, QStringLiteral("张开夹爪"),
                               _pregraspOpenPercent(config, selected.gripperWidthMm));
  // Pre-grasp, grasp, place and insertion pair true with the critical profile; lift, pre-place and
  // retreat pair false with transit.
  co_await _moveToPose(task, settings, true, Profile::critical, kMovePregraspLabel, selected.pregraspPose.matrix);

  _requireArmTask(task);
  _setBusyLabel(kReviewLabel);
  // Empty when the review failed but the arm task still holds; an expired task throws through this
  // call and ends the sequence.
  const std::optional<AssemblyProcessPlanResult> reviewed =
      co_await _tryRunPregraspReview(plan, inputs, placePose, targetTranslation, settings, task);
  _ensureAlive(self);
  _requireArmTask(task);
  // The opening above used the plan as it stood; the grasp and all after it follow the review.
  const AssemblyPlanCandidate candidate = reviewed && reviewed->selectedPlan ? *reviewed->selectedPlan : selected;

  // Pose and closing width come from the same candidate; mixing the two plans could close the
  // gripper to a width meant for another grasp.
  co_await _moveToPose(task, settings, true, Profile::critical, kMoveGraspLabel, candidate.graspPose.matrix);
  co_await _sendGripperPercent(task, settings, QStringLiteral("闭合夹爪"),
                               _graspClosePercent(config, candidate.gripperWidthMm));
  co_await _moveToPose(task, settings, false, Profile::transit, kMoveLiftLabel, candidate.liftPose.matrix);
  co_await _moveToPose(task, settings, false, Profile::transit, kMovePreplaceLabel, candidate.preplacePose.matrix);
  co_await _moveToPose(task, settings, true, Profile::critical, kMovePlaceLabel, candidate.placePose.matrix);
  // A plan without an insertion pose releases the workpiece at the place pose.
  if (candidate.insertionPose) {
    co_await _moveToPose(task, settings, true, Profile::critical, kMoveInsertionLabel, candidate.insertionPose->matrix);
  }
  // Has to come before the retreat, or the arm would carry the workpiece away again.
  co_await _sendGripperPercent(task, settings, QStringLiteral("释放工件"), 1.0);
  co_await _moveToPose(task, settings, false, Profile::transit, kMoveRetreatLabel, candidate.retreatPose.matrix);
  co_return candidate;
}

// ---------------------------------------------------------------------------------------------
// Pre-grasp review

QCoro::Task<std::optional<AssemblyProcessPlanResult>> AssemblyJobState::_tryRunPregraspReview(
    AssemblyProcessPlanResult plan, AssemblyPlanningInputs inputs, std::optional<PoseMatrix> placePose,
    std::optional<std::vector<double>> targetTranslation, WorkstationMotionSettings settings,
    WorkstationArmTaskPtr task) {
  const QPointer<WorkstationJobState> self = this;
  std::exception_ptr failure;
  try {
    _setBusyLabel(kReviewLabel);
    AssemblyProcessPlanResult reviewed =
        co_await _runPregraspReview(plan, inputs, placePose, targetTranslation, settings, task);
    _ensureAlive(self);
    _requireArmTask(task);
    // A review that selected no candidate announces nothing, and the caller keeps the original
    // one.
    if (reviewed.selectedPlan) setState([&] { setNotice(kReviewUpdated); });
    co_return reviewed;
  } catch (const WorkstationArmTaskExpired&) {
    // An expired task must not count as a mere review failure: falling back to the old plan would
    // go on moving an arm this run no longer holds.
    throw;
  } catch (...) {
    // Any other failure of the review leaves the execution with the candidate it had.
    failure = std::current_exception();
  }
  // Outside the try block, so a failure of these two checks reaches the caller and stops the run.
  _ensureAlive(self);
  _requireArmTask(task);
  // That the plan stays and why, on the page as in the log.
  const QString line =
      reportOperatorError(container(), QStringLiteral("workstation"), kReviewFailed + QStringLiteral(": "), failure,
                          ErrorSubject::service(QStringLiteral("本地工作站服务")));
  // The line is kept in reviewFailure_ as well, since the completion notice later replaces this
  // one. The error is cleared because the run continues.
  setState([&] {
    reviewFailure_ = line;
    setNotice(line);
    setError(std::nullopt);
  });
  co_return std::nullopt;
}

// Scan, reconstruction, segmentation, pose estimate and planning run in that order, each later
// call using the session id returned by the step before. Page results are written only at the end,
// so a failure on the way leaves the earlier ones in place.
QCoro::Task<AssemblyProcessPlanResult> AssemblyJobState::_runPregraspReview(
    AssemblyProcessPlanResult plan, AssemblyPlanningInputs inputs, std::optional<PoseMatrix> placePose,
    std::optional<std::vector<double>> targetTranslation, WorkstationMotionSettings settings,
    WorkstationArmTaskPtr task) {
  const QPointer<WorkstationJobState> self = this;
  const QString sessionId = plan.sessionId;
  const QString partId = plan.partId;
  const QString processId = plan.processId;
  const QString serviceBaseUrl = inputs.serviceBaseUrl;
  // Read now, while the arm holds the pre-grasp pose: the new plan starts from here.
  const std::optional<Pose> current = task->pose(reader());
  // Read together with the pose, so that the candidate check below starts from one consistent
  // stance.
  const std::optional<JointPositions> currentJoints = task->jointPositions(reader());
  const auto grasp = container().read(pointCloudGraspServiceProvider);
  const auto assembly = container().read(assemblyServiceProvider);

  // Starts from the original plan's session, with the serial marked as a review: serial A1 is sent
  // as A1_review.
  const PointCloudScanResult scan = co_await WorkstationArmTask::scanWithCaptureRuntime<PointCloudScanResult>(
      task, container().read(captureRuntimeServiceProvider),
      [this, self, task] {
        _ensureAlive(self);
        _requireArmTask(task);
      },
      [grasp, serviceBaseUrl, sessionId](ArmConnection connection) {
        return grasp->startScan(serviceBaseUrl, buildHttpServiceOrigin(connection.ip),
                                connection.serial + QStringLiteral("_review"), sessionId, kReviewCaptureCount,
                                kReviewIntervalSeconds, kReviewSettleSeconds);
      });
  _ensureAlive(self);
  _requireArmTask(task);

  const PointCloudReconstructionResult reconstruction =
      co_await grasp->reconstruct(serviceBaseUrl, scan.sessionId, assemblyGripperExclusionBoxMm(), false);
  _ensureAlive(self);
  _requireArmTask(task);

  // Uses the options captured when execution began, so a change on the page during the run has no
  // effect here.
  const PointCloudSegmentationResult segmentation =
      co_await grasp->segment(serviceBaseUrl, reconstruction.sessionId, inputs.removeTablePlane, inputs.voxelSizeMm);
  _ensureAlive(self);
  _requireArmTask(task);
  // Tested before a rank is picked, so the operator reads this message and not the
  // invalid_argument text.
  if (segmentation.clusters.empty()) throw WorkstationStateError(kReviewNoClusters);

  // With several workpieces in view, this keeps to the one closest to the position the original
  // plan was made for.
  const std::int64_t rank = _pickNearestClusterRank(segmentation, targetTranslation);
  const AssemblyPoseEstimateResult estimate =
      co_await assembly->estimatePose(serviceBaseUrl, segmentation.sessionId, partId, rank);
  _ensureAlive(self);
  _requireArmTask(task);

  AssemblyProcessPlanResult newPlan = co_await assembly->planProcess(serviceBaseUrl, estimate.sessionId, partId,
                                                                     processId, _poseToMatrix(current), placePose);
  _ensureAlive(self);
  _requireArmTask(task);
  // The rest of the run follows the new candidate: it is checked from here, before the grasp, as
  // the plan was before the first move; one the arm cannot finish fails the review.
  if (newPlan.selectedPlan) {
    // Passes true where the other checks pass false, because the arm already stands at the
    // pre-grasp pose. A throw here happens before the page results are replaced.
    checkAssemblyCandidate(*newPlan.selectedPlan, true, settings, _poseToMatrix(current), currentJoints);
  }
  // The page offers the new plan as it offers any plan that arrives: checked whole.
  const std::optional<QString> refusal = _planRefusalFor(newPlan, *task);

  // Set together, so the page does not show a new plan beside an old scan or refusal.
  setState([&] {
    scanResult_ = scan;
    reconstructionResult_ = reconstruction;
    segmentationResult_ = segmentation;
    // Takes the rank reported by the estimate, not the one that was requested.
    selectedClusterRank_ = estimate.clusterRank;
    poseEstimate_ = estimate;
    planResult_ = newPlan;
    planRefusal_ = refusal;
  });
  co_return newPlan;
}

// ---------------------------------------------------------------------------------------------
// Place pose

void AssemblyJobState::_recordCurrentPlacePose() {
  if (!_pageActive()) return;
  // Uses the arm task already held, or else captures one, so a pose can be recorded before any arm
  // action has begun.
  const WorkstationArmTaskPtr task = armTask() ? armTask() : WorkstationArmTask::capture(reader());
  std::optional<PoseMatrix> matrix;
  // A task that is no longer current leaves the matrix empty, as a missing pose does, and both end
  // in the same error.
  if (task && task->isCurrent(reader())) matrix = _poseToMatrix(task->pose(reader()));
  if (!matrix) {
    setState([&] { setError(kPlacePoseUnavailable); });
    return;
  }
  setState([&] {
    placePoseOverride_ = matrix;
    // This plan was made for the earlier place pose. With it gone, _executePlan refuses to run
    // until a new plan arrives, while the scan and pose estimate remain usable.
    planResult_.reset();
    setNotice(kPlacePoseRecorded);
    setError(std::nullopt);
  });
}

}  // namespace core
