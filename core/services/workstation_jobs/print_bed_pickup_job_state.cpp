/*
 * Executes a print-bed pickup plan on the arm and keeps the results that lead up to it. One
 * candidate check serves two callers: _planRefusalFor turns its exception into a text for the
 * page, while _executePlan lets it end the run. _executePlan first fixes the plan, the arm task,
 * the settings and the service address, then hands an action to the runner. In that action the
 * order is check, service confirmation, another look at page and task, and only then the motion
 * sequence.
 */
#include "core/services/workstation_jobs/print_bed_pickup_job_state.h"

#include "core/services/workstation/print_bed_pickup_service.h"
#include "core/utils/arm_model_assets.h"
#include "platform/providers/providers.h"

#include <cstdint>
#include <utility>

namespace core {

namespace {

const QString kNoExecutablePickupPlan = QStringLiteral("请先生成可执行的打印板取件规划");
const QString kNoPickupGripper = QStringLiteral("当前设备未启用夹爪，无法执行板载取件");
const QString kExecutingPickupLabel = QStringLiteral("正在执行打印板取件...");
const QString kExecuted = QStringLiteral("打印板取件执行完成");

}  // namespace

PrintBedPickupJobState::PrintBedPickupJobState(platform::ProviderContainer& container, QString ownerTag, QObject* parent)
    : WorkstationJobState(container, std::move(ownerTag), NoticeAtStart::keep, parent) {}

void PrintBedPickupJobState::_clearArmResults() {
  readyCheck_.reset();
  scanResult_.reset();
  poseEstimate_.reset();
  planResult_.reset();
  // The refusal describes the plan cleared above. Left behind, it could hold back a later plan,
  // since planExecutable() wants a plan without one.
  planRefusal_.reset();
}

std::optional<QString> PrintBedPickupJobState::_planRefusalFor(const PrintBedPickupPlanResult& plan,
                                                               const WorkstationArmTask& task) {
  if (!plan.selectedPlan) return std::nullopt;
  try {
    // The settings, pose and joints are read inside the try as well, so an exception from reading
    // them becomes a refusal text too.
    checkPickupCandidate(*plan.selectedPlan, WorkstationMotionSettings::capture(reader(), task),
                         _poseToMatrix(task.pose(reader())), task.jointPositions(reader()));
    return std::nullopt;
  } catch (...) {
    return _reportFailure(std::current_exception());
  }
}

QCoro::Task<void> PrintBedPickupJobState::_executePlan() {
  if (!_pageActive()) co_return;
  if (!planResult_ || !planResult_->selectedPlan) {
    setState([&] { setError(kNoExecutablePickupPlan); });
    co_return;
  }
  // Copies, because planResult_ can be replaced or cleared while the coroutine is suspended; the
  // run then still finishes the plan it started with.
  const PrintBedPickupPlanResult plan = *planResult_;
  const PrintBedPickupPlanCandidate candidate = *plan.selectedPlan;
  const WorkstationArmTaskPtr task = _beginArmAction();
  if (!task) co_return;
  const WorkstationMotionSettings settings = WorkstationMotionSettings::capture(reader(), *task);
  if (!gripperVisualSpecForDeviceConfig(settings.deviceConfig)) {
    setState([&] { setError(kNoPickupGripper); });
    co_return;
  }
  const QString serviceBaseUrl = _serviceBaseUrl();
  // A QPointer turns null when the page is destroyed, which a plain `this` cannot show after a
  // suspension.
  const QPointer<WorkstationJobState> self = this;

  co_await _runAction(
      kExecutingPickupLabel,
      [this, self, plan, candidate, settings, task, serviceBaseUrl]() -> QCoro::Task<void> {
        // The whole plan first: nothing is confirmed or moves for a plan the arm cannot finish.
        checkPickupCandidate(candidate, settings, _poseToMatrix(task->pose(reader())), task->jointPositions(reader()));
        const bool robotBusy = task->robotBusy(reader());
        // The service confirms the execution before the arm moves; a refusal ends it here.
        const auto service = container().read(printBedPickupServiceProvider);
        co_await service->execute(serviceBaseUrl, plan.sessionId, plan.printerId, plan.recipeId, robotBusy);
        // The page may have gone while the service answered, so it is checked before any other
        // member is used; then the task, so that no command goes to an arm that was replaced
        // meanwhile.
        _ensureAlive(self);
        _requireArmTask(task);
        co_await _executePickupSequence(candidate, settings, task);
        _requireArmTask(task);
        setState([&] { setNotice(kExecuted); });
      },
      task->coordinator, task);
}

// An exception from one step leaves the later ones unrun: when the lift fails, the release is
// never sent. The parameters are taken by value so that they live in the coroutine frame across
// the waits.
QCoro::Task<void> PrintBedPickupJobState::_executePickupSequence(PrintBedPickupPlanCandidate candidate,
                                                                 WorkstationMotionSettings settings,
                                                                 WorkstationArmTaskPtr task) {
  using Profile = WorkstationArrivalProfile;
  const double width = candidate.gripperWidthMm;
  const DeviceConfig& config = settings.deviceConfig;
  co_await _enterNormalMode(task, settings);
  co_await _sendGripperPercent(task, settings, QStringLiteral("张开夹爪"), _pregraspOpenPercent(config, width));
  co_await _moveToPose(task, settings, true, Profile::critical, kMovePregraspLabel, candidate.pregraspPose.matrix);
  co_await _moveToPose(task, settings, true, Profile::critical, kMoveGraspLabel, candidate.graspPose.matrix);
  co_await _sendGripperPercent(task, settings, QStringLiteral("闭合夹爪"), _graspClosePercent(config, width));
  co_await _moveToPose(task, settings, true, Profile::critical, kMoveOffBedLabel, candidate.initialLiftPose.matrix);
  co_await _moveToPose(task, settings, false, Profile::transit, kMoveClearPrinterLabel,
                       candidate.clearPrinterPose.matrix);
  co_await _moveToPose(task, settings, false, Profile::transit, kMoveOutfeedPreplaceLabel,
                       candidate.outfeedPreplacePose.matrix);
  co_await _moveToPose(task, settings, true, Profile::critical, kMoveOutfeedPlaceLabel,
                       candidate.outfeedPlacePose.matrix);
  // Unlike the two gripper commands above, this one does not depend on the part's width. It must
  // stay between the place move and the retreat.
  co_await _sendGripperPercent(task, settings, QStringLiteral("释放打印件"), 1.0);
  co_await _moveToPose(task, settings, false, Profile::transit, kMoveOutfeedRetreatLabel, candidate.retreatPose.matrix);
}

}  // namespace core
