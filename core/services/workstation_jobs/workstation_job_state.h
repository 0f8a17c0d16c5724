#pragma once

// The arm side shared by the workstation job pages (assembly, print-bed pickup): the state both
// pages keep about their arm job, the guards that bind the page's work to one arm session, the
// motion primitives the job sequences are built from, and the one action runner through which
// every action of a page runs.
//
//   class AssemblyJobState : public WorkstationJobState { ... void _clearArmResults() override; };
//   state.start();                                                 // the replacement listeners
//   auto task = state._beginArmAction(true);                       // a new scan: a new arm task
//   platform::detach(state._runAction(label, body, task->coordinator, task));
//   state.dispose();                                               // the page goes
//
// Every command goes through the task's coordinator under the page's owner tag. Each primitive
// starts with `_requireArmTask`, so an execution ends at the next step once the operator selects
// another arm, the arm reconnects, its controller restarts its runtime, the coordinator fences
// its inputs or the page is left. A coroutine of the state checks after every wait that the state
// still lives (a page deleted during a wait ends the job as expired). Everything runs on the UI
// event loop; `changed()` follows every state update.

#include "core/services/workstation_jobs/workstation_arm_task.h"
#include "core/services/workstation_jobs/workstation_motion.h"
#include "platform/async/subscription.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
}

namespace core {

class ArmCommandCoordinator;
using ArmCommandCoordinatorPtr = std::shared_ptr<ArmCommandCoordinator>;

class WorkstationJobState : public QObject {
  Q_OBJECT

 public:
  // What an action's start does to the page's notice: the assembly page clears it, the pickup
  // page leaves it until the action replaces it.
  enum class NoticeAtStart { clear, keep };

  WorkstationJobState(platform::ProviderContainer& container, QString ownerTag, NoticeAtStart noticeAtStart,
                      QObject* parent = nullptr);
  ~WorkstationJobState() override;

  // "<prefix>" followed by the counter's value; the counter then moves on by one.
  static QString takeOwnerTag(const QString& prefix, std::int64_t& counter);

  // ---- Life ----------------------------------------------------------------------------------

  // Whether the page is shown (mounted, its route active). None: as long as it is not disposed.
  std::function<bool()> routeActive;

  // Registers the replacement listeners (once; a second call changes nothing).
  void start();
  // The page goes: the arm task is dropped, the listeners end, and the owner is released on every
  // coordinator the page used (started, not awaited). Idempotent.
  void dispose();
  bool disposed() const { return disposed_; }
  bool _pageActive() const;

  // ---- Arm-task guards -----------------------------------------------------------------------

  // The task to work with, or none: silently while busy or inactive; else with `_error`
  // "请先连接机械臂" (a new scan without a live selected arm) or "机械臂连接已变化，请重新扫描"
  // (a later step whose task is gone, which is discarded first). A new scan takes a new task and
  // clears the arm-derived results.
  WorkstationArmTaskPtr _beginArmAction(bool newScan = false);
  // Returns when the page is active and `task` is its current, live task; otherwise fails with
  // WorkstationArmTaskExpired (discarding the page's task first when it is no longer live).
  void _requireArmTask(const WorkstationArmTaskPtr& task);
  void _discardArmTask();
  // Clears the page's arm-derived results; called inside a state update only.
  virtual void _clearArmResults() {}
  // Releases the owner tag on `coordinator` when the page used it. Never fails.
  QCoro::Task<void> _releaseCommandOwner(ArmCommandCoordinatorPtr coordinator);

  // ---- Motion primitives ---------------------------------------------------------------------

  // "enable_hold" with the speed parameters; waits until the hold operation completed.
  QCoro::Task<void> _enterNormalMode(WorkstationArmTaskPtr task, WorkstationMotionSettings settings);
  // "enable_hold" with the speed parameters times the soft-hold factors.
  QCoro::Task<void> _softHoldCurrentPose(WorkstationArmTaskPtr task, WorkstationMotionSettings settings, QString label);
  // A "move_once" to the pose matrix that must arrive within the profile's time-out, then a soft
  // hold when asked.
  QCoro::Task<void> _moveToPose(WorkstationArmTaskPtr task, WorkstationMotionSettings settings, bool softHold,
                                WorkstationArrivalProfile profile, QString label, PoseMatrix pose);
  // "set_gripper" to the opening `percent` (0 closed .. 1 open), within 3 s.
  QCoro::Task<void> _sendGripperPercent(WorkstationArmTaskPtr task, WorkstationMotionSettings settings, QString label,
                                        double percent);

  // ---- Action runner -------------------------------------------------------------------------

  // Runs `action` as the page's one action: nothing while busy or inactive; busy with `label`
  // meanwhile; a failure shown as `_error` (none for an expired task); the owner released on
  // `coordinator` at the end unless a refused command left control with the page. A move that
  // missed its arrival time-out is cancelled, and its stop awaited, before the owner is released.
  // Never fails.
  QCoro::Task<void> _runAction(QString label, std::function<QCoro::Task<void>()> action,
                               ArmCommandCoordinatorPtr coordinator = nullptr, WorkstationArmTaskPtr task = nullptr);
  // What the runner shows of `failure`, logged as it is shown: the operator's words for it, with
  // the local workstation service as the subject of a network failure. Never fails.
  QString _reportFailure(const std::exception_ptr& failure);
  // While the page is mounted: the running action's current step.
  void _setBusyLabel(const QString& label);

  // One state update: `change`, then `changed()`.
  void setState(const std::function<void()>& change);

  // ---- Fields --------------------------------------------------------------------------------

  const QString& ownerTag() const { return ownerTag_; }
  const std::vector<ArmCommandCoordinatorPtr>& usedCoordinators() const { return usedCoordinators_; }
  const WorkstationArmTaskPtr& armTask() const { return armTask_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& busyLabel() const { return busyLabel_; }
  const std::optional<QString>& notice() const { return notice_; }
  const std::optional<QString>& error() const { return error_; }
  void setNotice(std::optional<QString> notice) { notice_ = std::move(notice); }
  void setError(std::optional<QString> error) { error_ = std::move(error); }
  platform::ProviderContainer& container() const { return container_; }
  platform::ProviderReader reader() const;

 signals:
  void changed();

 protected:
  // Fails with WorkstationArmTaskExpired when the state was destroyed during a wait.
  static void _ensureAlive(const QPointer<WorkstationJobState>& self);

 private:
  platform::ProviderContainer& container_;
  QString ownerTag_;
  NoticeAtStart noticeAtStart_;
  std::vector<ArmCommandCoordinatorPtr> usedCoordinators_;
  WorkstationArmTaskPtr armTask_;
  bool busy_ = false;
  std::optional<QString> busyLabel_;
  std::optional<QString> notice_;
  std::optional<QString> error_;
  std::vector<platform::Subscription> replacementListeners_;
  // The program's exit ends a running job first: its next step does not come, and the move under
  // way on each arm the page used is cancelled.
  platform::Subscription exitWork_;
  bool started_ = false;
  bool disposed_ = false;
};

}  // namespace core
