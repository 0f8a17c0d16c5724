/*
 * Runs a workstation page's arm job as one action at a time and ties its commands to a captured
 * arm task. `_beginArmAction` supplies the task, `_runAction` marks the page busy and awaits the
 * page's coroutine, and the motion primitives called from it check the task again before they
 * send. `armTask_` decides which job is current, while `usedCoordinators_` records where the owner
 * tag still has to be released. Losing the arm, leaving the page and program exit lead to the same
 * result: the task is dropped, so the next check throws an expiry that the runner swallows without
 * showing an error.
 */
#include "core/services/workstation_jobs/workstation_job_state.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/controller_work_registry.h"
#include "core/services/operator_error_text.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/text/text_form.h"

#include <algorithm>
#include <utility>

namespace core {

using platform::ordered_json;

namespace {

const QString kConnectArmFirst = QStringLiteral("请先连接机械臂");
const QString kArmChangedScanAgain = QStringLiteral("机械臂连接已变化，请重新扫描");
const QString kNormalModeLabel = QStringLiteral("正在切换到 Normal Mode...");
const QString kSoftHoldSuffix = QStringLiteral(" · 重采样关节并保持");

// Tests the stored exception's type by rethrowing it, as an exception_ptr offers no other portable
// access. `failure` must not be null.
bool isExpiry(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const WorkstationArmTaskExpired&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Normal mode and soft hold both send this one command type; only the three limits differ.
ordered_json holdCommand(double vel, double acc, double jerk) {
  return ordered_json{{"type", "enable_hold"}, {"max_vel", vel}, {"max_acc", acc}, {"max_jerk", jerk}};
}

}  // namespace

WorkstationJobState::WorkstationJobState(platform::ProviderContainer& container, QString ownerTag,
                                         NoticeAtStart noticeAtStart, QObject* parent)
    : QObject(parent), container_(container), ownerTag_(std::move(ownerTag)), noticeAtStart_(noticeAtStart) {}

WorkstationJobState::~WorkstationJobState() { dispose(); }

// The tag uses the value from before the increment: prefix "job-" with a counter at 3 gives
// "job-3" and leaves 4. Tags stay distinct only among states that share the prefix's counter.
QString WorkstationJobState::takeOwnerTag(const QString& prefix, std::int64_t& counter) {
  return prefix + QString::number(counter++);
}

platform::ProviderReader WorkstationJobState::reader() const { return platform::ProviderReader::reading(container_); }

// Takes a QPointer made before the wait, because `this` may dangle afterwards and must not be
// touched until this check has passed. Throwing the expiry type lets a deleted page end its job
// quietly.
void WorkstationJobState::_ensureAlive(const QPointer<WorkstationJobState>& self) {
  if (!self) throw WorkstationArmTaskExpired();
}

// The signal goes out after the whole change, so directly connected slots see related fields
// updated together. Slots may call back into the state, so callers must leave it consistent before
// coming here.
void WorkstationJobState::setState(const std::function<void()>& change) {
  change();
  emit changed();
}

// ---------------------------------------------------------------------------------------------
// Life

void WorkstationJobState::start() {
  if (started_ || disposed_) return;
  started_ = true;
  // The callbacks hold a QPointer instead of `this`, so one that runs after the state is gone does
  // nothing.
  const QPointer<WorkstationJobState> self = this;
  replacementListeners_ = WorkstationArmTask::listenForReplacement(
      container_,
      [self] {
        if (self) self->_discardArmTask();
      },
      [self]() -> WorkstationArmTaskPtr { return self ? self->armTask_ : nullptr; });
  exitWork_ = container_.read(controllerWorkRegistryProvider)
                  ->add(ControllerWorkRegistry::Stage::armControl, QStringLiteral("工作站任务"), [self]() -> QCoro::Task<void> {
                    if (!self || !self->busy_) co_return;
                    const QString owner = self->ownerTag_;
                    // Copied before the discard, because discarding releases the owner and that
                    // erases the coordinator from `usedCoordinators_`. With the tag copied too,
                    // the loop no longer touches the state, which may be destroyed during a wait.
                    const std::vector<ArmCommandCoordinatorPtr> used = self->usedCoordinators_;
                    self->_discardArmTask();
                    for (const ArmCommandCoordinatorPtr& coordinator : used) {
                      try {
                        co_await coordinator->cancelActiveOperation(owner);
                      } catch (...) {
                        // The coordinator reports an unconfirmed stop itself; the exit's stop follows.
                      }
                    }
                  });
}

void WorkstationJobState::dispose() {
  if (disposed_) return;
  // Set before the teardown so that `_pageActive` is already false for whatever runs during it.
  // The task is then reset directly, without `_discardArmTask`, so neither `_clearArmResults` nor
  // `changed()` is triggered, which matters when the destructor is the caller.
  disposed_ = true;
  exitWork_.cancel();
  armTask_.reset();
  for (platform::Subscription& listener : replacementListeners_) listener.cancel();
  replacementListeners_.clear();
  // Iterates over a copy, since each release erases its entry from `usedCoordinators_` and would
  // invalidate the loop's iterators.
  const std::vector<ArmCommandCoordinatorPtr> used = usedCoordinators_;
  for (const ArmCommandCoordinatorPtr& coordinator : used) {
    platform::detach(_releaseCommandOwner(coordinator), QStringLiteral("workstation job owner release"));
  }
}

// Disposal wins over the route callback, which is then not called; a state with no callback set
// counts as shown.
bool WorkstationJobState::_pageActive() const { return !disposed_ && (!routeActive || routeActive()); }

// ---------------------------------------------------------------------------------------------
// Arm-task guards

WorkstationArmTaskPtr WorkstationJobState::_beginArmAction(bool newScan) {
  if (busy_ || !_pageActive()) return nullptr;
  // A later step reuses the stored task instead of capturing anew. A fresh capture would accept
  // whichever arm is selected now, although the scan results belong to the earlier one.
  const WorkstationArmTaskPtr candidate = newScan ? WorkstationArmTask::capture(reader()) : armTask_;
  if (candidate && candidate->isCurrent(reader())) {
    if (newScan) {
      // Old results go in the same update that installs the new task, so no listener sees the new
      // arm paired with the previous arm's results.
      setState([&] {
        _clearArmResults();
        armTask_ = candidate;
      });
    }
    return candidate;
  }
  if (!newScan) _discardArmTask();
  setState([&] { error_ = newScan ? kConnectArmFirst : kArmChangedScanAgain; });
  return nullptr;
}

void WorkstationJobState::_requireArmTask(const WorkstationArmTaskPtr& task) {
  // Compares task pointers, not arms: a second scan of the same arm makes a new task, and work
  // still holding the first one expires. Only the page's own task is discarded below, so a
  // leftover job cannot throw away its successor's.
  const bool ours = _pageActive() && task && task == armTask_;
  if (ours && task->isCurrent(reader())) return;
  if (ours) _discardArmTask();
  throw WorkstationArmTaskExpired();
}

void WorkstationJobState::_discardArmTask() {
  if (!armTask_) return;
  // The member is emptied before `changed()` is emitted, so a slot that leads back here returns at
  // the first line and the release is started once. The local copy keeps the coordinator
  // reachable.
  const WorkstationArmTaskPtr task = std::exchange(armTask_, nullptr);
  if (_pageActive()) {
    setState([&] {
      _clearArmResults();
      notice_.reset();
    });
  }
  platform::detach(_releaseCommandOwner(task->coordinator), QStringLiteral("workstation job owner release"));
}

QCoro::Task<void> WorkstationJobState::_releaseCommandOwner(ArmCommandCoordinatorPtr coordinator) {
  const auto it = std::find(usedCoordinators_.begin(), usedCoordinators_.end(), coordinator);
  if (!coordinator || it == usedCoordinators_.end()) co_return;
  // Erased before the wait, so overlapping calls release once: if a discard has already released
  // the coordinator, the runner's own release at the end finds no entry and returns. Nothing after
  // the wait uses a member, so the release may outlive the state.
  usedCoordinators_.erase(it);
  const QString owner = ownerTag_;
  try {
    co_await coordinator->releaseOwner(owner);
  } catch (...) {
    // A release that fails leaves nothing for the page to do.
  }
}

// ---------------------------------------------------------------------------------------------
// Motion primitives

QCoro::Task<void> WorkstationJobState::_enterNormalMode(WorkstationArmTaskPtr task, WorkstationMotionSettings settings) {
  _requireArmTask(task);
  _setBusyLabel(kNormalModeLabel);
  // Throws for a speed mode without parameters, before anything is sent to the arm.
  const SpeedParams speed = settings.speedParams();
  const QPointer<WorkstationJobState> self = this;
  co_await task->coordinator->send(holdCommand(speed.vel, speed.acc, speed.jerk), ownerTag_);
  _ensureAlive(self);
}

QCoro::Task<void> WorkstationJobState::_softHoldCurrentPose(WorkstationArmTaskPtr task,
                                                            WorkstationMotionSettings settings, QString label) {
  // Checked again even when called from `_moveToPose`: the arm may have been replaced while the
  // move was under way, and the hold must not be sent then.
  _requireArmTask(task);
  _setBusyLabel(label + kSoftHoldSuffix);
  const SpeedParams speed = settings.speedParams();
  const QPointer<WorkstationJobState> self = this;
  co_await task->coordinator->send(holdCommand(speed.vel * kSoftHoldVelocityFactor,
                                               speed.acc * kSoftHoldAccelerationFactor,
                                               speed.jerk * kSoftHoldJerkFactor),
                                   ownerTag_);
  _ensureAlive(self);
}

QCoro::Task<void> WorkstationJobState::_moveToPose(WorkstationArmTaskPtr task, WorkstationMotionSettings settings,
                                                   bool softHold, WorkstationArrivalProfile profile, QString label,
                                                   PoseMatrix pose) {
  _requireArmTask(task);
  _setBusyLabel(label);
  // The command first: a pose that is malformed or not finite fails here, before any distance
  // is rounded into a time-out.
  const WorkstationMoveCommand move = _buildMoveOncePoseCommandFromMatrix(pose, settings);
  const std::optional<PoseMatrix> current = _poseToMatrix(task->pose(reader()));
  // Without a live pose the distance counts as 0, so the time-out is whatever the profile gives
  // for no travel; the move is still sent.
  const double distance = current ? _translationDistance(*current, pose) : 0.0;
  const std::chrono::milliseconds timeout = _arrivalTimeoutForProfile(profile, distance);
  const QPointer<WorkstationJobState> self = this;
  co_await task->coordinator->sendSequenceAndWait({move.command}, ownerTag_,
                                                  _arrivalCompletionTarget(profile, move.poseCommand), timeout);
  _ensureAlive(self);
  if (softHold) co_await _softHoldCurrentPose(task, settings, label);
}

QCoro::Task<void> WorkstationJobState::_sendGripperPercent(WorkstationArmTaskPtr task, WorkstationMotionSettings settings,
                                                           QString label, double percent) {
  _requireArmTask(task);
  _setBusyLabel(label);
  // The same converted position goes into the command and the completion target, so the wait tests
  // for exactly what was commanded.
  const double position = settings.deviceConfig.gripperPercentToPosition(percent);
  const QPointer<WorkstationJobState> self = this;
  co_await task->coordinator->sendSequenceAndWait({ordered_json{{"type", "set_gripper"}, {"target_pos", position}}},
                                                  ownerTag_, _gripperCompletionTarget(position),
                                                  kWorkstationGripperTimeout.get());
  _ensureAlive(self);
}

// ---------------------------------------------------------------------------------------------
// Action runner

QString WorkstationJobState::_reportFailure(const std::exception_ptr& failure) {
  // The service's or the arm's words for the operator; the error's own text to the log. A
  // network failure here is the local workstation service's (the arm speaks through the
  // coordinator, whose failures are arm command errors).
  return reportOperatorError(container_, QStringLiteral("workstation"), QString(), failure,
                             ErrorSubject::service(QStringLiteral("本地工作站服务")));
}

QCoro::Task<void> WorkstationJobState::_runAction(QString label, std::function<QCoro::Task<void>()> action,
                                                  ArmCommandCoordinatorPtr coordinator, WorkstationArmTaskPtr task) {
  if (busy_ || !_pageActive()) co_return;
  const QPointer<WorkstationJobState> self = this;
  const QString owner = ownerTag_;
  // Each coordinator is listed once, because a release erases a single entry; a duplicate would
  // remain and be released again later.
  if (coordinator && std::find(usedCoordinators_.begin(), usedCoordinators_.end(), coordinator) ==
                         usedCoordinators_.end()) {
    usedCoordinators_.push_back(coordinator);
  }
  setState([&] {
    busy_ = true;
    busyLabel_ = label;
    if (noticeAtStart_ == NoticeAtStart::clear) notice_.reset();
    error_.reset();
  });

  std::exception_ptr failure;
  try {
    // The `changed()` just emitted ran page code, so the task is checked once more before the
    // action starts. A throw here is handled like a failure of the action itself.
    if (task) _requireArmTask(task);
    co_await action();
  } catch (...) {
    // Kept for later because C++ forbids `co_await` inside a catch handler, and the cleanup below
    // has to wait.
    failure = std::current_exception();
  }

  bool keepsControl = false;
  bool missedArrival = false;
  if (failure) {
    std::optional<QString> text;
    try {
      // Only arm command errors set the two flags. Other failures leave both false, so the owner
      // is released and no move is cancelled.
      std::rethrow_exception(failure);
    } catch (const ArmCommandException& error) {
      keepsControl = error.preservesControl();
      missedArrival = error.reason() == QLatin1String("motion_completion_timeout") ||
                      error.reason() == QLatin1String("motion_completion_timeout_stop_unconfirmed");
    } catch (...) {
    }
    // Reported before the page is asked whether it is active, so a failure on a page already left
    // is still logged though its text is not shown.
    if (self && !isExpiry(failure)) text = self->_reportFailure(failure);
    if (self && self->_pageActive() && !isExpiry(failure)) {
      // For an action without a task both task tests are skipped and the error is shown directly.
      if (task && task != armTask_) {
        // The job was replaced meanwhile: nothing to say.
      } else if (task && !task->isCurrent(reader())) {
        _discardArmTask();
      } else {
        setState([&] { error_ = text; });
      }
    }
  }

  // A move that missed its arrival time-out may still be under way: it is cancelled, and its stop
  // awaited, while the page still owns the arm, so that no new action starts beside it.
  if (missedArrival && coordinator) {
    try {
      co_await coordinator->cancelActiveOperation(owner);
    } catch (...) {
      // The failure shown stays the time-out; the coordinator reports an unconfirmed stop itself.
    }
  }
  // `self` is tested again because the cancel above may have waited while the page was deleted.
  if (coordinator && !keepsControl && self) co_await self->_releaseCommandOwner(coordinator);
  // Tests for disposal rather than `_pageActive`: a page that is merely hidden must also lose its
  // busy flag, or it would refuse new actions when shown again.
  if (self && !self->disposed_) {
    self->setState([&] {
      self->busy_ = false;
      self->busyLabel_.reset();
    });
  }
}

void WorkstationJobState::_setBusyLabel(const QString& label) {
  if (disposed_) return;
  setState([&] { busyLabel_ = label; });
}

}  // namespace core
