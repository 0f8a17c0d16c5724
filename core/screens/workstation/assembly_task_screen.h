#pragma once

// The assembly page ("工件装配"), a route the function panel pushes: a header with the back
// button over a scrolling body with the stage strip (title, hint, the six stage badges), the
// status banner, and the cards "服务状态", "工件与工序", "流程操作" (input fields, segmentation
// presets, "去桌面", the eight workflow buttons), "分割聚类", the four summary cards and
// "装配 3D 视图" (the scene, the chosen cluster, the aligned model and the labelled frames of
// the plan, with the arm). From a body width of 1180 the cards stand in two columns (5 : 6);
// narrower, in one column with the summary and the 3D view first. Its state and every operation
// live in AssemblyTaskScreenState; the widgets are refreshed from it on each change. The frame
// "当前末端" follows the arm's pose, rebuilt at most once per frame of the 3D views.
//
// Component keys: "assembly.back", "assembly.title", "assembly.body", "assembly.stage",
// "assembly.stage.title", "assembly.stage.hint", "assembly.stage.badge.<label>" (properties
// "complete", "active"), "assembly.banner.error", "assembly.banner.notice", "assembly.card.<name>",
// "assembly.check-service", "assembly.refresh-catalogs", "assembly.health.status",
// "assembly.health.sources", "assembly.part", "assembly.process", "assembly.chip.wrist",
// "assembly.chip.fixed", "assembly.part-summary", "assembly.place-recorded",
// "assembly.capture-count", "assembly.interval", "assembly.settle", "assembly.voxel",
// "assembly.preset.<fast|standard|fine>", "assembly.remove-table", "assembly.one-click",
// "assembly.scan", "assembly.reconstruct", "assembly.segment", "assembly.estimate",
// "assembly.plan", "assembly.record-place", "assembly.execute", "assembly.busy-label",
// "assembly.cluster", "assembly.cluster-detail", "assembly.clusters-empty", "assembly.summary",
// "assembly.metric.<stage|part|estimate|plan>" (".value", ".detail"), "assembly.scene.model-chip",
// "assembly.scene.frames-chip", "assembly.scene.hint-chip", "assembly.scene".

#include "core/screens/workstation/assembly_task_screen_state.h"
#include "core/widgets/point_cloud_scene_view/frame_paced_rebuild.h"
#include "core/widgets/shell/shell_page.h"

#include <QPointer>

#include <array>
#include <memory>

class LumaverilComboBox;
class LumaverilDialogButton;
class LumaverilInsetBox;
class LumaverilLabel;
class LumaverilParagraph;
class QAbstractButton;
class QGridLayout;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace core {
class PointCloudSceneView;
}

class AssemblyTaskScreen : public ShellPage {
  Q_OBJECT

 public:
  // The body's width from which the two-column layout is used.
  static constexpr int kWideLayoutWidth = 1180;
  // The summary cards share a row from this width of the grid on.
  static constexpr int kSummaryTwoColumnWidth = 540;
  static constexpr int kWideSceneHeight = 500;
  static constexpr int kNarrowSceneHeight = 400;
  static constexpr int kMobileSceneHeight = 340;

  // On the application's container.
  explicit AssemblyTaskScreen(QWidget* parent = nullptr);
  // `liveView` false leaves the 3D view out (a plain panel in its place).
  explicit AssemblyTaskScreen(platform::ProviderContainer& container, QWidget* parent = nullptr, bool liveView = true);
  ~AssemblyTaskScreen() override;

  core::AssemblyTaskScreenState& state() { return *state_; }
  core::PointCloudSceneView* sceneView() const;
  bool wideLayout() const { return wide_; }
  int sceneHeight() const;
  int summaryColumns() const { return summaryColumns_; }
  // The body scrolls (false while the pointer is over the 3D view).
  bool bodyScrolls() const;
  // The overlay frames as last handed to the 3D view, and how often they were rebuilt.
  const std::vector<core::SceneFrameOverlay>& overlayFrames() const { return overlays_; }
  std::uint64_t overlayRebuilds() const { return overlayRebuilds_; }
  // How often the page refreshed from its state.
  int refreshCount() const { return refreshCount_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildStageStrip();
  QWidget* buildServiceCard();
  QWidget* buildPartsCard();
  QWidget* buildWorkflowCard();
  QWidget* buildClustersCard();
  QWidget* buildSummaryGrid();
  QWidget* buildSceneCard();
  // Places the cards for the body's width (wide or narrow), and the 3D view's height.
  void arrange();
  void arrangeSummary();
  void refresh();
  void refreshStages();
  void refreshSelectors();
  void refreshClusters();
  void refreshSummary();
  // What follows the end-effector pose: the overlay frames and the buttons that need the pose.
  void refreshPose();
  std::optional<core::Pose> currentPose() const;

  platform::ProviderContainer& container_;
  core::AssemblyTaskScreenState* state_ = nullptr;  // a child
  platform::ProviderListener* listener_ = nullptr;
  std::unique_ptr<core::FramePacedRebuild> poseRebuild_;
  bool liveView_ = true;
  bool wide_ = false;
  bool mobile_ = false;
  bool arranged_ = false;
  int summaryColumns_ = 0;
  int refreshCount_ = 0;
  std::uint64_t overlayRebuilds_ = 0;
  std::vector<core::SceneFrameOverlay> overlays_;
  std::optional<core::Pose> shownPose_;  // the pose the frames were last built with
  bool poseMovedWhileHidden_ = false;     // the frames wait for the page to be shown again

  QScrollArea* body_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* contentColumn_ = nullptr;

  // Stage strip and banner.
  QWidget* stageStrip_ = nullptr;
  LumaverilLabel* stageTitle_ = nullptr;
  LumaverilLabel* stageHint_ = nullptr;
  std::vector<QWidget*> badges_;
  LumaverilInsetBox* errorBanner_ = nullptr;
  LumaverilParagraph* errorText_ = nullptr;
  LumaverilInsetBox* noticeBanner_ = nullptr;
  LumaverilParagraph* noticeText_ = nullptr;

  // Cards.
  QWidget* serviceCard_ = nullptr;
  LumaverilDialogButton* checkButton_ = nullptr;
  LumaverilDialogButton* catalogButton_ = nullptr;
  LumaverilLabel* healthStatus_ = nullptr;
  LumaverilLabel* healthSources_ = nullptr;

  QWidget* partsCard_ = nullptr;
  LumaverilComboBox* partBox_ = nullptr;
  LumaverilComboBox* processBox_ = nullptr;
  QString partsShown_;
  QString processesShown_;
  LumaverilLabel* partSummary_ = nullptr;
  LumaverilLabel* placeRecorded_ = nullptr;

  QWidget* workflowCard_ = nullptr;
  QLineEdit* countField_ = nullptr;
  QLineEdit* intervalField_ = nullptr;
  QLineEdit* settleField_ = nullptr;
  QLineEdit* voxelField_ = nullptr;
  std::array<QAbstractButton*, 3> presetChips_{};
  QAbstractButton* tableChip_ = nullptr;
  LumaverilDialogButton* oneClickButton_ = nullptr;
  LumaverilDialogButton* scanButton_ = nullptr;
  LumaverilDialogButton* reconstructButton_ = nullptr;
  LumaverilDialogButton* segmentButton_ = nullptr;
  LumaverilDialogButton* estimateButton_ = nullptr;
  LumaverilDialogButton* planButton_ = nullptr;
  LumaverilDialogButton* recordButton_ = nullptr;
  LumaverilDialogButton* executeButton_ = nullptr;
  LumaverilLabel* busyLabel_ = nullptr;

  QWidget* clustersCard_ = nullptr;
  LumaverilComboBox* clusterBox_ = nullptr;
  QString clustersShown_;
  LumaverilLabel* clusterDetail_ = nullptr;
  LumaverilLabel* clustersEmpty_ = nullptr;

  QWidget* summary_ = nullptr;
  QGridLayout* summaryGrid_ = nullptr;
  std::array<QWidget*, 4> metrics_{};
  std::array<LumaverilLabel*, 4> metricValues_{};
  std::array<LumaverilLabel*, 4> metricDetails_{};

  QWidget* sceneCard_ = nullptr;
  LumaverilLabel* modelChip_ = nullptr;
  LumaverilLabel* framesChip_ = nullptr;
  QWidget* sceneHolder_ = nullptr;
  QPointer<core::PointCloudSceneView> scene_;
};
