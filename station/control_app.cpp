#include "station/control_app.h"

#include "core/screens/vision/camera_view_screen.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/maintenance/controller_write_confirmations.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/services/diagnostics/gui_diagnostics_scope.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/update_server_sources.h"
#include "core/communication/error_kind_text.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/providers/state_file_notices.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/connected_arm_names.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/communication/bounded_file_io.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/shared_result.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/system/single_instance_lock.h"
#include "platform/system/termination_signals.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"
#include "platform/ui/dispatching_event_source.h"
#include "platform/ui/window_manager.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace station {

using core::AppLogError;
using core::AppLogService;

// ---- root component ----

ControlAppComposition MyApp::composition() {
  ControlAppComposition composition;
  composition.connectionPageBuilder = [](std::shared_ptr<ConnectionPageKey> key, bool showDebugEntry,
                                         std::function<void()> onConnected, std::function<void()>) -> QWidget* {
    return new DiscoveryScreen(std::move(key), showDebugEntry, std::move(onConnected));
  };
  composition.cameraPageBuilder = []() -> QWidget* { return new CameraViewScreen(); };
  composition.appsPageBuilder = []() -> QWidget* { return new FunctionPanelScreen(); };
  return composition;
}

ControlAppShell MyApp::build() { return ControlAppShell{core::defaultStationProductAppSpec(), composition()}; }

// ---- the guarded zone and the toolkit's error hook ----

namespace {

// Prints one developer line on the debug console.
void debugLine(const QString& line) { qDebug().noquote() << line; }

// The log the zone and the toolkit hook write to (the process has one).
std::weak_ptr<AppLogService>& zoneLog() {
  static std::weak_ptr<AppLogService> log;
  return log;
}

void logZoneError(const std::exception_ptr& error) {
  if (const std::shared_ptr<AppLogService> log = zoneLog().lock()) {
    AppLogService::ErrorOptions options;
    options.critical = true;
    options.error = AppLogError::of(error);
    log->error(QStringLiteral("system.zone"), QStringLiteral("未捕获的 GUI 异常"), options);
  }
  debugLine(QStringLiteral("[ERROR] ") + platform::errorText(error));
}

QtMessageHandler& previousMessageHandler() {
  static QtMessageHandler handler = nullptr;
  return handler;
}

// The application whose arms a lost display stops (the process has one).
std::weak_ptr<ControlApp>& displayLossApp() {
  static std::weak_ptr<ControlApp> app;
  return app;
}

// The xcb platform's warning when its display connection has broken; it calls exit(1) once the
// message handler returns.
bool isDisplayConnectionLoss(QtMsgType type, const QString& message) {
  return type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"));
}

// Errors the toolkit reports (critical and fatal messages) become critical "system.tessel"
// entries, then go on to the handler installed before, or are printed the default way.
void toolkitMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  static thread_local bool inside = false;
  if ((type == QtCriticalMsg || type == QtFatalMsg) && !inside) {
    inside = true;
    const auto record = [message] {
      if (const std::shared_ptr<AppLogService> log = zoneLog().lock()) {
        AppLogService::ErrorOptions options;
        options.critical = true;
        options.error = AppLogError{QStringLiteral("QtMessage"), message};
        log->error(QStringLiteral("system.tessel"), QStringLiteral("Tessel 框架异常"), options);
      }
    };
    QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() != application->thread()) {
      QMetaObject::invokeMethod(application, record, Qt::QueuedConnection);  // the log lives on the UI thread
    } else {
      record();
    }
    inside = false;
  }
  if (QtMessageHandler previous = previousMessageHandler()) {
    previous(type, context, message);
  } else {
    const QString line = qFormatLogMessage(type, context, message);
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    std::fflush(stderr);
  }
  // The process ends when this returns: the arms are stopped first (on the UI thread, where the
  // toolkit notices the loss and where the links live).
  if (isDisplayConnectionLoss(type, message)) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() == application->thread()) {
      if (const std::shared_ptr<ControlApp> app = displayLossApp().lock()) app->handleDisplayLoss(message);
    }
  }
}

platform::UncaughtErrorHandler& previousUncaughtHandler() {
  static platform::UncaughtErrorHandler handler;
  return handler;
}

// The arms the exit has to leave safe (connectedArmConnections), named as the exit's last entry
// names them (armLogName): those a watchdog's end would leave unstopped.
const platform::Provider<QStringList> connectedArmLabelsProvider{[](platform::Ref& ref) {
  QStringList labels;
  for (const core::ArmConnection& arm :
       core::connectedArmConnections(ref.watch(core::connectedArmInstancesProvider), ref.watch(core::connectedArmsProvider),
                                     ref.watch(core::communicatorProvider), ref.watch(core::selectedRobotProvider))) {
    labels << core::armLogName(arm);
  }
  return labels;
}};

// Prints one console line from any thread, waiting at most `limit` (a terminal that does not
// read must not hold the end of the process).
void printLineWithin(const QString& line, std::chrono::milliseconds limit) {
  auto printed = std::make_shared<std::promise<void>>();
  std::future<void> done = printed->get_future();
  std::thread([bytes = (line + QLatin1Char('\n')).toUtf8(), printed] {
    qsizetype at = 0;
    while (at < bytes.size()) {
      const ssize_t count = ::write(STDERR_FILENO, bytes.constData() + at, static_cast<std::size_t>(bytes.size() - at));
      if (count <= 0) break;
      at += count;
    }
    printed->set_value();
  }).detach();
  done.wait_for(limit);
}

// Start-up refused to go on with the application folder (another running copy holds it, or its
// lock cannot be taken): what the notice says, and its component key.
struct StartRefused {
  QString title;
  QString text;
  QString key;
};

// A usable application folder whose lock cannot be taken: the Chinese reason, naming the file.
QString instanceLockUnavailableText(const QString& path, const platform::SingleInstanceLock::Attempt& attempt) {
  const core::FileFailure failure = core::fileFailureOfErrno(attempt.errorNumber, core::FileFailure::other);
  const QString reason =
      failure == core::FileFailure::other
          ? QStringLiteral("系统未能打开或锁定该文件（详情见控制台输出）")
          : core::describeError(core::FileFailureException(attempt.error, path, failure), core::ErrorSubject::file(path));
  return QStringLiteral("无法锁定文件“") + QDir::toNativeSeparators(path) + QStringLiteral("”：") + reason +
         QStringLiteral("。为避免两个程序同时写入同一批记录，本次启动已取消。请删除该文件或修正其权限后重新启动。");
}

// The close request of a refused start's window ends the application.
class CloseRequestListener : public platform::WindowListener {
 public:
  explicit CloseRequestListener(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  void onWindowClose() override {
    if (onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

QString furtherTerminationSignalText(const QString& signalName, std::chrono::milliseconds since, bool insisted,
                                     std::chrono::milliseconds limit) {
  const QString seconds = QString::number(static_cast<double>(limit.count()) / 1000.0, 'g', 3);
  if (!insisted) {
    return QStringLiteral("再次收到终止信号 ") + signalName + QStringLiteral("，跳过回初始位，停止失能（至多 ") + seconds +
           QStringLiteral(" 秒）后退出");
  }
  // To a tenth of a second, the nearest: 5.95 s is not "5".
  const QString sinceText = platform::toFixed(static_cast<double>(since.count()) / 1000.0, 1);
  return QStringLiteral("再次收到终止信号 ") + signalName + QStringLiteral("（距第一次 ") + sinceText +
         QStringLiteral(" 秒），停止失能（至多 ") + seconds + QStringLiteral(" 秒）后立即退出");
}

// ---- the running application ----

struct ControlApp::Ended {
  platform::SharedResult<bool> result;
};

// Written by the UI thread, read by the watchdog's.
struct ControlApp::ArmsOnRecord {
  std::mutex mutex;
  QStringList labels;
  // The exit's report as it stands: its way, and per arm its name and, when confirmed, its words.
  struct Reported {
    QString label;
    std::optional<QString> confirmed;
  };
  QString way;
  std::vector<Reported> reported;
};

ControlApp::ControlApp(ControlAppOptions options)
    : options_(std::move(options)),
      log_(std::make_shared<AppLogService>()),
      ended_(std::make_shared<Ended>()),
      armsOnRecord_(std::make_shared<ArmsOnRecord>()),
      exitReport_(std::make_shared<core::ArmExitReport>()),
      hooks_(std::make_unique<QObject>()) {
  // (The shell keeps the report too: the application's end takes this back first.)
  exitReport_->setOnChange([this] { exitReportChanged(); });
}

ControlApp::~ControlApp() {
  exitReport_->setOnChange({});
  if (refusalCloseListener_ && refusalWindows_ != nullptr) refusalWindows_->removeListener(refusalCloseListener_.get());
  terminationSignals_.reset();
  armsListener_.cancel();
  hooks_.reset();
  // An arm still connected now was left as the report says (unconfirmed unless a step confirmed it).
  trackConnectedArms();
  delete shell_.data();
  if (scope_) scope_.reset();
  // What the pages said on their way out, then the entry that ends the log.
  finishLog();
  if (hookInstalled_) {
    qInstallMessageHandler(previousMessageHandler());
    previousMessageHandler() = nullptr;
  }
  if (zoneInstalled_) {
    platform::setUncaughtErrorHandler(std::exchange(previousUncaughtHandler(), {}));
    zoneLog().reset();
  }
}

QCoro::Task<bool> ControlApp::startedUp() const { return ended_->result.wait(); }

bool ControlApp::hasEnded() const { return ended_->result.isCompleted(); }

ControlAppShellState* ControlApp::shell() const { return shell_; }

core::GuiDiagnosticsScope* ControlApp::diagnosticsScope() const { return diagnosticsScope_; }

void ControlApp::installZone() {
  zoneLog() = log_;
  previousUncaughtHandler() = platform::setUncaughtErrorHandler(
      [](const QString& /*context*/, std::exception_ptr error) { logZoneError(error); });
  zoneInstalled_ = true;
}

void ControlApp::flushLogForExit() {
  if (log_) log_->flushBeforeExit(kExitLogFlushLimit.get());
}

void ControlApp::finishLog() {
  if (log_ && !exitEntryWritten_) {
    exitEntryWritten_ = true;
    const int code = exitCode_.value_or(settledExitCode(handlingDisplayLoss_ ? 1 : 0));
    log_->add(exitReport_->level(), QStringLiteral("system.exit"), exitReport_->message(code), exitReport_->details(code));
    debugLine(QStringLiteral("[EXIT] ") + exitReport_->message(code));
    // The entry ends the log: what the pages and the links still say on their way goes to the
    // console only.
    log_->endLog();
  }
  flushLogForExit();
}

void ControlApp::trackConnectedArms() {
  if (!scope_) return;
  for (const core::ArmConnection& arm : core::connectedArmConnections(scope_->container())) exitReport_->track(arm);
}

int ControlApp::settledExitCode(int code) const {
  if (code == kArmsNotStoppedExitCode || exitReport_->allConfirmed()) return code;
  return kArmsUnconfirmedExitCode;
}

int ControlApp::exitCodeFor(int loopCode) {
  if (exitCode_) return *exitCode_;
  trackConnectedArms();
  exitCode_ = settledExitCode(loopCode);
  return *exitCode_;
}

void ControlApp::exitWith(int code) {
  if (exitCode_) return;
  // An arm whose stop-and-disable has not answered yet is left as far as it got.
  if (ControlAppShellState* shell = shell_) shell->recordUnfinishedStops();
  code = settledExitCode(code);
  exitCode_ = code;
  // The entries that say how the arms were left are on disk before the loop ends.
  flushLogForExit();
  // While a lost display's last stop runs, the toolkit ends the process when it is done.
  if (handlingDisplayLoss_) return;
  if (options_.exit) {
    options_.exit(code);
  } else {
    QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
  }
}

void ControlApp::stopArmsAndExit(std::chrono::milliseconds limit, int code) {
  const qint64 deadline = sinceFirstTerminationSignal_.elapsed() + limit.count();
  const bool running = escalatedExitCode_.has_value();
  if (running && deadline >= escalatedExitDeadline_) return;
  if (!running) escalatedExitCode_ = code;
  escalatedExitDeadline_ = deadline;
  std::weak_ptr<Ended> alive = ended_;
  // The end at the deadline, whatever the arms have answered by then.
  QTimer::singleShot(limit, hooks_.get(), [this, deadline] {
    if (exitCode_ || escalatedExitDeadline_ != deadline) return;
    log_->error(QStringLiteral("system.exit"), QStringLiteral("停止失能未在时限内全部确认，程序立即退出"));
    exitWith(*escalatedExitCode_);
  });
  if (running) return;
  ControlAppShellState* shell = shell_;
  if (shell == nullptr) {
    exitWith(code);
    return;
  }
  platform::detach(
      [](ControlApp* app, std::weak_ptr<Ended> alive, QPointer<ControlAppShellState> shell,
         std::chrono::milliseconds limit) -> QCoro::Task<void> {
        if (shell) co_await shell->stopAndDisableBeforeExit(limit);
        if (alive.lock()) app->exitWith(*app->escalatedExitCode_);
      }(this, alive, shell, limit),
      QStringLiteral("repeated termination signal"));
}

void ControlApp::handleTerminationSignal(int signalNumber) {
  const QString name = platform::TerminationSignals::name(signalNumber);
  ++terminationSignalsSeen_;
  if (terminationSignalsSeen_ > 1) {
    if (exitCode_) {
      log_->warning(QStringLiteral("system.exit"), QStringLiteral("再次收到终止信号 ") + name + QStringLiteral("，程序正在退出"));
      return;
    }
    // A further signal may skip the return move, never the stop and the disable.
    const qint64 since = sinceFirstTerminationSignal_.elapsed();
    const bool insisted = since >= kRepeatedTerminationGrace.get().count();
    const std::chrono::milliseconds limit = insisted ? kInsistedExitStopLimit.get() : kTerminationStopLimit.get();
    const QString seconds = QString::number(static_cast<double>(limit.count()) / 1000.0, 'g', 3);
    log_->warning(QStringLiteral("system.exit"),
                  furtherTerminationSignalText(name, std::chrono::milliseconds(since), insisted, limit));
    exitReport_->addWay(QStringLiteral("再次收到终止信号 ") + name);
    debugLine(QStringLiteral("[EXIT] ") + name + QStringLiteral(" again: stopping and disabling the arms (at most ") +
              seconds + QStringLiteral(" s), then ending"));
    watchExit(limit + kExitEndRoom.get());
    stopArmsAndExit(limit, 128 + signalNumber);
    return;
  }
  sinceFirstTerminationSignal_.start();
  ControlAppShellState* shell = shell_;
  if (shell == nullptr) {
    log_->warning(QStringLiteral("system.exit"), QStringLiteral("收到终止信号 ") + name + QStringLiteral("，启动未完成，直接退出"));
    exitReport_->open(QStringLiteral("终止信号 ") + name, {});
    exitWith(0);
    return;
  }
  shell->beginExitReport(QStringLiteral("终止信号 ") + name);
  log_->warning(QStringLiteral("system.exit"),
                QStringLiteral("收到终止信号 ") + name + QStringLiteral("，机械臂回初始位并失能后退出"));
  // From here the exit ends within its limit, whatever becomes of the UI thread.
  watchExit(kSignalExitLimit.get() +
            kSignalExitPerArmLimit.get() * static_cast<int>(shell->connectedRobotTargets().size()));
  // A further signal skips the return move, never the stop and the disable.
  debugLine(QStringLiteral("[EXIT] ") + name +
            QStringLiteral(": parking the arms, then exiting (sent again, it skips the return move; the arms are "
                           "still stopped and disabled before the end)"));
  std::weak_ptr<Ended> alive = ended_;
  platform::detach(
      [](ControlApp* app, std::weak_ptr<Ended> alive, QPointer<ControlAppShellState> shell) -> QCoro::Task<void> {
        const bool clean = co_await shell->exitOnTerminationRequest();
        // The window destroyed ends the loop by itself; otherwise end it here (unless a further
        // signal has taken the end over, or the application is gone).
        if (!clean && alive.lock() && !app->escalatedExitCode_) app->exitWith(1);
      }(this, alive, shell),
      QStringLiteral("termination signal"));
}

void ControlApp::watchUntakenSignals() {
  // Everything the watchdog needs is taken here, on the UI thread: it reads nothing of it later.
  const std::chrono::milliseconds limit = kUntakenSignalLimit.get();
  const std::chrono::milliseconds logLimit = kExitLogFlushLimit.get();
  platform::TerminationSignals::UntakenSignalWatch watch;
  watch.limit = limit;
  watch.exitCode = kArmsNotStoppedExitCode;
  watch.end = options_.endFromWatchdog;
  watch.onUntaken = [limit, logLimit, arms = armsOnRecord_, writer = log_->lastEntryWriter()](int signalNumber) {
    QStringList labels;
    {
      const std::lock_guard<std::mutex> lock(arms->mutex);
      labels = arms->labels;
    }
    const QString name = platform::TerminationSignals::name(signalNumber);
    const QString seconds = QString::number(static_cast<double>(limit.count()) / 1000.0, 'g', 3);
    QString message = QStringLiteral("界面 ") + seconds + QStringLiteral(" 秒内未响应终止信号 ") + name +
                      QStringLiteral("，程序立即退出，");
    if (labels.isEmpty()) {
      message += QStringLiteral("没有已连接的机械臂");
    } else {
      QStringList unstopped;
      for (const QString& label : labels) unstopped << label + QStringLiteral("未确认停止失能");
      message += QStringLiteral("无法停止机械臂（可能仍处于使能或运动状态）：") + unstopped.join(QStringLiteral("；"));
    }
    const core::TextMap details{
        {QStringLiteral("signal"), name},
        {QStringLiteral("arms"), QString::number(labels.size())},
        {QStringLiteral("error"), QStringLiteral("the UI thread did not take the signal within %1 ms; the arms' links "
                                                 "are served by that thread, so no stop or disable was sent")
                                      .arg(limit.count())}};
    const bool onDisk = writer.write(core::AppLogLevel::critical, QStringLiteral("system.exit"), message, details, logLimit);
    printLineWithin(QStringLiteral("[EXIT] ") + name + QStringLiteral(" was not taken by the UI within ") + seconds +
                        QStringLiteral(" s: ending now (exit code %1) without stopping %2 arm(s); ")
                            .arg(kArmsNotStoppedExitCode)
                            .arg(labels.size()) +
                        (onDisk ? QStringLiteral("the log entry is on disk") : QStringLiteral("the log entry was not written")),
                    logLimit);
  };
  terminationSignals_->watchUntakenSignals(std::move(watch));
}

void ControlApp::exitReportChanged() {
  // The watchdog names each arm as the report stands when it has to end the process.
  std::vector<ArmsOnRecord::Reported> reported;
  const QStringList texts = exitReport_->armTexts();
  for (std::size_t i = 0; i < exitReport_->arms().size(); ++i) {
    const core::ArmExitReport::Arm& arm = exitReport_->arms()[i];
    ArmsOnRecord::Reported entry{core::armLogName(arm.connection), std::nullopt};
    if (arm.state != core::ArmExitState::unconfirmed && static_cast<qsizetype>(i) < texts.size()) {
      entry.confirmed = texts[static_cast<qsizetype>(i)];
    }
    reported.push_back(std::move(entry));
  }
  {
    const std::lock_guard<std::mutex> lock(armsOnRecord_->mutex);
    armsOnRecord_->way = exitReport_->way();
    armsOnRecord_->reported = std::move(reported);
  }
  // An exit opened in the window (its "确定", its forced close) is followed from now on: its UI
  // thread must keep turning, with no limit of its own, since a step that fails leaves the window
  // up for the operator (keep, retry, force) and that wait turns the loop. Kept, the exit did not
  // happen and is followed no longer. (A signal's or a lost display's exit sets its own limit.)
  if (exitReport_->isOpen()) {
    if (followedExit_ == FollowedExit::none) watchExit(std::nullopt);
  } else if (followedExit_ == FollowedExit::withoutLimit) {
    if (terminationSignals_) terminationSignals_->endExitWatch();
    followedExit_ = FollowedExit::none;
  }
}

void ControlApp::watchExit(std::optional<std::chrono::milliseconds> limit) {
  if (!terminationSignals_) return;
  if (limit) {
    followedExit_ = FollowedExit::withLimit;
  } else if (followedExit_ == FollowedExit::none) {
    followedExit_ = FollowedExit::withoutLimit;
  }
  // Everything the watchdog needs is taken here, on the UI thread: it reads nothing of it later.
  const std::chrono::milliseconds stall = kUntakenSignalLimit.get();
  const std::chrono::milliseconds logLimit = kExitLogFlushLimit.get();
  platform::TerminationSignals::ExitWatch watch;
  watch.stallLimit = stall;
  watch.limit = limit;
  watch.exitCode = kArmsNotStoppedExitCode;
  watch.end = options_.endFromWatchdog;
  watch.onStuck = [stall, limit, logLimit, arms = armsOnRecord_, writer = log_->lastEntryWriter()](bool held) {
    const auto seconds = [](std::chrono::milliseconds span) {
      return QString::number(static_cast<double>(span.count()) / 1000.0, 'g', 4);
    };
    // (Without a limit only a held thread ends it.)
    const std::chrono::milliseconds bound = limit.value_or(std::chrono::milliseconds(0));
    const QString what = held ? QStringLiteral("界面 ") + seconds(stall) + QStringLiteral(" 秒未响应")
                              : QStringLiteral("退出未在 ") + seconds(bound) + QStringLiteral(" 秒内完成");
    QString way;
    QStringList lines;
    int unconfirmed = 0;
    {
      const std::lock_guard<std::mutex> lock(arms->mutex);
      way = arms->way.isEmpty() ? QStringLiteral("程序结束") : arms->way;
      const QString unstopped = QStringLiteral("未确认停止失能（") + what + QStringLiteral("，停止失能未能完成）");
      QStringList named;
      for (const ArmsOnRecord::Reported& arm : arms->reported) {
        named << arm.label;
        if (arm.confirmed) {
          lines << *arm.confirmed;
        } else {
          lines << arm.label + unstopped;
          ++unconfirmed;
        }
      }
      for (const QString& label : arms->labels) {
        if (named.contains(label)) continue;
        lines << label + unstopped;
        ++unconfirmed;
      }
    }
    const QString message = QStringLiteral("程序退出（") + way + QStringLiteral("，") + what + QStringLiteral("，退出码 ") +
                            QString::number(kArmsNotStoppedExitCode) + QStringLiteral("）：") +
                            (lines.isEmpty() ? QStringLiteral("没有已连接的机械臂") : lines.join(QStringLiteral("；")));
    const QString error = held ? QStringLiteral("the UI thread did not turn for %1 ms during the exit; the arms' links "
                                                "are served by that thread, so nothing more was sent")
                                     .arg(stall.count())
                               : QStringLiteral("the exit did not end within %1 ms").arg(bound.count());
    const core::TextMap details{{QStringLiteral("way"), way},
                                {QStringLiteral("exit_code"), QString::number(kArmsNotStoppedExitCode)},
                                {QStringLiteral("unconfirmed_arms"), QString::number(unconfirmed)},
                                {QStringLiteral("error"), error}};
    const bool onDisk = writer.write(core::AppLogLevel::critical, QStringLiteral("system.exit"), message, details, logLimit);
    printLineWithin(QStringLiteral("[EXIT] the exit did not end (") +
                        (held ? QStringLiteral("the UI thread has not turned for ") + seconds(stall) + QStringLiteral(" s")
                              : QStringLiteral("its limit of ") + seconds(bound) + QStringLiteral(" s passed")) +
                        QStringLiteral("): ending now (exit code %1) with %2 arm(s) not confirmed stopped and disabled; ")
                            .arg(kArmsNotStoppedExitCode)
                            .arg(unconfirmed) +
                        (onDisk ? QStringLiteral("the log entry is on disk") : QStringLiteral("the log entry was not written")),
                    logLimit);
  };
  terminationSignals_->watchExit(std::move(watch));
}

void ControlApp::handleDisplayLoss(const QString& toolkitMessage) {
  if (handlingDisplayLoss_) return;
  handlingDisplayLoss_ = true;
  AppLogService::ErrorOptions options;
  options.critical = true;
  options.error = AppLogError{QStringLiteral("QtMessage"), toolkitMessage};
  log_->error(QStringLiteral("system.exit"), QStringLiteral("显示连接已断开，程序即将结束：先停止并失能所有机械臂"), options);
  exitReport_->addWay(QStringLiteral("显示连接断开"));
  debugLine(QStringLiteral("[EXIT] the display connection broke: stopping and disabling the arms before the process ends"));
  watchExit(kTerminationStopLimit.get() + std::chrono::seconds(1) + kExitEndRoom.get());
  QPointer<ControlAppShellState> shell = shell_;
  if (shell && !shell->connectedRobotTargets().empty()) {
    // The toolkit called from its display connection's event source, and would dispatch that
    // source again from a local loop, see the loss again and end the process there: the source
    // leaves the loop (the process ends when this returns anyway), then a local loop serves the
    // links. Without GLib's loop that cannot be done.
    if (!platform::removeDispatchingEventSource()) {
      log_->error(QStringLiteral("system.exit"), QStringLiteral("显示连接已断开，当前事件循环无法在退出前停止机械臂"));
    } else {
      // The window's end must not end this loop.
      QGuiApplication::setQuitOnLastWindowClosed(false);
      QEventLoop loop;
      auto finished = std::make_shared<bool>(false);
      const std::chrono::milliseconds limit = kTerminationStopLimit.get();
      platform::detach(
          [](QPointer<ControlAppShellState> shell, std::chrono::milliseconds limit, std::shared_ptr<bool> finished,
             QPointer<QEventLoop> loop) -> QCoro::Task<void> {
            if (shell) co_await shell->stopAndDisableBeforeExit(limit);
            *finished = true;
            if (loop) loop->quit();
          }(shell, limit, finished, &loop),
          QStringLiteral("display loss"));
      // The links' closing after the limit gets one more second.
      QTimer deadline;
      deadline.setSingleShot(true);
      QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
      deadline.start(limit + std::chrono::seconds(1));
      if (!*finished) loop.exec();
      if (!*finished) {
        log_->error(QStringLiteral("system.exit"), QStringLiteral("显示连接已断开，停止失能未在时限内完成"));
      }
    }
  }
  // The toolkit ends the process with code 1 when this returns: the entry that ends the log goes
  // first, and an arm left unconfirmed makes the code say so.
  const int code = exitCode_.value_or(settledExitCode(1));
  finishLog();
  if (code != 1) std::exit(code);
}

void ControlApp::installToolkitHook() {
  if (hookInstalled_) return;
  previousMessageHandler() = qInstallMessageHandler(toolkitMessageHandler);
  hookInstalled_ = true;
}

std::shared_ptr<ControlApp> runControlApp(ControlAppOptions options) {
  std::shared_ptr<ControlApp> app(new ControlApp(std::move(options)));
  app->log_->startCommandLogging();
  app->installZone();
  displayLossApp() = app;
  // Whatever else ends the process while the application runs (a library's exit()), the log's
  // last entries go to disk on the way out.
  static const bool exitHooked = [] {
    return std::atexit([] {
      if (QCoreApplication::instance() == nullptr) return;
      if (const std::shared_ptr<ControlApp> alive = displayLossApp().lock()) alive->finishLog();
    }) == 0;
  }();
  Q_UNUSED(exitHooked);
  // However the loop ends (the window's end, an exit code, the host quitting), the log is on
  // disk first.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    std::weak_ptr<ControlApp> weak = app;
    QObject::connect(application, &QCoreApplication::aboutToQuit, app->hooks_.get(), [weak] {
      if (const std::shared_ptr<ControlApp> alive = weak.lock()) alive->flushLogForExit();
    });
  }
  if (app->options_.handleTerminationSignals) {
    std::weak_ptr<ControlApp> weak = app;
    app->terminationSignals_ = std::make_unique<platform::TerminationSignals>([weak](int signalNumber) {
      if (const std::shared_ptr<ControlApp> alive = weak.lock()) alive->handleTerminationSignal(signalNumber);
    });
    app->watchUntakenSignals();
  }
  platform::detach(
      [app]() -> QCoro::Task<void> {
        std::optional<StartRefused> refusal;
        try {
          co_await ControlApp::startUp(app);
          app->ended_->result.complete(true);
        } catch (const StartRefused& refused) {
          refusal = refused;
        } catch (...) {
          // The zone's handler logs and prints it; without a window the application ends.
          platform::reportUncaughtError(QStringLiteral("start-up"), std::current_exception());
          app->ended_->result.complete(false);
          app->exitWith(1);
        }
        if (refusal) {
          app->ended_->result.complete(false);
          co_await ControlApp::refuseStart(app, refusal->title, refusal->text, refusal->key);
        }
      },
      QStringLiteral("start-up"));
  return app;
}

QCoro::Task<void> ControlApp::startUp(std::shared_ptr<ControlApp> app) {
  // 1. The toolkit.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    throw core::StateError(QStringLiteral("The UI toolkit is not initialised"));
  }
  // One running copy per application folder, taken before anything is written: a second copy
  // would write its own view over what the first one saves (whole files rewritten from what it
  // read at its start, the log losing the other's entries). A second start writes nothing there.
  const QString folder = app->options_.applicationSupportFolder.value_or(core::platformApplicationSupportFolder());
  if (!folder.isEmpty()) {
    QDir().mkpath(folder);
    const QString lockFile = QDir(folder).filePath(QString::fromLatin1(kInstanceLockFileName));
    platform::SingleInstanceLock::Attempt lock = platform::SingleInstanceLock::acquire(lockFile);
    if (lock.outcome == platform::SingleInstanceLock::Outcome::heldByAnother) {
      const QString holder = lock.holderPid ? QStringLiteral("（进程 ") + QString::number(*lock.holderPid) + QStringLiteral("）")
                                            : QString();
      throw StartRefused{QStringLiteral("程序已在运行"),
                         core::defaultStationProductAppSpec().productName + QStringLiteral(" 已在运行") + holder +
                             QStringLiteral("，同一用户同时只能运行一个，本次启动已取消。请使用已打开的窗口。"),
                         QStringLiteral("startup.already-running")};
    }
    if (lock.outcome == platform::SingleInstanceLock::Outcome::acquired) {
      app->instanceLock_ = std::move(lock.lock);
      // What writes that ended mid-way (the program killed while saving) left beside the state
      // files goes now; nothing of this process writes there yet. State files set aside by a run
      // that ended before it named them are named by the shell.
      const QString stateFolder = QDir(folder).filePath(QStringLiteral("kestrix_gui"));
      core::removeStaleTemporaryFilesIn(stateFolder);
      app->unnamedSetAside_ = core::unnamedSetAsideStateFiles(stateFolder, platform::clock().wallMicros());
    } else {
      debugLine(QStringLiteral("[ERROR] ") + lock.error);
      // A folder that cannot be used (it cannot be made): the log says so below and nothing can be
      // kept there. A folder that can be but whose lock cannot be taken would let a second copy
      // write over this one's files: the start ends, having written nothing.
      if (QFileInfo(folder).isDir()) {
        throw StartRefused{QStringLiteral("无法启动"), instanceLockUnavailableText(lockFile, lock),
                           QStringLiteral("startup.lock-unavailable")};
      }
    }
  }

  // 2-5. The addresses on the update server, a diagnostics run's overrides checked.
  const QUrl firmwareManifest =
      core::resolveGuiDiagnosticSource(core::defaultFirmwareManifestUri(), core::kFirmwareManifestOverrideVariable);
  const QString firmwareManifestText = firmwareManifest.toString();
  app->spec_ = core::stationProductAppSpec(firmwareManifestText);
  app->guiUpdateManifest_ = core::guiUpdateManifestUri(*app->spec_);
  app->pluginCatalog_ =
      core::resolveGuiDiagnosticSource(core::defaultPluginCatalogUri(), core::kPluginCatalogOverrideVariable);
  const QUrl appStore = core::resolveGuiDiagnosticSource(QUrl(), core::kAppStoreOverrideVariable);
  // 6. The diagnostics recorder, when the environment asks for a run, with the sources
  //    [desktop update manifest, firmware manifest, plugin catalog, a run's own store].
  QList<QUrl> sources{*app->guiUpdateManifest_, QUrl(firmwareManifestText), *app->pluginCatalog_};
  if (!appStore.isEmpty()) sources << appStore;
  app->diagnostics_ = co_await core::GuiDiagnosticsRecorder::fromEnvironment(sources);

  // 7. The persistent log; on failure the log stays in memory.
  try {
    if (app->options_.applicationSupportFolder) {
      co_await app->log_->enablePersistence(*app->options_.applicationSupportFolder);
    } else {
      co_await app->log_->enablePersistence();
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    debugLine(QStringLiteral("[AppLogService] persistence unavailable: ") + platform::errorText(error));
    AppLogService::ErrorOptions options;
    options.error = AppLogError::of(error);
    app->log_->error(QStringLiteral("system.logging"), QStringLiteral("本地日志文件不可用，已切换为内存日志"), options);
    // Said on screen too, once the shell is there.
    app->log_->markPersistenceUnavailable(error);
  }
  // 8. The recorder follows the log.
  if (app->diagnostics_) app->diagnostics_->attachAppLogService(app->log_);

  // The confirmation texts of controller writes, from their setting; a setting that cannot be
  // read keeps the defaults and says why (the controller then refuses writes it does not expect).
  try {
    core::setControllerWriteConfirmations(core::readControllerWriteConfirmations(QProcessEnvironment::systemEnvironment()));
  } catch (const std::exception& error) {
    debugLine(QStringLiteral("[ERROR] ") + platform::errorText(error));
    app->log_->warning(QStringLiteral("system"), QStringLiteral("控制器写入确认设置无效，已使用默认值：") + platform::errorText(error));
  }

  // 9. The toolkit's error reports.
  app->installToolkitHook();

  // 10. The start entry.
  app->log_->info(QStringLiteral("system"), app->spec_->productName + QStringLiteral(" 启动"),
                  {{QStringLiteral("product_kind"), platform::toJsonString(core::wireCode(app->spec_->productKind))}});

  // 11. The window.
  platform::WindowManager& windows =
      app->options_.windowManager != nullptr ? *app->options_.windowManager : platform::WindowManager::instance();
  windows.ensureInitialized();
  windows.setPreventClose(true);
  windows.setMinimumSize(QSize(1024, 700));
  windows.setSize(QSize(1200, 800));
  windows.center();
  windows.setTitle(QString());
  windows.setTitleBarStyle(platform::TitleBarStyle::normal, true);

  // 12. The root scope with its overrides, and the shell in the window, inside the UI
  //     snapshot scope (200 ms; inert without a recorder).
  std::vector<platform::Override> overrides;
  overrides.push_back(core::productAppSpecProvider.overrideWithValue(*app->spec_));
  overrides.push_back(core::appLogServiceProvider.overrideWithValue(app->log_));
  // The state files lie in the folder start-up holds.
  if (app->options_.applicationSupportFolder) {
    overrides.push_back(core::applicationSupportFolderProvider.overrideWithValue(*app->options_.applicationSupportFolder));
  }
  // The device configuration store reports a configuration file it set aside in the log.
  overrides.push_back(core::robotDeviceConfigLogProvider.overrideWithValue(core::RobotDeviceConfigLog(
      [log = std::weak_ptr<core::AppLogService>(app->log_)](const QString& message, const core::TextMap& details) {
        const std::shared_ptr<core::AppLogService> service = log.lock();
        if (!service) return;
        core::AppLogDetails values;
        for (const auto& [key, value] : details) values.emplace_back(key, platform::toJsonString(value));
        service->warning(QStringLiteral("device_config"), message, values);
      })));
  app->scope_ = std::make_unique<platform::ProviderScope>(std::move(overrides));
  // What an earlier run set aside and never named is named with what this run sets aside.
  if (!app->unnamedSetAside_.empty()) {
    app->scope_->container().notifier(core::setAsideStateFilesProvider).set(std::exchange(app->unnamedSetAside_, {}));
  }
  // The arms a watchdog's end would leave unstopped, kept where its thread can read them.
  app->armsListener_ = app->scope_->container().listen(
      connectedArmLabelsProvider,
      [arms = app->armsOnRecord_](const QStringList& labels) {
        const std::lock_guard<std::mutex> lock(arms->mutex);
        arms->labels = labels;
      },
      /*fireImmediately=*/true);
  QWidget* window = windows.window();
  ControlAppShellState* shell = MyApp::build().createState(window, &windows);
  shell->setExitReport(app->exitReport_);
  app->shell_ = shell;
  app->diagnosticsScope_ = new core::GuiDiagnosticsScope(shell, app->diagnostics_, core::GuiDiagnosticsScope::kDefaultInterval);
  if (window->layout() == nullptr) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  window->layout()->addWidget(shell);
  windows.show();
}

QCoro::Task<void> ControlApp::refuseStart(std::shared_ptr<ControlApp> app, QString title, QString text, QString key) {
  debugLine(QStringLiteral("[START] ") + text);
  platform::WindowManager& windows =
      app->options_.windowManager != nullptr ? *app->options_.windowManager : platform::WindowManager::instance();
  QWidget* window = windows.window();
  if (window == nullptr) {
    app->exitWith(kAlreadyRunningExitCode);
    co_return;
  }
  // The notice alone in a small window: its button and the window's close end the application.
  std::weak_ptr<ControlApp> weak = app;
  app->refusalWindows_ = &windows;
  app->refusalCloseListener_ = std::make_unique<CloseRequestListener>([weak] {
    if (const std::shared_ptr<ControlApp> alive = weak.lock()) alive->exitWith(kAlreadyRunningExitCode);
  });
  windows.setPreventClose(true);
  windows.addListener(app->refusalCloseListener_.get());
  windows.setSize(QSize(560, 360));
  windows.center();
  windows.setTitle(QString());
  windows.show();
  LumaverilDialogOptions options;
  options.barrierDismissible = false;
  co_await showLumaverilDialog<bool>(
      window,
      [title, text, key](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions frame;
        frame.title = title;
        frame.tone = LumaverilTone::warning;
        frame.showToneIcon = true;
        frame.body = lumaverilDialogMessage(text);
        frame.key = key;
        LumaverilDialogButton::PrimaryOptions close;
        close.autofocus = true;
        close.key = key + QStringLiteral(".close");
        frame.actions = {LumaverilDialogButton::primary(QStringLiteral("确定"), [&route] { route.close(true); }, close)};
        return new LumaverilDialogFrame(frame);
      },
      options);
  if (const std::shared_ptr<ControlApp> alive = weak.lock()) alive->exitWith(kAlreadyRunningExitCode);
}

}  // namespace station
