#pragma once

// What the assembly page ("工件装配") knows and does, without its widgets: the planning inputs,
// the service results (health, the parts and processes catalogs), the arm-derived results of the
// chain (scan, reconstruction, segmentation, pose estimate, plan, the chosen cluster, a recorded
// place pose), the selections, and every service-side step:
//
//   check the service → load the catalogs → scan with the wrist camera → reconstruct the scene
//   → segment it into clusters → estimate the selected part's pose → plan the selected process
//
// and one-click planning, which runs the whole chain as one action on a new arm task. Every
// action goes through the job state's runner (one at a time, busy label, error text, the owner
// released at the end); the steps that belong to the arm's scan carry the page's arm task and end
// without a word once it is gone (another arm selected, a reconnect, a restarted runtime, the page
// left). Everything runs on the UI event loop; `changed()` follows every state update.
//
//   AssemblyTaskScreenState state(container);
//   state.routeActive = [page] { return PageNavigator::isRouteActive(page); };
//   state.start();
//   platform::detach(state._runOneClickPlanning());
//   state.dispose();

#include "core/providers/pose.h"
#include "core/scene/point_cloud_scene_frames.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"
#include "core/services/workstation/assembly_service_models.h"
#include "core/services/workstation_jobs/assembly_job_state.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace core {

// Voxel sizes of the segmentation, in this order.
enum class AssemblySegmentationPreset { fast, standard, fine };
struct AssemblySegmentationPresetInfo {
  AssemblySegmentationPreset preset;
  QString label;
  double voxelSize;  // metres
};
const std::array<AssemblySegmentationPresetInfo, 3>& assemblySegmentationPresets();

// The six stages of the chain as the stage strip shows them, in order.
struct AssemblyStageBadge {
  QString label;
  bool complete = false;
  bool active = false;
  bool operator==(const AssemblyStageBadge&) const = default;
};

// "N/A" for fewer than three values, else "(x, y, z)" with three decimals.
QString _formatTranslation(const std::vector<double>& values);

class AssemblyTaskScreenState : public AssemblyJobState {
  Q_OBJECT

 public:
  static inline const QString kOwnerPrefix = QStringLiteral("tessel_gui:assembly:");
  explicit AssemblyTaskScreenState(platform::ProviderContainer& container, QObject* parent = nullptr);
  ~AssemblyTaskScreenState() override;

  // The process-wide page counter: each new page takes its value into the owner tag.
  static std::int64_t& pageCounter();

  // ---- Input fields --------------------------------------------------------------------------

  const QString& serviceUrlText() const { return serviceUrl_; }
  const QString& captureCountText() const { return captureCount_; }
  const QString& intervalText() const { return interval_; }
  const QString& settleText() const { return settle_; }
  const QString& voxelText() const { return voxel_; }
  void setCaptureCountText(const QString& text) { captureCount_ = text; }
  void setIntervalText(const QString& text) { interval_ = text; }
  void setSettleText(const QString& text) { settle_ = text; }
  void setVoxelText(const QString& text) { voxel_ = text; }

  // ---- Operations (none fails to its caller) -------------------------------------------------

  QCoro::Task<void> _refreshHealth();
  QCoro::Task<void> _refreshCatalogs();
  QCoro::Task<void> _handlePartChanged(std::optional<QString> partId);
  void _handleProcessChanged(const QString& processId);
  void _handleClusterChanged(std::int64_t rank);
  void _applySegmentationPreset(AssemblySegmentationPreset preset);
  bool _isSegmentationPresetSelected(AssemblySegmentationPreset preset) const;
  void setRemoveTablePlane(bool remove);
  void setPointerInScene(bool inScene);

  QCoro::Task<void> _startScan();
  QCoro::Task<void> _runReconstruction();
  QCoro::Task<void> _runSegmentation();
  QCoro::Task<void> _estimatePose();
  QCoro::Task<void> _planProcess();
  QCoro::Task<void> _runOneClickPlanning();

  // ---- Inner steps: each fails on a failure and leaves its result in the state ----------------

  QCoro::Task<void> _refreshHealthInternal(QString serviceBaseUrl, WorkstationArmTaskPtr task = nullptr);
  QCoro::Task<void> _refreshCatalogsInternal(QString serviceBaseUrl, WorkstationArmTaskPtr task = nullptr);
  QCoro::Task<void> _startScanInternal(WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs);
  QCoro::Task<void> _runReconstructionInternal(WorkstationArmTaskPtr task, QString serviceBaseUrl);
  QCoro::Task<void> _runSegmentationInternal(WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs);
  QCoro::Task<void> _estimatePoseInternal(WorkstationArmTaskPtr task, QString serviceBaseUrl);
  QCoro::Task<void> _planProcessInternal(WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs);

  AssemblyPlanningInputs _capturePlanningInputs() const override;
  // The trimmed text as a decimal integer, else 8.
  static std::int64_t _parseInt(const QString& text);
  // The trimmed text as a finite number, else `fallback`.
  static double _parseDouble(const QString& text, double fallback);

  // ---- State (read-only for the widgets and tests) -------------------------------------------

  const std::optional<AssemblyServiceHealth>& health() const { return health_; }
  const std::optional<AssemblyPartsCatalog>& partsCatalog() const { return partsCatalog_; }
  const std::optional<AssemblyProcessesCatalog>& processesCatalog() const { return processesCatalog_; }
  const std::optional<QString>& selectedPartId() const { return selectedPartId_; }
  const std::optional<QString>& selectedProcessId() const { return selectedProcessId_; }
  bool removeTablePlane() const { return removeTablePlane_; }
  bool pointerInScene() const { return pointerInScene_; }

  // ---- Derived values ------------------------------------------------------------------------

  QString _serviceBaseUrl() const { return serviceUrl_.trimmed(); }
  const AssemblyPartSpec* _selectedPart() const;
  const AssemblyProcessSpec* _selectedProcess() const;
  // The plan's selected candidate, or none.
  const AssemblyPlanCandidate* selectedCandidate() const;
  // The stage strip, title and hint. A plan counts as ready only when "执行" is offered for it
  // (planExecutable()); the hint of a refused one is its refusal.
  std::vector<AssemblyStageBadge> stages() const;
  QString stageTitle() const;
  QString stageHint() const;
  // The session the results belong to ("未创建" without any).
  QString currentSessionLabel() const;

  // What the 3D view shows.
  std::optional<QString> _scenePath() const;
  std::optional<QString> _sceneVersionKey() const;
  std::optional<QString> _highlightedClusterPath() const;
  // The frames of the work area for the end-effector pose `pose` (none: no "当前末端").
  std::vector<SceneFrameOverlay> _buildAssemblyOverlays(const std::optional<Pose>& pose) const;
  // The cluster the selector and the centre/size lines show: the one of the selected rank, else
  // the first; none without clusters.
  const PointCloudClusterInfo* shownCluster() const;

 private:
  using ChainStep =
      std::function<QCoro::Task<void>(AssemblyTaskScreenState&, WorkstationArmTaskPtr, AssemblyPlanningInputs)>;
  // A chain step as the page starts it: nothing while busy; the failed guard's text, if any, as
  // the error; else the arm task (a new one for a new scan), the inputs taken now, and `inner`
  // in the runner under `label`.
  QCoro::Task<void> runChainStep(QString label, bool newScan, std::optional<QString> failedGuard, ChainStep inner);
  // One-click planning's body: health, catalogs, then the five inner steps on `task`.
  QCoro::Task<void> oneClickChain(WorkstationArmTaskPtr task, AssemblyPlanningInputs inputs);
  // A failed guard: the text as the error, nothing else.
  void guardFailed(const QString& text);

  // Input fields.
  QString serviceUrl_;
  QString captureCount_ = QStringLiteral("8");
  QString interval_ = QStringLiteral("0.8");
  QString settle_ = QStringLiteral("0.3");
  QString voxel_ = QStringLiteral("0.003");

  std::optional<AssemblyServiceHealth> health_;
  std::optional<AssemblyPartsCatalog> partsCatalog_;
  std::optional<AssemblyProcessesCatalog> processesCatalog_;
  std::optional<QString> selectedPartId_;
  std::optional<QString> selectedProcessId_;
  bool removeTablePlane_ = true;
  bool pointerInScene_ = false;
};

}  // namespace core
