#pragma once

// What the print-bed pickup page knows and does, without its widgets: the service's health, the
// printer and recipe catalogs and the choice among them, and the steps that lead to a plan (the
// printer's readiness, the plate scan, the print's pose estimate, the pickup plan). The results of
// those steps, the execution of the plan and the arm side (the arm task, the action runner, the
// owner releases) are the pickup job state's; every action runs through its `_runAction`, which
// leaves the notice in place when an action starts.
//
//   PrintBedPickupScreenState state(container);
//   state.routeActive = [page] { return routeStillActive(page); };
//   state.start();                                  // the arm replacement listeners
//   platform::detach(state._refreshCatalogs());     // a button
//   state.choosePrinter(id);                        // the printer drop-down
//   platform::detach(state._runOneClickPlanning()); // health, catalogs, ready gate, scan, estimate, plan
//   state.dispose();                                // the page is left
//
// Every step reads the service base address afresh (trimmed) and the service client from its
// provider, and drops its result when the page has become inactive or the arm task it belongs
// to is no longer current. Everything runs on the UI event loop.

#include "core/scene/point_cloud_scene_frames.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"
#include "core/services/workstation/print_bed_pickup_models.h"
#include "core/services/workstation_jobs/print_bed_pickup_job_state.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
}

namespace core {

inline const QString kPrintBedPickupOwnerTagPrefix = QStringLiteral("tessel_gui:print_bed_pickup:");

// The workflow stage the results reach, as the stage card and the first summary card show it.
QString printBedPickupStageText(const std::optional<PrintBedPickupReadyCheck>& readyCheck,
                                const std::optional<PointCloudScanResult>& scan,
                                const std::optional<PrintBedPickupPoseEstimateResult>& estimate,
                                const std::optional<PrintBedPickupPlanResult>& plan);

// The frames the 3D view draws, in this order and only when present: the current end effector,
// the build plate of the selected printer, the print, and the selected candidate's grasp (with a
// ghost gripper opened to its width), grasp point, lift and outfeed place poses.
std::vector<SceneFrameOverlay> printBedPickupOverlays(const std::optional<Pose>& endEffector,
                                                      const std::optional<PrintBedPickupPrinterProfile>& printer,
                                                      const std::optional<PrintBedPickupPoseEstimateResult>& estimate,
                                                      const std::optional<PrintBedPickupPlanResult>& plan);

class PrintBedPickupScreenState : public PrintBedPickupJobState {
  Q_OBJECT

 public:
  explicit PrintBedPickupScreenState(platform::ProviderContainer& container, QObject* parent = nullptr);

  // ---- Service address -----------------------------------------------------------------------

  // The text of the service address: the workstation service's address when the page was made
  // (the page shows no field for it, so it keeps that value unless a caller sets another).
  const QString& serviceUrlText() const { return serviceUrl_; }
  void setServiceUrlText(const QString& text) { serviceUrl_ = text; }
  QString _serviceBaseUrl() const override { return serviceUrl_.trimmed(); }

  // ---- Button entries (each one action through the runner; never fail) -----------------------

  QCoro::Task<void> _refreshHealth();
  QCoro::Task<void> _refreshCatalogs();
  QCoro::Task<void> _checkReady();
  // Without a selected printer: "请先选择打印机" as the error at once, nothing sent.
  QCoro::Task<void> _markReady();
  QCoro::Task<void> _runOneClickPlanning();

  // ---- Selection handlers --------------------------------------------------------------------

  // Clears the recipe choice, the readiness and the results; then loads the printer's recipes
  // and selects the first (an action of its own, when a printer was chosen).
  QCoro::Task<void> choosePrinter(std::optional<QString> printerId);
  // Clears the scan, the estimate and the plan; the readiness stays.
  void chooseRecipe(std::optional<QString> recipeId);
  // The pointer entered or left the 3D view.
  void setPointerInScene(bool inScene);

  // ---- Internal steps (given the base address; fail on a service error or a missing step) ---

  QCoro::Task<void> _refreshHealthInternal(QString baseUrl, WorkstationArmTaskPtr task = nullptr);
  QCoro::Task<void> _refreshCatalogsInternal(QString baseUrl, WorkstationArmTaskPtr task = nullptr);
  QCoro::Task<void> _checkReadyInternal(QString baseUrl, WorkstationArmTaskPtr planningTask = nullptr,
                                        bool showStatus = false);
  QCoro::Task<void> _startScanInternal(QString baseUrl, WorkstationArmTaskPtr task);
  QCoro::Task<void> _estimatePoseInternal(QString baseUrl, WorkstationArmTaskPtr task);
  QCoro::Task<void> _planInternal(QString baseUrl, WorkstationArmTaskPtr task);

  // ---- State ---------------------------------------------------------------------------------

  const std::optional<PrintBedPickupHealth>& health() const { return health_; }
  const std::optional<PrintBedPickupPrintersCatalog>& printersCatalog() const { return printersCatalog_; }
  const std::optional<PrintBedPickupRecipesCatalog>& recipesCatalog() const { return recipesCatalog_; }
  const std::optional<QString>& selectedPrinterId() const { return selectedPrinterId_; }
  const std::optional<QString>& selectedRecipeId() const { return selectedRecipeId_; }
  bool pointerInScene() const { return pointerInScene_; }

  // ---- Derived values ------------------------------------------------------------------------

  std::optional<PrintBedPickupPrinterProfile> _selectedPrinter() const;
  std::optional<PrintBedPickupRecipe> _selectedRecipe() const;
  // The stage of the results; a plan counts only when "执行取件" is offered for it (planExecutable()).
  QString stageText() const;
  // The plan's selected candidate, or none.
  const PrintBedPickupPlanCandidate* selectedCandidate() const;

 private:
  // The chain of one-click planning, each step run to its end and the task required after each.
  QCoro::Task<void> _oneClickChain(QString baseUrl, WorkstationArmTaskPtr task);

  QString serviceUrl_;
  std::optional<PrintBedPickupHealth> health_;
  std::optional<PrintBedPickupPrintersCatalog> printersCatalog_;
  std::optional<PrintBedPickupRecipesCatalog> recipesCatalog_;
  std::optional<QString> selectedPrinterId_;
  std::optional<QString> selectedRecipeId_;
  bool pointerInScene_ = false;
};

}  // namespace core
