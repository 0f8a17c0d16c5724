#pragma once

// The print-bed pickup page ("打印板取件"), a route the function panel pushes: a header bar over
// a scrolling body with the stage card, the status banner, the four summary cards, the plate's
// 3D view with the job's key frames, the service card, the printer and recipe choice, the
// printer's readiness and the workflow buttons. From 1180 of content width the body stands in
// two columns (5 : 6; the controls left, the summary and the 3D view right), else in one. Its
// state and every action live in PrintBedPickupScreenState; the widgets are refreshed from it on
// each change, and the 3D view's frames also follow the arm's end-effector pose (at most once per
// frame of the 3D views however fast poses arrive).
//
// Component keys: "pickup.back", "pickup.title", "pickup.list", "pickup.card.stage",
// "pickup.stage", "pickup.stage-detail", "pickup.banner", "pickup.notice", "pickup.error",
// "pickup.summary", "pickup.metric.<stage|recipe|pose|plan>" (with ".value" and ".detail"),
// "pickup.card.scene", "pickup.chip.model", "pickup.chip.frames", "pickup.chip.hint",
// "pickup.scene", "pickup.card.service", "pickup.check-service", "pickup.refresh-catalogs",
// "pickup.health", "pickup.card.selection", "pickup.printer", "pickup.recipe",
// "pickup.selection-summary", "pickup.card.ready", "pickup.check-ready", "pickup.mark-ready",
// "pickup.ready.state", "pickup.ready.mode", "pickup.ready.nozzle", "pickup.ready.bed",
// "pickup.ready.reasons", "pickup.card.workflow", "pickup.one-click", "pickup.execute",
// "pickup.workflow-busy".

#include "core/scene/point_cloud_scene_frames.h"
#include "core/screens/print_bed_pickup/print_bed_pickup_screen_state.h"
#include "core/widgets/point_cloud_scene_view/frame_paced_rebuild.h"
#include "core/widgets/shell/shell_page.h"

#include <QPointer>

#include <vector>

class LumaverilComboBox;
class LumaverilDialogButton;
class LumaverilInsetBox;
class LumaverilLabel;
class LumaverilParagraph;
class QBoxLayout;
class QGridLayout;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace core {
class PointCloudSceneView;
}

namespace print_bed_pickup_page {
class InfoChip;
class MetricCard;
}  // namespace print_bed_pickup_page

class PrintBedPickupScreen : public ShellPage {
  Q_OBJECT

 public:
  // Content width from which the body stands in two columns.
  static constexpr int kWideLayoutWidth = 1180;
  // Summary width from which the metric cards stand two per row.
  static constexpr int kSummaryTwoPerRowWidth = 540;
  static constexpr int kSceneHeightWide = 500;
  static constexpr int kSceneHeightNarrow = 400;
  static constexpr int kSceneHeightMobile = 340;

  // On the application's container.
  explicit PrintBedPickupScreen(QWidget* parent = nullptr);
  // `liveView` false leaves the 3D view out (a plain panel in its place).
  explicit PrintBedPickupScreen(platform::ProviderContainer& container, QWidget* parent = nullptr, bool liveView = true);
  ~PrintBedPickupScreen() override;

  core::PrintBedPickupScreenState& state() { return *state_; }
  core::PointCloudSceneView* sceneView() const;
  // The frames last handed to the 3D view.
  const std::vector<core::SceneFrameOverlay>& overlayFrames() const { return overlays_; }
  bool wideLayout() const { return wide_; }
  int summaryCardsPerRow() const { return summaryColumns_; }
  int sceneHeight() const;
  // The body scrolls (false while the pointer is over the 3D view).
  bool listScrolls() const;
  // How often the 3D view's frames were rebuilt.
  int overlayBuilds() const { return overlayBuilds_; }
  // Whether a rebuild of the frames waits for the next frame of the 3D views.
  bool overlayRebuildPending() const { return sceneRebuild_.pending(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildStageCard();
  QWidget* buildBanner();
  QWidget* buildSummary();
  QWidget* buildSceneCard();
  QWidget* buildServiceCard();
  QWidget* buildSelectionCard();
  QWidget* buildReadyCard();
  QWidget* buildWorkflowCard();
  void arrange();
  void arrangeSummary();
  void refresh();
  void refreshSummary();
  void refreshSelection();
  void refreshReady();
  void refreshScene();

  platform::ProviderContainer& container_;
  core::PrintBedPickupScreenState* state_ = nullptr;  // a child
  platform::ProviderListener* listener_ = nullptr;
  bool liveView_ = true;
  bool arranged_ = false;
  bool wide_ = false;
  int summaryColumns_ = 0;
  int overlayBuilds_ = 0;
  // The frames follow the arm's pose at most once per frame of the 3D views.
  core::FramePacedRebuild sceneRebuild_{[this] { refreshScene(); }};
  std::vector<core::SceneFrameOverlay> overlays_;

  QScrollArea* list_ = nullptr;
  QVBoxLayout* body_ = nullptr;
  QWidget* columns_ = nullptr;
  QBoxLayout* columnsRow_ = nullptr;
  // Cards.
  QWidget* stageCard_ = nullptr;
  QWidget* banner_ = nullptr;
  QWidget* summary_ = nullptr;
  QWidget* sceneCard_ = nullptr;
  QWidget* serviceCard_ = nullptr;
  QWidget* selectionCard_ = nullptr;
  QWidget* readyCard_ = nullptr;
  QWidget* workflowCard_ = nullptr;
  // Stage card and banner.
  LumaverilLabel* stageText_ = nullptr;
  LumaverilLabel* stageDetail_ = nullptr;
  LumaverilInsetBox* noticeBox_ = nullptr;
  LumaverilParagraph* noticeText_ = nullptr;
  LumaverilInsetBox* errorBox_ = nullptr;
  LumaverilParagraph* errorText_ = nullptr;
  // Summary.
  QGridLayout* summaryGrid_ = nullptr;
  std::vector<print_bed_pickup_page::MetricCard*> metrics_;
  // Scene card.
  print_bed_pickup_page::InfoChip* modelChip_ = nullptr;
  print_bed_pickup_page::InfoChip* framesChip_ = nullptr;
  QWidget* sceneHolder_ = nullptr;
  QPointer<core::PointCloudSceneView> scene_;
  // Service card.
  LumaverilDialogButton* checkServiceButton_ = nullptr;
  LumaverilDialogButton* refreshCatalogsButton_ = nullptr;
  LumaverilLabel* healthText_ = nullptr;
  // Selection card.
  LumaverilComboBox* printerBox_ = nullptr;
  LumaverilComboBox* recipeBox_ = nullptr;
  LumaverilLabel* selectionSummary_ = nullptr;
  QString printersShown_;
  QString recipesShown_;
  // Ready card.
  LumaverilDialogButton* checkReadyButton_ = nullptr;
  LumaverilDialogButton* markReadyButton_ = nullptr;
  QWidget* readyChips_ = nullptr;
  print_bed_pickup_page::InfoChip* readyChip_ = nullptr;
  print_bed_pickup_page::InfoChip* modeChip_ = nullptr;
  print_bed_pickup_page::InfoChip* nozzleChip_ = nullptr;
  print_bed_pickup_page::InfoChip* bedChip_ = nullptr;
  LumaverilLabel* reasonsText_ = nullptr;
  // Workflow card.
  LumaverilDialogButton* oneClickButton_ = nullptr;
  LumaverilDialogButton* executeButton_ = nullptr;
  LumaverilLabel* workflowBusy_ = nullptr;
};
