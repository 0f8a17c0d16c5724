#pragma once

// The firmware updates this program runs, as the rest of the program must know them: the step
// each one is at, the gate that a way out of the program closes (no update starts a new step once
// quitting began), what the exit's question and its last log entry say of them, and the one
// application-log entry that each update leaves with its outcome (category "firmware_update").
//
//   std::shared_ptr<FirmwareUpdateRun> run = activity->begin(target);  // before reading the device
//   run->setAbort([ota] { ota->abortRequests(); });
//   run->enter(FirmwareUpdateStep::download);   // throws FirmwareUpdateHalted once quitting began
//   ...
//   run->succeeded();  /  run->failed(text, systemText);  /  run->stopped();  /  run->discard();
//
// - A run counts as started (the operator confirmed it) from its first step after preparing. The
//   exit's question names a started run that has not ended; its last entry names every run the
//   way out stopped, with the step it was left at and what that means for the controller.
// - halt() (a way out began) closes the gate of every run not ended: the step in flight is cut
//   where it can be (the run's abort: the download, the check of the package, the upload, a
//   status request) and no later step starts. The controller's own work cannot be taken back:
//   an apply request already sent runs its course on the controller.
// - A started run is also work of the controller work registry ("固件升级"): the exit's end of
//   that work halts it and waits (within the registry's limit) until the run has ended and
//   logged; a run the registry gives up on (a step nothing cuts, the maintenance handshake) is
//   logged as stopped where it is then. A run not started has nothing on the controller to end:
//   the exit does not wait for it (its abort closes what it waits on, the operator's question).
// - Everything runs on the UI event loop.

#include "core/services/arm_command/arm_exit_report.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace core {

class AppLogService;
class ControllerWorkRegistry;

enum class FirmwareUpdateStep {
  preparing,    // the device read, the manifest fetched, the operator asked
  maintenance,  // the controller's arm runtimes stopped
  preflight,
  download,
  verify,
  upload,
  apply,
  reboot,       // waiting for the controller's outcome across its reboot
  check,        // the version and identity the controller reports after the reboot
};

// The operator's name of a step ("下载升级包", ...).
QString firmwareUpdateStepName(FirmwareUpdateStep step);

// The way out of the program stopped the update before `step` could start; the message is the
// operator's text.
class FirmwareUpdateHalted : public std::runtime_error {
 public:
  explicit FirmwareUpdateHalted(FirmwareUpdateStep step);
  FirmwareUpdateStep step() const { return step_; }

 private:
  FirmwareUpdateStep step_;
};

// Which controller an update is for, and from which version to which.
struct FirmwareUpdateTarget {
  QString controller;    // its name as the connection page lists it
  QString controllerId;  // empty when its record has none
  QString address;
  QString installed;     // known once the device has been read
  QString target;        // known once the manifest has been read
  bool migration = false;
};

class FirmwareUpdateActivity;

class FirmwareUpdateRun : public std::enable_shared_from_this<FirmwareUpdateRun> {
 public:
  FirmwareUpdateRun(const FirmwareUpdateRun&) = delete;
  FirmwareUpdateRun& operator=(const FirmwareUpdateRun&) = delete;
  ~FirmwareUpdateRun();

  // The versions, once known.
  void setVersions(const QString& installed, const QString& target, bool migration);
  // The run moves to `step` (its first step after preparing makes it work of the registry).
  // Throws FirmwareUpdateHalted (and stays where it was) when a way out has stopped it.
  void enter(FirmwareUpdateStep step);
  // Cuts what the run waits on (the step in flight, the operator's question); called once, when a
  // way out stops the run.
  void setAbort(std::function<void()> abort);

  FirmwareUpdateStep step() const { return step_; }
  const FirmwareUpdateTarget& target() const { return target_; }
  bool started() const { return step_ != FirmwareUpdateStep::preparing; }
  bool halted() const { return halted_.has_value(); }
  bool ended() const { return ended_; }

  // The end of the run, once (later calls do nothing): its entry in the application log.
  void succeeded();
  // `text`: the operator's words; `systemText`: the failure as raised (for the log only).
  void failed(const QString& text, const std::optional<QString>& systemText = std::nullopt);
  // The way out stopped it (after halt()): where it was left and what that means.
  void stopped();
  // Nothing was done on the controller (cancelled at its question, already the latest): no entry.
  void discard();

  // Stops the run as halt() does (`way` names the way out).
  void halt(const QString& way);
  // Completes once the run has ended (or its handle is gone).
  QCoro::Task<void> settled() const;

 private:
  friend class FirmwareUpdateActivity;
  FirmwareUpdateRun(std::weak_ptr<FirmwareUpdateActivity> activity, FirmwareUpdateTarget target);
  void end();

  std::weak_ptr<FirmwareUpdateActivity> activity_;
  FirmwareUpdateTarget target_;
  FirmwareUpdateStep step_ = FirmwareUpdateStep::preparing;
  std::optional<QString> halted_;  // the way out that stopped it
  bool ended_ = false;
  std::function<void()> abort_;
  platform::SharedResult<void> settled_{platform::Resume::NextTurn};
  platform::Subscription work_;
};

class FirmwareUpdateActivity : public std::enable_shared_from_this<FirmwareUpdateActivity> {
 public:
  // `log` receives each run's entry; `registry` (may be null) learns of each run as work to end.
  static std::shared_ptr<FirmwareUpdateActivity> create(std::shared_ptr<AppLogService> log,
                                                        std::shared_ptr<ControllerWorkRegistry> registry);
  FirmwareUpdateActivity(const FirmwareUpdateActivity&) = delete;
  FirmwareUpdateActivity& operator=(const FirmwareUpdateActivity&) = delete;

  // A run begins (before anything is asked of the controller).
  std::shared_ptr<FirmwareUpdateRun> begin(FirmwareUpdateTarget target);

  // The sentence the exit's question adds while a started run has not ended, else none.
  std::optional<QString> exitNote() const;
  // A way out began (`way` names it): every run not ended is stopped.
  void halt(const QString& way);
  // For the exit's last entry: each run a way out stopped, with the step it was left at and
  // what that means for its controller.
  std::vector<ExitWorkClause> exitClauses() const;

 private:
  friend class FirmwareUpdateRun;
  FirmwareUpdateActivity() = default;
  // The started run becomes work that the exit ends.
  void enlist(const std::shared_ptr<FirmwareUpdateRun>& run);
  void record(const FirmwareUpdateRun& run, AppLogLevel level, const QString& message,
              const std::optional<QString>& systemText);

  struct Left {
    FirmwareUpdateTarget target;
    FirmwareUpdateStep step;
    QString way;
  };
  std::weak_ptr<AppLogService> log_;
  std::weak_ptr<ControllerWorkRegistry> registry_;
  std::vector<std::weak_ptr<FirmwareUpdateRun>> runs_;
  // Runs a way out stopped, as they were left (the exit's last entry names them).
  std::vector<Left> left_;
};

// What a way out left of a run stopped at `step`, for the controller ("升级包未上传，控制器仍运行
// 2.0.9；…").
QString firmwareUpdateLeftMeaning(FirmwareUpdateStep step, const FirmwareUpdateTarget& target);

// The application's one activity (its log and the controller work registry from the container).
extern const platform::Provider<std::shared_ptr<FirmwareUpdateActivity>> firmwareUpdateActivityProvider;

}  // namespace core
