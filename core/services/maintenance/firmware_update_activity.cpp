/*
 * Tracks a controller firmware update from its first step to its closing log entry, and tells the
 * program's exit what an unfinished one means for the controller. The caller owns the run that
 * begin() returns; enter() moves it on and enlists it in the controller work registry at the first
 * step after preparing. The first of succeeded, failed, stopped or discard closes it. On exit,
 * halt() notes where the run stood and cuts its requests, so the next enter() throws and the run
 * unwinds to stopped(). Activity and runs hold each other weakly, while left_ keeps its own
 * copies.
 */
#include "core/services/maintenance/firmware_update_activity.h"

#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/controller_work_registry.h"
#include "platform/text/json.h"

#include <utility>

namespace core {

namespace {

const QString kFirmwareUpdateCategory = QStringLiteral("firmware_update");

// From apply on, closing the program no longer stops the update on the controller. Upload is not
// among these steps, because an uploaded package changes nothing until the apply request.
bool firmwareMayChange(FirmwareUpdateStep step) {
  return step == FirmwareUpdateStep::apply || step == FirmwareUpdateStep::reboot || step == FirmwareUpdateStep::check;
}

// "控制器 arm-sim" (its address when it has no name).
QString controllerName(const FirmwareUpdateTarget& target) {
  return QStringLiteral("控制器 ") + (target.controller.isEmpty() ? target.address : target.controller);
}

// "（2.0.9 → 2.1.0）", as far as the versions are known.
QString versionsOf(const FirmwareUpdateTarget& target) {
  // A target version without an installed one gives an empty text: with only 2.1.0 known, no
  // brackets appear.
  if (!target.installed.isEmpty() && !target.target.isEmpty()) {
    return QStringLiteral("（") + target.installed + QStringLiteral(" → ") + target.target + QStringLiteral("）");
  }
  if (!target.installed.isEmpty()) return QStringLiteral("（") + target.installed + QStringLiteral("）");
  return QString();
}

// "控制器 arm-sim（2.0.9 → 2.1.0）".
QString runLabel(const FirmwareUpdateTarget& target) { return controllerName(target) + versionsOf(target); }

// Values go in as they stand: an unknown version or a missing controller name is an empty string,
// without the fallback to the address that controllerName makes. "step" holds the Chinese display
// name, not a code.
platform::ordered_json runDetails(const FirmwareUpdateTarget& target, FirmwareUpdateStep step) {
  return platform::ordered_json{{"controller", target.controller.toStdString()},
                                {"controller_id", target.controllerId.toStdString()},
                                {"address", target.address.toStdString()},
                                {"from", target.installed.toStdString()},
                                {"to", target.target.toStdString()},
                                {"migration", target.migration},
                                {"step", firmwareUpdateStepName(step).toStdString()}};
}

}  // namespace

QString firmwareUpdateStepName(FirmwareUpdateStep step) {
  // Without a default the compiler can warn when a new step is missing here. The empty text after
  // the switch is reached only by a value outside the enumerators.
  switch (step) {
    case FirmwareUpdateStep::preparing: return QStringLiteral("读取设备与升级信息");
    case FirmwareUpdateStep::maintenance: return QStringLiteral("停止控制服务");
    case FirmwareUpdateStep::preflight: return QStringLiteral("升级前检查");
    case FirmwareUpdateStep::download: return QStringLiteral("下载升级包");
    case FirmwareUpdateStep::verify: return QStringLiteral("校验升级包");
    case FirmwareUpdateStep::upload: return QStringLiteral("上传升级包");
    case FirmwareUpdateStep::apply: return QStringLiteral("应用新固件");
    case FirmwareUpdateStep::reboot: return QStringLiteral("等待设备重启");
    case FirmwareUpdateStep::check: return QStringLiteral("校验升级结果");
  }
  return QString();
}

// What a run that ends at `step` leaves behind on the controller. Up to upload the installed
// firmware is certain to be still there; from apply on the text only says that the result is
// unconfirmed. At download with 2.0.9 installed it reads "升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务已停止". The
// stopped run's log entry and the exit clauses both use it, so they agree.
QString firmwareUpdateLeftMeaning(FirmwareUpdateStep step, const FirmwareUpdateTarget& target) {
  const QString installed = target.installed.isEmpty() ? QStringLiteral("原固件") : target.installed;
  const QString next = target.target.isEmpty() ? QStringLiteral("新固件") : target.target;
  const QString untouched = QStringLiteral("控制器仍运行 ") + installed;
  switch (step) {
    case FirmwareUpdateStep::preparing:
      return QStringLiteral("升级尚未开始，") + untouched;
    case FirmwareUpdateStep::maintenance:
      return QStringLiteral("升级包未上传，") + untouched + QStringLiteral("；其机械臂控制服务可能已停止");
    case FirmwareUpdateStep::preflight:
    case FirmwareUpdateStep::download:
    case FirmwareUpdateStep::verify:
      return QStringLiteral("升级包未上传，") + untouched + QStringLiteral("；其机械臂控制服务已停止");
    case FirmwareUpdateStep::upload:
      return QStringLiteral("未请求应用新固件，") + untouched + QStringLiteral("；其机械臂控制服务已停止");
    case FirmwareUpdateStep::apply:
      return QStringLiteral("应用请求已发出，结果未确认：控制器可能正在安装 ") + next + QStringLiteral(" 并重启");
    case FirmwareUpdateStep::reboot:
      return QStringLiteral("控制器正在安装 ") + next + QStringLiteral(" 并重启，升级结果未确认");
    case FirmwareUpdateStep::check:
      return QStringLiteral("控制器已报告升级结果，其版本与身份未校验");
  }
  return QString();
}

// `step` is the step that was refused, not the last one entered, which the run still holds.
FirmwareUpdateHalted::FirmwareUpdateHalted(FirmwareUpdateStep step)
    : std::runtime_error((QStringLiteral("程序正在退出，固件升级已停止，未开始") + firmwareUpdateStepName(step)).toStdString()),
      step_(step) {}

// ---- the run ----

FirmwareUpdateRun::FirmwareUpdateRun(std::weak_ptr<FirmwareUpdateActivity> activity, FirmwareUpdateTarget target)
    : activity_(std::move(activity)), target_(std::move(target)) {}

// A run dropped without a closing call still leaves the registry and releases whoever waits on
// settled(); otherwise the exit would wait for a run that no longer exists.
FirmwareUpdateRun::~FirmwareUpdateRun() {
  work_.cancel();
  settled_.complete();
}

// Until this is called, the texts fall back on "原固件" and "新固件" or leave the versions out. A note
// already taken by halt() keeps the older values.
void FirmwareUpdateRun::setVersions(const QString& installed, const QString& target, bool migration) {
  target_.installed = installed;
  target_.target = target;
  target_.migration = migration;
}

void FirmwareUpdateRun::enter(FirmwareUpdateStep step) {
  // Checked before step_ changes, so a halted run keeps reporting the step it really reached.
  if (halted_) throw FirmwareUpdateHalted(step);
  const bool starts = !started() && step != FirmwareUpdateStep::preparing;
  step_ = step;
  if (!starts) return;
  // step_ is already set here, so the registry's callbacks see the step that began the work.
  // shared_from_this() needs the run to be owned by a shared_ptr, as begin() arranges.
  if (const auto activity = activity_.lock()) activity->enlist(shared_from_this());
}

void FirmwareUpdateRun::setAbort(std::function<void()> abort) { abort_ = std::move(abort); }

void FirmwareUpdateRun::halt(const QString& way) {
  if (ended_ || halted_) return;
  // Set before the abort call, so that neither a nested halt() nor a further enter() gets through
  // while the requests fail.
  halted_ = way;
  if (started()) {
    // A run still preparing leaves no note, as nothing on the controller was touched, but its
    // requests are cut all the same.
    if (const auto activity = activity_.lock()) activity->left_.push_back({target_, step_, way});
  }
  // (Once: the requests it cuts fail, and the run unwinds to stopped().)
  if (auto abort = std::exchange(abort_, {})) abort();
}

QCoro::Task<void> FirmwareUpdateRun::settled() const { return settled_.wait(); }

// Shared finish of the closing calls. They write their log entry first, so whoever waits on
// settled() resumes with the entry already handed to the log.
void FirmwareUpdateRun::end() {
  ended_ = true;
  abort_ = {};
  work_.cancel();
  settled_.complete();
}

void FirmwareUpdateRun::succeeded() {
  if (ended_) return;
  if (const auto activity = activity_.lock()) {
    activity->record(*this, AppLogLevel::info, QStringLiteral("固件升级完成：") + runLabel(target_), std::nullopt);
  }
  end();
}

// `text` goes into the message itself; `systemText` becomes the "error" detail only.
void FirmwareUpdateRun::failed(const QString& text, const std::optional<QString>& systemText) {
  if (ended_) return;
  if (const auto activity = activity_.lock()) {
    activity->record(*this, AppLogLevel::error, QStringLiteral("固件升级失败：") + runLabel(target_) + QStringLiteral("：") + text,
                     systemText);
  }
  end();
}

void FirmwareUpdateRun::stopped() {
  if (ended_) return;
  const auto activity = activity_.lock();
  // A run stopped while preparing ends without a log entry.
  if (activity && started()) {
    activity->record(*this, AppLogLevel::warning,
                     QStringLiteral("固件升级因程序退出而停止：") + runLabel(target_) + QStringLiteral("停在") +
                         firmwareUpdateStepName(step_) + QStringLiteral("：") + firmwareUpdateLeftMeaning(step_, target_),
                     std::nullopt);
  }
  end();
}

// Ends the run without any log entry.
void FirmwareUpdateRun::discard() {
  if (ended_) return;
  end();
}

// ---- the activity ----

std::shared_ptr<FirmwareUpdateActivity> FirmwareUpdateActivity::create(std::shared_ptr<AppLogService> log,
                                                                       std::shared_ptr<ControllerWorkRegistry> registry) {
  // The object must live in a shared_ptr: begin() hands weak_from_this() to its runs, which reach
  // the log and the registry through it.
  std::shared_ptr<FirmwareUpdateActivity> activity(new FirmwareUpdateActivity());
  activity->log_ = log;
  activity->registry_ = registry;
  return activity;
}

std::shared_ptr<FirmwareUpdateRun> FirmwareUpdateActivity::begin(FirmwareUpdateTarget target) {
  std::shared_ptr<FirmwareUpdateRun> run(new FirmwareUpdateRun(weak_from_this(), std::move(target)));
  // Ended and destroyed runs are dropped here, so the list does not grow with each update. A
  // halted run stays until it has ended.
  std::erase_if(runs_, [](const std::weak_ptr<FirmwareUpdateRun>& r) {
    const auto alive = r.lock();
    return !alive || alive->ended();
  });
  runs_.push_back(run);
  return run;
}

void FirmwareUpdateActivity::enlist(const std::shared_ptr<FirmwareUpdateRun>& run) {
  const auto registry = registry_.lock();
  if (!registry) return;
  // The exit's end of this work: no further step, then the run's own end (its entry, its file).
  // Given up on, it is logged where it was left.
  std::weak_ptr<FirmwareUpdateRun> weak = run;
  // The registry's callbacks hold the run weakly, so being enlisted does not prolong its life. The
  // first callback halts the run and waits for its end; the second closes it as stopped when the
  // wait is given up.
  run->work_ = registry->add(
      ControllerWorkRegistry::Stage::armControl, QStringLiteral("固件升级"),
      [weak]() -> QCoro::Task<void> {
        std::optional<QCoro::Task<void>> settled;
        // The strong handle is released before the co_await. Held across it, it would keep the run
        // alive, and the destructor could not complete the wait for a run that its caller dropped.
        if (const std::shared_ptr<FirmwareUpdateRun> alive = weak.lock()) {
          if (alive->ended()) co_return;
          alive->halt(QStringLiteral("程序退出"));
          settled.emplace(alive->settled());  // (the wait outlives the handle)
        }
        if (settled) co_await std::move(*settled);
      },
      [weak] {
        if (const std::shared_ptr<FirmwareUpdateRun> alive = weak.lock()) alive->stopped();
      });
}

// The warning shown before closing, one line per run, or nullopt when no run is concerned. Runs
// that are preparing, halted or ended are left out.
std::optional<QString> FirmwareUpdateActivity::exitNote() const {
  QStringList notes;
  for (const auto& weak : runs_) {
    const auto run = weak.lock();
    if (!run || run->ended() || run->halted() || !run->started()) continue;
    const FirmwareUpdateTarget& target = run->target();
    const QString controller = controllerName(target);
    if (firmwareMayChange(run->step())) {
      notes << controller + QStringLiteral(" 正在应用新固件并重启。关闭应用不会中止设备端的升级，但将无法确认升级结果。");
    } else {
      notes << controller + QStringLiteral(" 的固件升级正在进行（") + firmwareUpdateStepName(run->step()) +
                   QStringLiteral("）。确定关闭将停止升级：不再上传或应用升级包，控制器仍运行 ") +
                   (target.installed.isEmpty() ? QStringLiteral("原固件") : target.installed) + QStringLiteral("。");
    }
  }
  if (notes.isEmpty()) return std::nullopt;
  return notes.join(QLatin1Char('\n'));
}

void FirmwareUpdateActivity::halt(const QString& way) {
  // (A copy: halting a run may end it and change the list.)
  const std::vector<std::weak_ptr<FirmwareUpdateRun>> runs = runs_;
  for (const auto& weak : runs) {
    if (const auto run = weak.lock()) run->halt(way);
  }
}

std::vector<ExitWorkClause> FirmwareUpdateActivity::exitClauses() const {
  std::vector<ExitWorkClause> clauses;
  int index = 0;
  for (const Left& left : left_) {
    ExitWorkClause clause;
    // Built from the copies in left_, so a clause is there even when its run has since been
    // destroyed.
    clause.text = controllerName(left.target) + QStringLiteral(" 的固件升级") + versionsOf(left.target) +
                  QStringLiteral("停在") + firmwareUpdateStepName(left.step) + QStringLiteral("：") +
                  firmwareUpdateLeftMeaning(left.step, left.target);
    // Counts from 1: the first clause gets "firmware_update_1".
    clause.key = QStringLiteral("firmware_update_") + QString::number(++index);
    clause.details = runDetails(left.target, left.step);
    clause.details["meaning"] = firmwareUpdateLeftMeaning(left.step, left.target).toStdString();
    clause.concern = true;
    clauses.push_back(std::move(clause));
  }
  return clauses;
}

void FirmwareUpdateActivity::record(const FirmwareUpdateRun& run, AppLogLevel level, const QString& message,
                                    const std::optional<QString>& systemText) {
  const std::shared_ptr<AppLogService> log = log_.lock();
  // Without a log the entry is dropped, and the caller still ends the run.
  if (!log) return;
  AppLogDetails details;
  const platform::ordered_json facts = runDetails(run.target(), run.step());
  // Each top-level field becomes a detail of its own, in the order in which runDetails lists them.
  for (auto it = facts.begin(); it != facts.end(); ++it) details.emplace_back(QString::fromStdString(it.key()), it.value());
  // Present whenever the run was halted, even if it then closed as succeeded or failed.
  if (run.halted()) details.emplace_back(QStringLiteral("way"), run.halted_->toStdString());
  if (systemText) details.emplace_back(QStringLiteral("error"), systemText->toStdString());
  log->add(level, kFirmwareUpdateCategory, message, details);
}

const platform::Provider<std::shared_ptr<FirmwareUpdateActivity>> firmwareUpdateActivityProvider{[](platform::Ref& ref) {
  return FirmwareUpdateActivity::create(ref.read(appLogServiceProvider), ref.read(controllerWorkRegistryProvider));
}};

}  // namespace core
