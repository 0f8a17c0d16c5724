/*
 * Runs the assembly workflow as a chain of steps (scan, reconstruct, segment, estimate the part
 * pose, plan) in which each step reads the stored result of an earlier one and stores its own.
 * Storing a result, or changing a selection, drops results that depended on the old value, so the
 * optionals that are set tell how far the workflow has come. The buttons enter through
 * runChainStep, which checks the guard, begins an arm task, snapshots the inputs and hands the
 * inner step to _runAction; the one-click run awaits the same inner steps under a single task.
 * After a service wait the code first makes sure that the object still lives, then that its task
 * still holds, and only then stores anything. Badges, texts, scene paths and overlay frames are
 * derived from the stored results on demand.
 */
#include "core/screens/workstation/assembly_task_screen_state.h"

#include "core/communication/io_errors.h"
#include "core/communication/robot_requests.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_service.h"
#include "core/services/vision/capture_runtime_service.h"
#include "core/services/workstation/assembly_service.h"
#include "core/services/workstation/workstation_service_address.h"
#include "core/services/workstation_jobs/workstation_motion.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QPointer>

#include <cmath>
#include <limits>

namespace core {

namespace {

// Each of these texts is used twice, by the button's guard and by the inner step's own check, so a
// missing prerequisite is worded alike on both paths.
const QString kScanFirst = QStringLiteral("请先完成扫描");
const QString kReconstructFirst = QStringLiteral("请先完成点云重建");
const QString kSegmentFirst = QStringLiteral("请先完成分割");
const QString kSelectPartFirst = QStringLiteral("请先选择工件");
const QString kEstimateFirst = QStringLiteral("请先完成工件位姿估计");
const QString kSelectProcessFirst = QStringLiteral("请先选择工序");

// Blank or whitespace-only text becomes nullopt, which lets the callers fall through to their next
// source instead of using an empty path or key.
std::optional<QString> assemblyNonEmptyTrimmed(const QString& text) {
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// The state still lives after a wait; otherwise the action ends as expired, touching nothing.
void ensureAlive(const QPointer<AssemblyTaskScreenState>& self) {
  // A QPointer turns null when its QObject is destroyed. Call this right after a co_await, before
  // `this` or a member is touched; the throw then unwinds the coroutine.
  if (!self) throw WorkstationArmTaskExpired();
}

}  // namespace

// The sizes are in metres, like the voxel field. Keep them to three decimals:
// _applySegmentationPreset writes three, so a preset of 0.0025 would be rounded in the field and
// then no longer be recognised as selected.
const std::array<AssemblySegmentationPresetInfo, 3>& assemblySegmentationPresets() {
  static const std::array<AssemblySegmentationPresetInfo, 3> presets{{
      {AssemblySegmentationPreset::fast, QStringLiteral("快速"), 0.004},
      {AssemblySegmentationPreset::standard, QStringLiteral("标准"), 0.003},
      {AssemblySegmentationPreset::fine, QStringLiteral("精细"), 0.002},
  }};
  return presets;
}

// Fewer than three values give "N/A" and values past the third are ignored: {0.1, 0.25, 0} reads
// "(0.100, 0.250, 0.000)".
QString _formatTranslation(const std::vector<double>& values) {
  if (values.size() < 3) return QStringLiteral("N/A");
  return QStringLiteral("(") + platform::toFixed(values[0], 3) + QStringLiteral(", ") + platform::toFixed(values[1], 3) +
         QStringLiteral(", ") + platform::toFixed(values[2], 3) + QStringLiteral(")");
}

// The counter is a function-local static, shared by the instances and outliving each of them. It
// is returned by reference so that the caller can advance it.
std::int64_t& AssemblyTaskScreenState::pageCounter() {
  static std::int64_t counter = 1;
  return counter;
}

AssemblyTaskScreenState::AssemblyTaskScreenState(platform::ProviderContainer& container, QObject* parent)
    : AssemblyJobState(container, takeOwnerTag(kOwnerPrefix, pageCounter()), parent),
      serviceUrl_(container.read(workstationServiceBaseUrlProvider)) {}

AssemblyTaskScreenState::~AssemblyTaskScreenState() = default;

// Reports an unmet prerequisite as an error without starting an action or an arm task.
void AssemblyTaskScreenState::guardFailed(const QString& text) {
  setState([&] { setError(text); });
}

// ---------------------------------------------------------------------------------------------
// Inputs

AssemblyPlanningInputs AssemblyTaskScreenState::_capturePlanningInputs() const {
  // A snapshot of the input fields, taken once per run, so that editing a field while a step waits
  // does not change the run. Unreadable text falls back to 8 captures, 0.8 s interval, 0.3 s
  // settling and a voxel of 0.003.
  AssemblyPlanningInputs inputs;
  inputs.captureCount = _parseInt(captureCount_);
  inputs.intervalSeconds = _parseDouble(interval_, 0.8);
  inputs.removeTablePlane = removeTablePlane_;
  inputs.serviceBaseUrl = _serviceBaseUrl();
  inputs.settleSeconds = _parseDouble(settle_, 0.3);
  // The field holds metres and the request takes millimetres: 0.003 becomes 3.
  inputs.voxelSizeMm = _parseDouble(voxel_, 0.003) * 1000.0;
  return inputs;
}

std::int64_t AssemblyTaskScreenState::_parseInt(const QString& text) {
  return platform::tryParseInt(text.trimmed()).value_or(8);
}

double AssemblyTaskScreenState::_parseDouble(const QString& text, double fallback) {
  const std::optional<double> value = platform::tryParseDouble(text.trimmed());
  // Text that parses to infinity or NaN is treated like unreadable text, so a non-finite number
  // cannot reach a request or the preset comparison.
  return value && std::isfinite(*value) ? *value : fallback;
}

void AssemblyTaskScreenState::_applySegmentationPreset(AssemblySegmentationPreset preset) {
  for (const AssemblySegmentationPresetInfo& info : assemblySegmentationPresets()) {
    // The preset is not stored as a choice. It just rewrites the voxel text, and
    // _isSegmentationPresetSelected works the selection out again from that text.
    if (info.preset == preset) setState([&] { voxel_ = platform::toFixed(info.voxelSize, 3); });
  }
}

bool AssemblyTaskScreenState::_isSegmentationPresetSelected(AssemblySegmentationPreset preset) const {
  // The same fallback as in _capturePlanningInputs: with an unreadable field the standard preset
  // shows as selected, and 0.003 is also what a run would use.
  const double voxel = _parseDouble(voxel_, 0.003);
  for (const AssemblySegmentationPresetInfo& info : assemblySegmentationPresets()) {
    // The presets lie 0.001 apart, so with this tolerance at most one matches. 0.00304 still
    // counts as standard (off by 0.00004), 0.0031 does not (off by 0.0001).
    if (info.preset == preset) return std::abs(voxel - info.voxelSize) < 0.00005;
  }
  return false;
}

void AssemblyTaskScreenState::setRemoveTablePlane(bool remove) {
  setState([&] { removeTablePlane_ = remove; });
}

void AssemblyTaskScreenState::setPointerInScene(bool inScene) {
  // Repeated reports of the same pointer position end here, since each setState makes the page
  // refresh.
  if (pointerInScene_ == inScene || disposed()) return;
  setState([&] { pointerInScene_ = inScene; });
}

// ---------------------------------------------------------------------------------------------
// Service side without an arm task

QCoro::Task<void> AssemblyTaskScreenState::_refreshHealth() {
  // The address is read before the action starts and passed along by value, so the request goes to
  // the address that was set at the click.
  const QString base = _serviceBaseUrl();
  QPointer<AssemblyTaskScreenState> self(this);
  co_await _runAction(QStringLiteral("正在检查装配服务..."), [self, base]() -> QCoro::Task<void> {
    ensureAlive(self);
    co_await self->_refreshHealthInternal(base);
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_refreshHealthInternal(QString serviceBaseUrl, WorkstationArmTaskPtr task) {
  const std::shared_ptr<AssemblyService> service = container().read(assemblyServiceProvider);
  QPointer<AssemblyTaskScreenState> self(this);
  const AssemblyServiceHealth health = co_await service->fetchHealth(serviceBaseUrl);
  ensureAlive(self);
  // The plain button passes no task. In the one-click chain the task is set, and losing it during
  // the wait has to stop the chain rather than store a result for it.
  if (task) _requireArmTask(task);
  // An inactive page drops the reply quietly, so a caller cannot take normal completion as proof
  // that health_ was set; oneClickChain tests it afterwards.
  if (!_pageActive()) co_return;
  setState([&] {
    health_ = health;
    setNotice(QStringLiteral("装配服务已就绪"));
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_refreshCatalogs() {
  const QString base = _serviceBaseUrl();
  QPointer<AssemblyTaskScreenState> self(this);
  co_await _runAction(QStringLiteral("正在刷新工件与工序..."), [self, base]() -> QCoro::Task<void> {
    ensureAlive(self);
    co_await self->_refreshCatalogsInternal(base);
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_refreshCatalogsInternal(QString serviceBaseUrl,
                                                                    WorkstationArmTaskPtr task) {
  // Both catalogs are fetched before anything is stored, and then stored in one setState. A
  // failure of the second request therefore leaves the old catalogs and selection in place, and
  // the page never pairs new parts with old processes.
  const std::shared_ptr<AssemblyService> service = container().read(assemblyServiceProvider);
  QPointer<AssemblyTaskScreenState> self(this);
  // 1
  const AssemblyPartsCatalog parts = co_await service->listParts(serviceBaseUrl);
  ensureAlive(self);
  if (task) _requireArmTask(task);
  if (!_pageActive()) co_return;
  // 2
  std::optional<QString> partId;
  // Keeps the current part when the new catalog still lists it, otherwise takes the first. With
  // "B" selected, a catalog of A, B keeps B, while A, C selects A; an empty catalog leaves no
  // part.
  for (const AssemblyPartSpec& part : parts.parts) {
    if (selectedPartId_ && part.partId == *selectedPartId_) partId = part.partId;
  }
  if (!partId && !parts.parts.empty()) partId = parts.parts.front().partId;
  // 3
  const AssemblyProcessesCatalog processes = co_await service->listProcesses(serviceBaseUrl, partId);
  ensureAlive(self);
  // 4
  std::optional<QString> processId;
  // The same rule for the process: keep it if it is still listed, else take the first, else have
  // none.
  for (const AssemblyProcessSpec& process : processes.processes) {
    if (selectedProcessId_ && process.processId == *selectedProcessId_) processId = process.processId;
  }
  if (!processId && !processes.processes.empty()) processId = processes.processes.front().processId;
  // 5
  if (task) _requireArmTask(task);
  if (!_pageActive()) co_return;
  setState([&] {
    partsCatalog_ = parts;
    processesCatalog_ = processes;
    selectedPartId_ = partId;
    selectedProcessId_ = processId;
    // A recorded place pose is dropped even if the same part and process stay selected. As the
    // one-click run passes through here, it plans without an earlier recording.
    placePoseOverride_.reset();
    setNotice(parts.partCount < 1 ? QStringLiteral("当前还没有装配工件资产") : QStringLiteral("工件与工序已刷新"));
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_handlePartChanged(std::optional<QString> partId) {
  // Choosing the part that is already selected must not discard its estimate and plan.
  if (!partId || partId == selectedPartId_) co_return;
  // The selection changes before the request, so the new part shows at once while its processes
  // load. The process stays empty until the reply arrives; if loading fails, _planProcess refuses
  // because no process is selected.
  setState([&] {
    selectedPartId_ = partId;
    selectedProcessId_.reset();
    poseEstimate_.reset();
    planResult_.reset();
    placePoseOverride_.reset();
  });
  const QString base = _serviceBaseUrl();
  const std::shared_ptr<AssemblyService> service = container().read(assemblyServiceProvider);
  QPointer<AssemblyTaskScreenState> self(this);
  const QString part = *partId;
  co_await _runAction(QStringLiteral("正在加载工序配置..."), [self, service, base, part]() -> QCoro::Task<void> {
    const AssemblyProcessesCatalog processes = co_await service->listProcesses(base, part);
    // The captured `self` is used after the wait instead of `this`, because the page may have been
    // closed meanwhile.
    ensureAlive(self);
    if (!self->_pageActive()) co_return;
    self->setState([&] {
      self->processesCatalog_ = processes;
      self->selectedProcessId_ = processes.processes.empty()
                                     ? std::nullopt
                                     : std::optional<QString>(processes.processes.front().processId);
    });
  });
}

void AssemblyTaskScreenState::_handleProcessChanged(const QString& processId) {
  // The pose estimate stays: it was requested for a session, a part and a cluster, not for a
  // process. The plan and the recorded place pose belong to the old process and go.
  setState([&] {
    selectedProcessId_ = processId;
    planResult_.reset();
    placePoseOverride_.reset();
  });
}

void AssemblyTaskScreenState::_handleClusterChanged(std::int64_t rank) {
  // The estimate was made for the previous cluster, and the plan builds on that estimate, so both
  // go. The recorded place pose is kept.
  setState([&] {
    selectedClusterRank_ = rank;
    poseEstimate_.reset();
    planResult_.reset();
  });
}

// ---------------------------------------------------------------------------------------------
// The chain steps

QCoro::Task<void> AssemblyTaskScreenState::runChainStep(QString label, bool newScan, std::optional<QString> failedGuard,
                                                       ChainStep inner) {
  // The order matters: a busy page ignores the click, and an unmet guard is reported before
  // _beginArmAction, so that a refused step neither begins a task nor clears results. The
  // parameters are taken by value because the coroutine uses them after the caller has returned.
  if (busy()) co_return;
  if (failedGuard) co_return guardFailed(*failedGuard);
  const WorkstationArmTaskPtr task = _beginArmAction(newScan);
  if (!task) co_return;
  // Nothing is awaited between beginning the task and this snapshot, so the inputs are those of
  // the moment the step was started.
  const AssemblyPlanningInputs inputs = _capturePlanningInputs();
  QPointer<AssemblyTaskScreenState> self(this);
  co_await _runAction(
      label,
      [self, task, inputs, inner]() -> QCoro::Task<void> {
        // Makes the dereference below valid. It covers just the start of the inner step, which has
        // to check again after each of its own waits.
        ensureAlive(self);
        co_await inner(*self, task, inputs);
      },
      nullptr, task);
}

QCoro::Task<void> AssemblyTaskScreenState::_startScan() {
  // A scan needs no earlier result, hence no guard. `true` asks for a new scan task, which clears
  // the arm-derived results; that is why _startScanInternal resets none itself.
  return runChainStep(QStringLiteral("正在采集装配扫描..."), true, std::nullopt, &AssemblyTaskScreenState::_startScanInternal);
}

QCoro::Task<void> AssemblyTaskScreenState::_startScanInternal(WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs) {
  const std::shared_ptr<PointCloudGraspService> grasp = container().read(pointCloudGraspServiceProvider);
  QPointer<AssemblyTaskScreenState> self(this);
  const PointCloudScanResult scan = co_await WorkstationArmTask::scanWithCaptureRuntime<PointCloudScanResult>(
      task, container().read(captureRuntimeServiceProvider),
      [self, task] {
        // Lets the scan helper find out between its own stages that the page or the task is gone,
        // before it goes on with the capture.
        ensureAlive(self);
        self->_requireArmTask(task);
      },
      [grasp, inputs](ArmConnection connection) -> QCoro::Task<PointCloudScanResult> {
        // The service gets the origin and serial of the connection the helper passes in, not one
        // read earlier. Capturing `grasp` as a shared_ptr keeps the service object alive during
        // the request.
        return grasp->startScan(inputs.serviceBaseUrl, buildHttpServiceOrigin(connection.ip), connection.serial,
                                std::nullopt, inputs.captureCount, inputs.intervalSeconds, inputs.settleSeconds);
      });
  // The checks inside the helper do not cover the time up to this resumption, so they are repeated
  // before the result is stored.
  ensureAlive(self);
  _requireArmTask(task);
  setState([&] {
    scanResult_ = scan;
    setNotice(QStringLiteral("扫描完成，共保存 ") + QString::number(scan.captureCount) + QStringLiteral(" 帧"));
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_runReconstruction() {
  return runChainStep(QStringLiteral("正在重建工件场景点云..."), false,
                      scanResult_ ? std::nullopt : std::optional<QString>(kScanFirst),
                      [](AssemblyTaskScreenState& state, WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs) {
                        return state._runReconstructionInternal(std::move(task), inputs.serviceBaseUrl);
                      });
}

QCoro::Task<void> AssemblyTaskScreenState::_runReconstructionInternal(WorkstationArmTaskPtr task,
                                                                      QString serviceBaseUrl) {
  // The one-click chain calls this step directly, without the button's guard, so the prerequisite
  // is tested here as well before the optional is dereferenced.
  if (!scanResult_) throw WorkstationStateError(kScanFirst);
  const std::shared_ptr<PointCloudGraspService> grasp = container().read(pointCloudGraspServiceProvider);
  QPointer<AssemblyTaskScreenState> self(this);
  const PointCloudReconstructionResult reconstruction =
      co_await grasp->reconstruct(serviceBaseUrl, scanResult_->sessionId, assemblyGripperExclusionBoxMm(), false);
  ensureAlive(self);
  _requireArmTask(task);
  // A new cloud invalidates everything computed from the old one. The selected rank goes too,
  // since ranks refer to the clusters of one particular segmentation.
  setState([&] {
    reconstructionResult_ = reconstruction;
    segmentationResult_.reset();
    poseEstimate_.reset();
    planResult_.reset();
    selectedClusterRank_.reset();
    setNotice(QStringLiteral("点云重建完成，共 ") + QString::number(reconstruction.pointCount) + QStringLiteral(" 个点"));
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_runSegmentation() {
  return runChainStep(QStringLiteral("正在分割装配工件..."), false,
                      reconstructionResult_ ? std::nullopt : std::optional<QString>(kReconstructFirst),
                      &AssemblyTaskScreenState::_runSegmentationInternal);
}

QCoro::Task<void> AssemblyTaskScreenState::_runSegmentationInternal(WorkstationArmTaskPtr task,
                                                                    AssemblyPlanningInputs inputs) {
  if (!reconstructionResult_) throw WorkstationStateError(kReconstructFirst);
  const std::shared_ptr<PointCloudGraspService> grasp = container().read(pointCloudGraspServiceProvider);
  QPointer<AssemblyTaskScreenState> self(this);
  const PointCloudSegmentationResult segmentation = co_await grasp->segment(
      inputs.serviceBaseUrl, reconstructionResult_->sessionId, inputs.removeTablePlane, inputs.voxelSizeMm);
  ensureAlive(self);
  _requireArmTask(task);
  // The new clusters replace those the estimate and plan referred to. The first cluster is
  // preselected; with no clusters the selection is empty, and a following estimate sends rank 1.
  setState([&] {
    segmentationResult_ = segmentation;
    poseEstimate_.reset();
    planResult_.reset();
    selectedClusterRank_ = segmentation.clusters.empty() ? std::nullopt
                                                         : std::optional<std::int64_t>(segmentation.clusters.front().rank);
    setNotice(QStringLiteral("场景分割完成，得到 ") + QString::number(segmentation.clusterCount) +
              QStringLiteral(" 个聚类"));
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_estimatePose() {
  std::optional<QString> failedGuard;
  // A reconstruction alone is enough to estimate, so segmentation can be skipped. Just one reason
  // is reported: a missing scene comes before a missing part.
  if (!segmentationResult_ && !reconstructionResult_) {
    failedGuard = kSegmentFirst;
  } else if (!selectedPartId_) {
    failedGuard = kSelectPartFirst;
  }
  return runChainStep(QStringLiteral("正在估计工件位姿..."), false, failedGuard,
                      [](AssemblyTaskScreenState& state, WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs) {
                        return state._estimatePoseInternal(std::move(task), inputs.serviceBaseUrl);
                      });
}

QCoro::Task<void> AssemblyTaskScreenState::_estimatePoseInternal(WorkstationArmTaskPtr task, QString serviceBaseUrl) {
  if (!segmentationResult_ && !reconstructionResult_) throw WorkstationStateError(kSegmentFirst);
  if (!selectedPartId_) throw WorkstationStateError(kSelectPartFirst);
  // The segmentation's session is preferred; the reconstruction's is used when segmentation was
  // skipped.
  const QString session = segmentationResult_ ? segmentationResult_->sessionId : reconstructionResult_->sessionId;
  const std::shared_ptr<AssemblyService> service = container().read(assemblyServiceProvider);
  QPointer<AssemblyTaskScreenState> self(this);
  // Without a selected cluster, as right after a reconstruction, rank 1 is sent. The service may
  // still answer with another rank.
  const AssemblyPoseEstimateResult estimate =
      co_await service->estimatePose(serviceBaseUrl, session, *selectedPartId_, selectedClusterRank_.value_or(1));
  ensureAlive(self);
  _requireArmTask(task);
  const QString suffix = estimate.poseFallback && !estimate.poseFallback->isEmpty()
                             ? QStringLiteral(" · ") + *estimate.poseFallback
                             : QString();
  // The tail shared by both notices below. Rank 2 with fitness 0.9123 gives "2，", the pose source,
  // then "，fitness 0.912", followed by the fallback text if there is one.
  const QString remainder = QString::number(estimate.clusterRank) + QStringLiteral("，") + estimate.poseSource +
                            QStringLiteral("，fitness ") + platform::toFixed(estimate.fitness, 3) + suffix;
  setState([&] {
    // The selection follows the rank the service actually used. It is set directly because
    // _handleClusterChanged would clear the estimate stored on the next line.
    selectedClusterRank_ = estimate.clusterRank;
    poseEstimate_ = estimate;
    planResult_.reset();
    setNotice((estimate.autoSelectedCluster ? QStringLiteral("已自动选择目标聚类 Rank ")
                                            : QStringLiteral("工件位姿估计完成，当前聚类 Rank ")) +
              remainder);
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_planProcess() {
  std::optional<QString> failedGuard;
  // The earliest missing step is the one reported, so the user is sent back to the estimate before
  // being asked for a process.
  if (!poseEstimate_) {
    failedGuard = kEstimateFirst;
  } else if (!selectedProcessId_ || !selectedPartId_) {
    failedGuard = kSelectProcessFirst;
  }
  return runChainStep(QStringLiteral("正在生成装配规划..."), false, failedGuard,
                      &AssemblyTaskScreenState::_planProcessInternal);
}

QCoro::Task<void> AssemblyTaskScreenState::_planProcessInternal(WorkstationArmTaskPtr task,
                                                                AssemblyPlanningInputs inputs) {
  if (!poseEstimate_) throw WorkstationStateError(kEstimateFirst);
  if (!selectedProcessId_ || !selectedPartId_) throw WorkstationStateError(kSelectProcessFirst);
  const std::shared_ptr<AssemblyService> service = container().read(assemblyServiceProvider);
  // Copied before the wait, so that the test of whether the override was applied refers to what
  // was sent, even if the recording changes meanwhile.
  const std::optional<PoseMatrix> override = placePoseOverride_;
  QPointer<AssemblyTaskScreenState> self(this);
  // The arm's pose is read when the request is made, not when the task began; in the one-click run
  // several long steps lie between the two.
  const AssemblyProcessPlanResult plan =
      co_await service->planProcess(inputs.serviceBaseUrl, poseEstimate_->sessionId, *selectedPartId_,
                                    *selectedProcessId_, _poseToMatrix(task->pose(reader())), override);
  ensureAlive(self);
  _requireArmTask(task);
  // The plan is offered for "执行" only when the run's own check, from where the arm stands now,
  // would let it start.
  const std::optional<QString> refusal = _planRefusalFor(plan, *task);
  // True when no override was sent, or when the service confirms that it used the one sent. A
  // recording that was sent but not confirmed takes precedence in the notice over a missing
  // candidate.
  const bool applied = !override || plan.placePoseOverrideApplied;
  QString notice;
  if (!applied) {
    notice = QStringLiteral("安装点记录未生效，可能需要重启 workstation service");
  } else if (!plan.selectedPlan) {
    notice = QStringLiteral("装配规划完成，但没有可执行候选");
  } else {
    notice = QStringLiteral("装配规划完成，已选抓取模板 ") + plan.selectedPlan->graspFrameLabel;
  }
  // The plan and the outcome of its check are stored together, so that no refresh shows the new
  // plan with the previous plan's outcome.
  setState([&] {
    planResult_ = plan;
    planRefusal_ = refusal;
    setNotice(notice);
    // A refused plan shows why, as the run would.
    if (refusal) setError(refusal);
  });
}

QCoro::Task<void> AssemblyTaskScreenState::_runOneClickPlanning() {
  // 1 to 3: a new arm task (every arm-derived result goes), the inputs, the runner.
  return runChainStep(QStringLiteral("正在执行一键规划..."), true, std::nullopt,
                      &AssemblyTaskScreenState::oneClickChain);
}

QCoro::Task<void> AssemblyTaskScreenState::oneClickChain(WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs) {
  QPointer<AssemblyTaskScreenState> self(this);
  // Run after each awaited step. It throws when the page or the task is gone, which is what makes
  // the `self->` accesses that follow valid.
  const auto require = [&] {
    ensureAlive(self);
    self->_requireArmTask(task);
  };
  co_await _refreshHealthInternal(inputs.serviceBaseUrl, task);
  require();
  // Also catches a health step that returned without storing because the page was inactive.
  if (!self->health_ || !self->health_->ok) {
    throw WorkstationStateError(QStringLiteral("装配服务未就绪，请先检查服务"));
  }
  co_await self->_refreshCatalogsInternal(inputs.serviceBaseUrl, task);
  require();
  if (!self->partsCatalog_ || self->partsCatalog_->parts.empty()) {
    throw WorkstationStateError(QStringLiteral("当前没有可用的工件资产"));
  }
  // A part without processes ends here. These tests stand before the scan, so that a run with
  // nothing to plan stops before it uses the arm and the camera.
  if (!self->selectedPartId_ || !self->selectedProcessId_) {
    throw WorkstationStateError(QStringLiteral("请先准备至少一套工件与工序"));
  }
  // From here the steps run in dependency order on the one input snapshot. Each inner step reads
  // the member the step before it stored, so they cannot be reordered.
  co_await self->_startScanInternal(task, inputs);
  require();
  co_await self->_runReconstructionInternal(task, inputs.serviceBaseUrl);
  require();
  co_await self->_runSegmentationInternal(task, inputs);
  require();
  co_await self->_estimatePoseInternal(task, inputs.serviceBaseUrl);
  require();
  co_await self->_planProcessInternal(task, inputs);
  require();
  if (self->planRefusal()) co_return;  // its reason stays on show
  // Replaces the planning step's own notice with the outcome of the whole run.
  self->setState([&] {
    self->setNotice(self->selectedCandidate() ? QStringLiteral("一键规划完成，已生成装配关键帧")
                                              : QStringLiteral("一键规划完成，但没有可执行候选"));
  });
}

// ---------------------------------------------------------------------------------------------
// Derived values

const AssemblyPartSpec* AssemblyTaskScreenState::_selectedPart() const {
  // The result points into partsCatalog_ and stays valid until a refresh replaces the catalog, so
  // do not keep it across a wait. It is null when the selected id is not listed.
  if (!partsCatalog_ || !selectedPartId_) return nullptr;
  for (const AssemblyPartSpec& part : partsCatalog_->parts) {
    if (part.partId == *selectedPartId_) return &part;
  }
  return nullptr;
}

const AssemblyProcessSpec* AssemblyTaskScreenState::_selectedProcess() const {
  // While a newly chosen part loads, the catalog still holds the old part's processes, but the
  // cleared id makes this return null.
  if (!processesCatalog_ || !selectedProcessId_) return nullptr;
  for (const AssemblyProcessSpec& process : processesCatalog_->processes) {
    if (process.processId == *selectedProcessId_) return &process;
  }
  return nullptr;
}

const AssemblyPlanCandidate* AssemblyTaskScreenState::selectedCandidate() const {
  // Null both without a plan and for a plan that found no candidate. The pointer refers into
  // planResult_ and ends with it.
  return planResult_ && planResult_->selectedPlan ? &*planResult_->selectedPlan : nullptr;
}

std::vector<AssemblyStageBadge> AssemblyTaskScreenState::stages() const {
  // Each entry is label, complete, active. A stage is active when the one before it has its result
  // and it has none: after a scan, "扫描" is complete and "重建" active. More than one can be active:
  // estimating without segmentation leaves "分割" active while "规划" becomes active. A plan that
  // exists but cannot be executed makes "规划" neither.
  const bool serviceReady = health_ && health_->ok;
  return {
      {QStringLiteral("服务"), serviceReady, !serviceReady},
      {QStringLiteral("扫描"), scanResult_.has_value(), serviceReady && !scanResult_},
      {QStringLiteral("重建"), reconstructionResult_.has_value(), scanResult_ && !reconstructionResult_},
      {QStringLiteral("分割"), segmentationResult_.has_value(), reconstructionResult_ && !segmentationResult_},
      {QStringLiteral("估计"), poseEstimate_.has_value(), segmentationResult_ && !poseEstimate_},
      {QStringLiteral("规划"), planExecutable(), poseEstimate_ && !planResult_},
  };
}

QString AssemblyTaskScreenState::stageTitle() const {
  // Tested from the last stage backwards, so the furthest result decides the title. The service's
  // health matters only while there is no scan.
  if (planExecutable()) return QStringLiteral("装配规划就绪");
  // A plan the run's check refuses is not complete: the hint below says why.
  if (planRefusal()) return QStringLiteral("规划未通过检查");
  if (planResult_) return QStringLiteral("规划完成");
  if (poseEstimate_) return QStringLiteral("位姿已估计");
  if (segmentationResult_) return QStringLiteral("分割完成");
  if (reconstructionResult_) return QStringLiteral("重建完成");
  if (!scanResult_) return health_ && health_->ok ? QStringLiteral("等待开始") : QStringLiteral("待连接服务");
  return QStringLiteral("扫描完成");
}

QString AssemblyTaskScreenState::stageHint() const {
  // A running action's label outranks the stage. The order below matches stageTitle and has to
  // stay so, or title and hint would describe different stages.
  if (busy() && busyLabel()) return *busyLabel();
  if (planExecutable()) return QStringLiteral("已生成可执行装配关键帧");
  if (const std::optional<QString> refusal = planRefusal()) return *refusal;
  if (planResult_) return QStringLiteral("已完成规划，但仍需处理拒绝项");
  if (poseEstimate_) return QStringLiteral("工件模型已经和场景完成对齐");
  if (segmentationResult_) return QStringLiteral("请选择正确聚类并继续位姿估计");
  if (reconstructionResult_) return QStringLiteral("点云已重建，下一步进行分割");
  if (scanResult_) return QStringLiteral("采集完成，下一步进行点云重建");
  return QStringLiteral("先检查服务，再选择工件和工序");
}

QString AssemblyTaskScreenState::currentSessionLabel() const {
  // The latest result wins, as it carries the session that the workflow is currently working on.
  if (planResult_) return planResult_->sessionId;
  if (poseEstimate_) return poseEstimate_->sessionId;
  if (segmentationResult_) return segmentationResult_->sessionId;
  if (reconstructionResult_) return reconstructionResult_->sessionId;
  if (scanResult_) return scanResult_->sessionId;
  return QStringLiteral("未创建");
}

std::optional<QString> AssemblyTaskScreenState::_scenePath() const {
  // The segmented scene is preferred; a blank path falls back to the reconstructed scene, and
  // without either there is nothing to load.
  if (segmentationResult_) {
    if (auto path = assemblyNonEmptyTrimmed(segmentationResult_->sceneSegmentedPath)) return path;
  }
  if (reconstructionResult_) return assemblyNonEmptyTrimmed(reconstructionResult_->scenePath);
  return std::nullopt;
}

std::optional<QString> AssemblyTaskScreenState::_sceneVersionKey() const {
  // The generation time serves as the key because it can tell one result from the next even when
  // both use the same path.
  if (segmentationResult_) {
    if (auto key = assemblyNonEmptyTrimmed(segmentationResult_->generatedAt)) return key;
  }
  if (reconstructionResult_) return assemblyNonEmptyTrimmed(reconstructionResult_->generatedAt);
  return std::nullopt;
}

std::optional<QString> AssemblyTaskScreenState::_highlightedClusterPath() const {
  // The estimate's own target comes first, since the service may have picked the cluster itself. A
  // blank path there falls through to the selected cluster.
  if (poseEstimate_ && poseEstimate_->targetClusterPath) {
    if (auto path = assemblyNonEmptyTrimmed(*poseEstimate_->targetClusterPath)) return path;
  }
  if (segmentationResult_ && selectedClusterRank_) {
    for (const PointCloudClusterInfo& cluster : segmentationResult_->clusters) {
      if (cluster.rank == *selectedClusterRank_) return assemblyNonEmptyTrimmed(cluster.path);
    }
  }
  return std::nullopt;
}

const PointCloudClusterInfo* AssemblyTaskScreenState::shownCluster() const {
  // Unlike _highlightedClusterPath, this falls back to the first cluster when no rank is selected
  // or the rank is not listed, so a non-empty segmentation has details to show. The pointer refers
  // into segmentationResult_.
  if (!segmentationResult_ || segmentationResult_->clusters.empty()) return nullptr;
  if (selectedClusterRank_) {
    for (const PointCloudClusterInfo& cluster : segmentationResult_->clusters) {
      if (cluster.rank == *selectedClusterRank_) return &cluster;
    }
  }
  return &segmentationResult_->clusters.front();
}

std::vector<SceneFrameOverlay> AssemblyTaskScreenState::_buildAssemblyOverlays(const std::optional<Pose>& pose) const {
  std::vector<SceneFrameOverlay> frames;
  // The returned reference points into `frames` and may dangle after the next add, so extra fields
  // have to be set before another frame is added.
  const auto add = [&](const char* label, const PoseMatrix& matrix, std::uint32_t rgb, double axisScale) -> SceneFrameOverlay& {
    SceneFrameOverlay frame;
    frame.label = QString::fromUtf8(label);
    frame.poseMatrix = matrix;
    // Adds full opacity to a plain RGB value: 0xEF4444 becomes 0xFFEF4444.
    frame.color = 0xFF000000u | rgb;
    frame.axisScale = axisScale;
    frames.push_back(std::move(frame));
    return frames.back();
  };
  // Without a known pose the end-effector frame is left out rather than drawn at the origin.
  if (const std::optional<PoseMatrix> eef = _poseToMatrix(pose)) add("当前末端", *eef, 0xEF4444, 0.95);
  if (poseEstimate_) add("工件坐标系", poseEstimate_->objectPose.matrix, 0xF59E0B, 1.0);
  // The fixture and target frames come from the plan itself, so they are shown even when it has no
  // candidate.
  if (planResult_) {
    add("夹具坐标系", planResult_->process.fixtureFrameInBase.matrix, 0x60A5FA, 1.0);
    add("目标工件", planResult_->targetObjectPose.matrix, 0x22C55E, 1.0);
  }
  if (const AssemblyPlanCandidate* candidate = selectedCandidate()) {
    // Only the grasp frame carries the ghost gripper, opened to the candidate's width.
    SceneFrameOverlay& grasp = add("抓取位", candidate->graspPose.matrix, 0xF97316, 1.0);
    grasp.showGhostGripper = true;
    grasp.gripperWidthMm = candidate->gripperWidthMm;
    add("夹取点", candidate->graspPointPose.matrix, 0xFB7185, 0.75);
    add("放置位", candidate->placePose.matrix, 0xE11D48, 0.9);
    // Not every candidate has a separate insertion pose; without one the sequence ends at the
    // place frame.
    if (candidate->insertionPose) add("插装位", candidate->insertionPose->matrix, 0x8B5CF6, 0.9);
  }
  return frames;
}

}  // namespace core
