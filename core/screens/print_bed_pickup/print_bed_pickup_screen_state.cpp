/*
 * Turns a chosen printer and recipe into a pickup plan. A button entry hands its work to
 * `_runAction`; the `...Internal` steps call the pickup service and store the reply inside
 * `setState`. The steps feed each other through the stored results: the estimate needs the scan's
 * session, the plan needs the estimate's session, and a new result clears the ones built on its
 * predecessor. After a reply arrives, a step first checks that the object still exists, then that
 * its arm task still holds, and only then writes. One-click planning runs the same steps in order
 * under a single arm task.
 */
#include "core/screens/print_bed_pickup/print_bed_pickup_screen_state.h"

#include "core/communication/robot_requests.h"
#include "core/services/vision/capture_runtime_service.h"
#include "core/services/workstation/print_bed_pickup_service.h"
#include "core/services/workstation/workstation_service_address.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QPointer>

#include <utility>

namespace core {

namespace {

// One counter for every pickup page of the process: each page's owner tag is its own.
std::int64_t gPageCounter = 1;

// Used on two paths: `_markReady` puts it in the error field itself, while `_checkReadyInternal`
// throws it for the runner to handle.
const QString kChoosePrinterFirst = QStringLiteral("请先选择打印机");

// A state destroyed during a wait ends the step as an expired job (the runner then says nothing).
void ensureAlive(const QPointer<PrintBedPickupScreenState>& self) {
  // A QPointer turns null when its QObject is destroyed. Call this straight after a `co_await`,
  // before touching a member: the resumed coroutine may outlive the state.
  if (!self) throw WorkstationArmTaskExpired();
}

// Returns a copy, so the result stays valid when the catalog it came from is replaced. With
// duplicate ids the first entry wins.
template <typename T, typename Pred>
std::optional<T> firstWhere(const std::vector<T>& items, Pred pred) {
  for (const T& item : items) {
    if (pred(item)) return item;
  }
  return std::nullopt;
}

// Keeps the choice while the new catalog still lists it, otherwise falls back to the first entry.
// With printers A and B, a kept B stays B, while a kept C or no choice gives A.
std::optional<QString> keptOrFirstPrinter(const std::optional<QString>& kept, const PrintBedPickupPrintersCatalog& catalog) {
  for (const PrintBedPickupPrinterProfile& printer : catalog.printers) {
    if (kept && printer.printerId == *kept) return kept;
  }
  // Must come before `front()`, which is undefined on an empty vector.
  if (catalog.printers.empty()) return std::nullopt;
  return catalog.printers.front().printerId;
}

// The same rule for recipes. The match is by id alone, so a recipe id that also exists in another
// printer's list stays selected.
std::optional<QString> keptOrFirstRecipe(const std::optional<QString>& kept, const PrintBedPickupRecipesCatalog& catalog) {
  for (const PrintBedPickupRecipe& recipe : catalog.recipes) {
    if (kept && recipe.recipeId == *kept) return kept;
  }
  if (catalog.recipes.empty()) return std::nullopt;
  return catalog.recipes.front().recipeId;
}

// The label is taken as UTF-8 bytes because the callers pass Chinese text as narrow literals.
SceneFrameOverlay frame(const char* label, const PoseMatrix& pose, std::uint32_t color, double axisScale) {
  SceneFrameOverlay overlay;
  overlay.label = QString::fromUtf8(label);
  overlay.poseMatrix = pose;
  overlay.color = color;
  overlay.axisScale = axisScale;
  return overlay;
}

}  // namespace

// Tests the results from the last step back to the first, so the furthest one names the stage.
// With an estimate and a plan that has no candidate, the text is the estimate's.
QString printBedPickupStageText(const std::optional<PrintBedPickupReadyCheck>& readyCheck,
                                const std::optional<PointCloudScanResult>& scan,
                                const std::optional<PrintBedPickupPoseEstimateResult>& estimate,
                                const std::optional<PrintBedPickupPlanResult>& plan) {
  if (plan && plan->selectedPlan) return QStringLiteral("取件规划就绪");
  if (estimate) return QStringLiteral("板面位姿已估计");
  if (scan) return QStringLiteral("板面扫描完成");
  if (readyCheck && readyCheck->ready) return QStringLiteral("等待取件规划");
  return QStringLiteral("等待打印机就绪");
}

std::vector<SceneFrameOverlay> printBedPickupOverlays(const std::optional<Pose>& endEffector,
                                                      const std::optional<PrintBedPickupPrinterProfile>& printer,
                                                      const std::optional<PrintBedPickupPoseEstimateResult>& estimate,
                                                      const std::optional<PrintBedPickupPlanResult>& plan) {
  std::vector<SceneFrameOverlay> frames;
  // An end-effector pose that yields no matrix adds no frame, and the others are still drawn.
  if (const std::optional<PoseMatrix> current = _poseToMatrix(endEffector)) {
    frames.push_back(frame("当前末端", *current, 0xFF38BDF8, 0.08));
  }
  if (printer) frames.push_back(frame("打印板坐标系", printer->buildPlateFrameAtPickupInBase.matrix, 0xFFF59E0B, 0.1));
  if (estimate) frames.push_back(frame("打印件坐标系", estimate->objectPose.matrix, 0xFF22C55E, 0.08));
  if (plan && plan->selectedPlan) {
    const PrintBedPickupPlanCandidate& candidate = *plan->selectedPlan;
    // `frame()` fills only label, pose, colour and axis size. The ghost gripper and its width are
    // set here, before `push_back` copies the overlay into the list.
    SceneFrameOverlay grasp = frame("抓取位", candidate.graspPose.matrix, 0xFFA78BFA, 0.1);
    grasp.showGhostGripper = true;
    grasp.gripperWidthMm = candidate.gripperWidthMm;
    frames.push_back(grasp);
    frames.push_back(frame("夹取点", candidate.graspPointPose.matrix, 0xFFF97316, 0.08));
    frames.push_back(frame("离板抬起", candidate.initialLiftPose.matrix, 0xFF14B8A6, 0.08));
    frames.push_back(frame("出料放置位", candidate.outfeedPlacePose.matrix, 0xFFEAB308, 0.08));
  }
  return frames;
}

PrintBedPickupScreenState::PrintBedPickupScreenState(platform::ProviderContainer& container, QObject* parent)
    : PrintBedPickupJobState(container, takeOwnerTag(kPrintBedPickupOwnerTagPrefix, gPageCounter), parent),
      serviceUrl_(container.read(workstationServiceBaseUrlProvider)) {}

// ---------------------------------------------------------------------------------------------
// Derived values

std::optional<PrintBedPickupPrinterProfile> PrintBedPickupScreenState::_selectedPrinter() const {
  // Nothing is returned for an id that the catalog doesn't hold either: `choosePrinter` stores the
  // id without looking it up.
  if (!printersCatalog_ || !selectedPrinterId_) return std::nullopt;
  return firstWhere(printersCatalog_->printers,
                    [&](const PrintBedPickupPrinterProfile& p) { return p.printerId == *selectedPrinterId_; });
}

// Empty between a change of printer and the arrival of its recipes, since `choosePrinter` resets
// the recipe id first.
std::optional<PrintBedPickupRecipe> PrintBedPickupScreenState::_selectedRecipe() const {
  if (!recipesCatalog_ || !selectedRecipeId_) return std::nullopt;
  return firstWhere(recipesCatalog_->recipes, [&](const PrintBedPickupRecipe& r) { return r.recipeId == *selectedRecipeId_; });
}

QString PrintBedPickupScreenState::stageText() const {
  // A refused plan is not called ready: the stage stays where it is for a plan without a candidate.
  return printBedPickupStageText(readyCheck_, scanResult_, poseEstimate_,
                                 planExecutable() ? planResult_ : std::nullopt);
}

// Points into `planResult_`, so it is good only until that field is reset or replaced. Don't hold
// it across a `co_await` or a `setState`.
const PrintBedPickupPlanCandidate* PrintBedPickupScreenState::selectedCandidate() const {
  return planResult_ && planResult_->selectedPlan ? &*planResult_->selectedPlan : nullptr;
}

void PrintBedPickupScreenState::setPointerInScene(bool inScene) {
  // Repeated reports of the same value stop here, so they don't reach `setState`.
  if (pointerInScene_ == inScene || disposed()) return;
  setState([&] { pointerInScene_ = inScene; });
}

// ---------------------------------------------------------------------------------------------
// Button entries

QCoro::Task<void> PrintBedPickupScreenState::_refreshHealth() {
  // The address is read before the action starts and captured by value, so a later edit of the
  // text doesn't affect a request under way. The other button entries do the same.
  const QString base = _serviceBaseUrl();
  co_await _runAction(QStringLiteral("正在检查打印板取件服务..."),
                      [this, base] { return _refreshHealthInternal(base); });
}

QCoro::Task<void> PrintBedPickupScreenState::_refreshCatalogs() {
  const QString base = _serviceBaseUrl();
  co_await _runAction(QStringLiteral("正在刷新打印机与工艺..."),
                      [this, base] { return _refreshCatalogsInternal(base); });
}

// Passes no planning task, so the step captures the current arm session itself. `true` makes it
// report the outcome as a notice; the one-click chain leaves that off.
QCoro::Task<void> PrintBedPickupScreenState::_checkReady() {
  const QString base = _serviceBaseUrl();
  co_await _runAction(QStringLiteral("正在检查打印机可取件状态..."),
                      [this, base] { return _checkReadyInternal(base, nullptr, true); });
}

QCoro::Task<void> PrintBedPickupScreenState::_markReady() {
  // This check runs outside `_runAction`, so it writes the error itself instead of throwing.
  if (!selectedPrinterId_) {
    setState([&] { setError(kChoosePrinterFirst); });
    co_return;
  }
  const QString base = _serviceBaseUrl();
  // A copy: the printer that gets marked is the one selected at the click, even if the selection
  // changes while the request runs.
  const QString printerId = *selectedPrinterId_;
  const QPointer<PrintBedPickupScreenState> self = this;
  co_await _runAction(QStringLiteral("正在标记打印机 ready..."), [self, base, printerId]() -> QCoro::Task<void> {
    ensureAlive(self);
    const WorkstationArmTaskPtr task = WorkstationArmTask::capture(self->reader());
    // Without a captured arm task the busy flag is that of the selected robot, so a printer can be
    // marked ready with no arm session.
    const bool busy = task ? task->robotBusy(self->reader()) : WorkstationArmTask::selectedRobotBusy(self->reader());
    const std::shared_ptr<PrintBedPickupService> service = self->container().read(printBedPickupServiceProvider);
    const PrintBedPickupReadyCheck reply = co_await service->markReady(base, printerId, busy);
    ensureAlive(self);
    // The reply is dropped without an error when the page is inactive or the captured session has
    // ended. With no task there is no session to compare, and the reply counts.
    if (self->_pageActive() && (!task || task->isCurrent(self->reader()))) {
      self->setState([&] {
        self->readyCheck_ = reply;
        self->setNotice(QStringLiteral("已人工标记打印机 ready"));
      });
    }
  });
}

QCoro::Task<void> PrintBedPickupScreenState::_runOneClickPlanning() {
  // No task means the action may not begin, and nothing is sent. Otherwise this one task goes to
  // both the chain and the runner, so all steps are tied to the same arm session.
  const WorkstationArmTaskPtr task = _beginArmAction(true);
  if (!task) co_return;
  const QString base = _serviceBaseUrl();
  co_await _runAction(QStringLiteral("正在执行一键取件规划..."), [this, base, task] { return _oneClickChain(base, task); },
                      nullptr, task);
}

QCoro::Task<void> PrintBedPickupScreenState::_oneClickChain(QString baseUrl, WorkstationArmTaskPtr task) {
  // Health is fetched only when none is stored yet. The catalogs are reloaded on every run, which
  // also clears earlier results, so the later steps start from fresh data.
  if (!health_) co_await _refreshHealthInternal(baseUrl, task);
  _requireArmTask(task);
  co_await _refreshCatalogsInternal(baseUrl, task);
  _requireArmTask(task);
  co_await _checkReadyInternal(baseUrl, task);
  _requireArmTask(task);
  // A missing check counts as not ready: `_checkReadyInternal` can return normally without storing
  // its reply. Throwing here keeps the scan from starting at a printer that isn't ready.
  if (!readyCheck_ || !readyCheck_->ready) {
    throw WorkstationStateError(QStringLiteral("打印机尚未就绪，请等待冷却或手动标记就绪"));
  }
  co_await _startScanInternal(baseUrl, task);
  _requireArmTask(task);
  co_await _estimatePoseInternal(baseUrl, task);
  _requireArmTask(task);
  co_await _planInternal(baseUrl, task);
  _requireArmTask(task);
}

// ---------------------------------------------------------------------------------------------
// Selection

QCoro::Task<void> PrintBedPickupScreenState::choosePrinter(std::optional<QString> printerId) {
  // The new choice and the clearing of what depended on the old one happen in one `setState`,
  // before the request, so old results are never shown beside the new printer.
  setState([&] {
    selectedPrinterId_ = printerId;
    selectedRecipeId_.reset();
    _clearArmResults();
  });
  if (!printerId) co_return;
  const QString base = _serviceBaseUrl();
  const QPointer<PrintBedPickupScreenState> self = this;
  const QString chosen = *printerId;
  co_await _runAction(QStringLiteral("正在刷新当前打印机工艺..."), [self, base, chosen]() -> QCoro::Task<void> {
    ensureAlive(self);
    const std::shared_ptr<PrintBedPickupService> service = self->container().read(printBedPickupServiceProvider);
    const PrintBedPickupRecipesCatalog recipes = co_await service->listRecipes(base, chosen);
    ensureAlive(self);
    if (!self->_pageActive()) co_return;
    // Takes the first recipe without looking for a kept one, because the recipe choice was reset
    // when the printer changed. An empty list leaves no recipe selected.
    self->setState([&] {
      self->recipesCatalog_ = recipes;
      self->selectedRecipeId_ =
          recipes.recipes.empty() ? std::nullopt : std::optional<QString>(recipes.recipes.front().recipeId);
    });
  });
}

// The readiness check is asked for by printer id alone, so a change of recipe leaves it valid.
// Scan, estimate and plan were requested with the recipe id and are dropped.
void PrintBedPickupScreenState::chooseRecipe(std::optional<QString> recipeId) {
  setState([&] {
    selectedRecipeId_ = std::move(recipeId);
    scanResult_.reset();
    poseEstimate_.reset();
    planResult_.reset();
  });
}

// ---------------------------------------------------------------------------------------------
// Internal steps

QCoro::Task<void> PrintBedPickupScreenState::_refreshHealthInternal(QString baseUrl, WorkstationArmTaskPtr task) {
  // `baseUrl` and `task` are taken by value because a coroutine copies value parameters into its
  // frame; a reference could dangle after the first wait.
  const QPointer<PrintBedPickupScreenState> self = this;
  const std::shared_ptr<PrintBedPickupService> service = container().read(printBedPickupServiceProvider);
  const PrintBedPickupHealth reply = co_await service->fetchHealth(baseUrl);
  ensureAlive(self);
  // A button passes no task, and then only the page's activity decides whether the reply is kept.
  if (task) _requireArmTask(task);
  if (!_pageActive()) co_return;
  setState([&] {
    health_ = reply;
    setNotice(QStringLiteral("打印板取件服务已刷新"));
  });
}

// Makes two requests and stores nothing until both have answered, so catalogs and selections
// change together. If the second one fails, the earlier catalogs and choices stay as they were.
QCoro::Task<void> PrintBedPickupScreenState::_refreshCatalogsInternal(QString baseUrl, WorkstationArmTaskPtr task) {
  const QPointer<PrintBedPickupScreenState> self = this;
  std::shared_ptr<PrintBedPickupService> service = container().read(printBedPickupServiceProvider);
  const PrintBedPickupPrintersCatalog printers = co_await service->listPrinters(baseUrl);
  ensureAlive(self);
  if (task) _requireArmTask(task);
  if (!_pageActive()) co_return;
  // Settled before the second request, because the recipes are asked for this printer. With an
  // empty printer catalog the recipes are requested without a printer id.
  const std::optional<QString> printerId = keptOrFirstPrinter(selectedPrinterId_, printers);
  // Read again from the provider, so a client replaced during the first wait isn't used for the
  // second request.
  service = container().read(printBedPickupServiceProvider);
  const PrintBedPickupRecipesCatalog recipes = co_await service->listRecipes(baseUrl, printerId);
  ensureAlive(self);
  // `selectedRecipeId_` is read after the wait, so a recipe picked in the meantime is the one that
  // is kept if the new list has it.
  const std::optional<QString> recipeId = keptOrFirstRecipe(selectedRecipeId_, recipes);
  if (task) _requireArmTask(task);
  if (!_pageActive()) co_return;
  setState([&] {
    printersCatalog_ = printers;
    recipesCatalog_ = recipes;
    selectedPrinterId_ = printerId;
    selectedRecipeId_ = recipeId;
    // Clears the results even when printer and recipe both survive, since they were computed
    // against the previous catalogs.
    _clearArmResults();
    setNotice(QStringLiteral("打印机与工艺已刷新"));
  });
}

QCoro::Task<void> PrintBedPickupScreenState::_checkReadyInternal(QString baseUrl, WorkstationArmTaskPtr planningTask,
                                                                 bool showStatus) {
  if (!selectedPrinterId_) throw WorkstationStateError(kChoosePrinterFirst);
  const QString printerId = *selectedPrinterId_;
  // The two kinds of task end differently. If `planningTask` is gone, the step fails and stops the
  // chain; if the task captured here is gone, the reply is just dropped.
  const WorkstationArmTaskPtr task = planningTask ? planningTask : WorkstationArmTask::capture(reader());
  const bool busy = task ? task->robotBusy(reader()) : WorkstationArmTask::selectedRobotBusy(reader());
  const QPointer<PrintBedPickupScreenState> self = this;
  const std::shared_ptr<PrintBedPickupService> service = container().read(printBedPickupServiceProvider);
  const PrintBedPickupReadyCheck reply = co_await service->checkReady(baseUrl, printerId, busy);
  ensureAlive(self);
  if (planningTask) _requireArmTask(planningTask);
  // A reply for an arm session that is gone is dropped.
  if (!_pageActive() || (task && !task->isCurrent(reader()))) co_return;
  setState([&] {
    readyCheck_ = reply;
    if (showStatus) {
      setNotice(reply.ready ? QStringLiteral("打印机已就绪，可进入板载取件流程") : QStringLiteral("打印机尚未就绪"));
    }
  });
}

// The scan id sent to the service joins arm serial and printer id: serial `A1` and printer `p2`
// give `A1_p2`. Both the address and the busy flag are taken when the scan is started, not when
// this step is entered.
QCoro::Task<void> PrintBedPickupScreenState::_startScanInternal(QString baseUrl, WorkstationArmTaskPtr task) {
  if (!selectedPrinterId_ || !selectedRecipeId_) {
    throw WorkstationStateError(QStringLiteral("请先选择打印机和取件工艺"));
  }
  // Copies for the start callback, which may run after a wait when the selection has already
  // changed.
  const QString printerId = *selectedPrinterId_;
  const QString recipeId = *selectedRecipeId_;
  const QPointer<PrintBedPickupScreenState> self = this;
  const platform::ProviderReader reader = this->reader();
  const std::shared_ptr<PrintBedPickupService> service = container().read(printBedPickupServiceProvider);
  const PointCloudScanResult reply = co_await WorkstationArmTask::scanWithCaptureRuntime<PointCloudScanResult>(
      task, container().read(captureRuntimeServiceProvider),
      [self, task] {
        ensureAlive(self);
        self->_requireArmTask(task);
      },
      [service, reader, task, baseUrl, printerId, recipeId](ArmConnection connection) {
        // The service drives the arm's capture runtime itself, at the arm's address.
        return service->startScan(baseUrl, printerId, recipeId, buildHttpServiceOrigin(connection.ip),
                                  task->robotBusy(reader), connection.serial + QLatin1Char('_') + printerId);
      });
  ensureAlive(self);
  _requireArmTask(task);
  // Estimate and plan were derived from the previous scan, so they go together with it.
  setState([&] {
    scanResult_ = reply;
    poseEstimate_.reset();
    planResult_.reset();
    setNotice(QStringLiteral("板面扫描完成，共 ") + QString::number(reply.captureCount) + QStringLiteral(" 帧"));
  });
}

QCoro::Task<void> PrintBedPickupScreenState::_estimatePoseInternal(QString baseUrl, WorkstationArmTaskPtr task) {
  // Guards the optionals that are dereferenced for the request below; the scan's session id is
  // what ties the estimate to the scan.
  if (!scanResult_ || !selectedPrinterId_ || !selectedRecipeId_) {
    throw WorkstationStateError(QStringLiteral("请先完成板面扫描"));
  }
  const QPointer<PrintBedPickupScreenState> self = this;
  const std::shared_ptr<PrintBedPickupService> service = container().read(printBedPickupServiceProvider);
  const PrintBedPickupPoseEstimateResult reply =
      co_await service->estimatePose(baseUrl, scanResult_->sessionId, *selectedPrinterId_, *selectedRecipeId_);
  ensureAlive(self);
  _requireArmTask(task);
  // A plan made from an older pose doesn't belong to this estimate, so it is reset in the same
  // change.
  setState([&] {
    poseEstimate_ = reply;
    planResult_.reset();
    setNotice(QStringLiteral("打印件位姿估计完成 · fitness ") + platform::toFixed(reply.fitness, 3));
  });
}

QCoro::Task<void> PrintBedPickupScreenState::_planInternal(QString baseUrl, WorkstationArmTaskPtr task) {
  if (!poseEstimate_ || !selectedPrinterId_ || !selectedRecipeId_) {
    throw WorkstationStateError(QStringLiteral("请先完成打印件位姿估计"));
  }
  // Pose and busy flag are sampled before the request, so the service plans from where the arm
  // stands at that moment. The pose may be missing and is then sent as an empty optional.
  const std::optional<PoseMatrix> current = _poseToMatrix(task->pose(reader()));
  const bool busy = task->robotBusy(reader());
  const QPointer<PrintBedPickupScreenState> self = this;
  const std::shared_ptr<PrintBedPickupService> service = container().read(printBedPickupServiceProvider);
  const PrintBedPickupPlanResult reply = co_await service->plan(baseUrl, poseEstimate_->sessionId, *selectedPrinterId_,
                                                                *selectedRecipeId_, busy, current);
  ensureAlive(self);
  _requireArmTask(task);
  // The plan is offered for "执行取件" only when the run's own check, from where the arm stands
  // now, would let it start.
  const std::optional<QString> refusal = _planRefusalFor(reply, *task);
  // Plan, refusal and readiness change in one `setState`, so the new plan is never seen with the
  // refusal of the one before.
  setState([&] {
    planResult_ = reply;
    planRefusal_ = refusal;
    // The plan's own readiness replaces the last check (the reply reads a missing one as not ready).
    readyCheck_ = reply.readyCheck;
    setNotice(reply.selectedPlan ? QStringLiteral("打印板取件规划完成")
                                 : QStringLiteral("打印板取件规划完成，但当前没有可执行候选"));
    // A refused plan shows why, as the run would.
    if (refusal) setError(refusal);
  });
}

}  // namespace core
