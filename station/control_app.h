#pragma once

// The entry of the application logic. runControlApp creates the process's application log and
// starts its link observers, then, inside the guarded zone (every error that escapes a handler
// is logged as critical and printed), runs start-up: the hold on the application folder (one
// running copy per folder: a second start says so and ends, having written nothing; then the
// temporary files of writes that ended mid-way are removed from the state folder), the
// update-server addresses (diagnostics overrides checked), the diagnostics recorder of a
// diagnostics run, the persistent log (which
// the recorder follows), the toolkit's error hook, the start entry, the window settings, and the
// root provider scope with the shell. When start-up fails the application
// ends with exit code 1.

#include "core/communication/state_file_aside.h"
#include "core/widgets/shell/control_app_shell.h"

#include "platform/async/durations.h"
#include "platform/async/subscription.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace core {
class AppLogService;
class GuiDiagnosticsRecorder;
class GuiDiagnosticsScope;
}  // namespace core
namespace platform {
class ProviderScope;
class SingleInstanceLock;
class TerminationSignals;
class WindowListener;
class WindowManager;
}  // namespace platform

namespace station {

// How long after the first termination signal a further one still belongs to the same request
// to end (it skips the return move, not the stop-and-disable).
inline constexpr platform::NamedDuration kRepeatedTerminationGrace{"exit.repeat_grace", std::chrono::milliseconds(5000)};
// The longest the exit waits for every arm's stop-and-disable when it cannot wait for the return
// move (a repeated signal within the grace, a lost display).
inline constexpr platform::NamedDuration kTerminationStopLimit{"exit.stop_limit", std::chrono::milliseconds(10000)};
// The same for a signal after the grace: the operator insists on the end.
inline constexpr platform::NamedDuration kInsistedExitStopLimit{"exit.insisted_stop_limit", std::chrono::milliseconds(2000)};
// The longest the process waits, once the window is gone, for the work still running in the
// background (a link's close, a view's GPU release) to end.
inline constexpr platform::NamedDuration kExitDrainLimit{"exit.drain_limit", std::chrono::milliseconds(3000)};
// The longest any end of the application waits for the log to be on disk.
inline constexpr platform::NamedDuration kExitLogFlushLimit{"exit.log_flush", std::chrono::milliseconds(2000)};
// How long a termination signal may wait for the UI loop to take it. A window held in a call that
// does not return (a read that never ends) takes no signal: then the process ends from a watchdog
// thread without stopping the arms (their links live on the held thread), the log saying so first.
inline constexpr platform::NamedDuration kUntakenSignalLimit{"exit.untaken_signal_limit", std::chrono::milliseconds(10000)};
// The exit code then: the arms were left as they were. The same when an exit that has begun does
// not end in time (below).
inline constexpr int kArmsNotStoppedExitCode = 3;
// The exit code of an exit that ended with an arm whose stop or disable it could not confirm (any
// way out, the forced close included).
inline constexpr int kArmsUnconfirmedExitCode = 4;
// Once a signal's exit has begun, the process ends within this plus kSignalExitPerArmLimit for
// each arm connected then (the sum of the exit's own step limits, with room), and the UI thread
// never goes kUntakenSignalLimit without a turn meanwhile: otherwise the watchdog thread ends it
// as for an untaken signal.
inline constexpr platform::NamedDuration kSignalExitLimit{"exit.signal_limit", std::chrono::milliseconds(180000)};
inline constexpr platform::NamedDuration kSignalExitPerArmLimit{"exit.signal_limit_per_arm",
                                                                std::chrono::milliseconds(180000)};
// After a further signal or a lost display, past its stop limit: room for the log and the
// background work to end (kExitLogFlushLimit, kExitDrainLimit) before the watchdog ends it.
inline constexpr platform::NamedDuration kExitEndRoom{"exit.end_room", std::chrono::milliseconds(10000)};
// The exit code of a start refused because the program already runs for the same application
// folder (the home folder's), or because that folder's lock cannot be taken: start-up did not
// complete.
inline constexpr int kAlreadyRunningExitCode = 1;
// The lock file that allows one running copy per application folder (platform::SingleInstanceLock).
inline constexpr const char* kInstanceLockFileName = "instance.lock";

// The root component: the shell with the station's product description (built-in firmware manifest
// address) and its three page builders.
class MyApp {
 public:
  static ControlAppComposition composition();
  static ControlAppShell build();
};

struct ControlAppOptions {
  // The application folder: its lock file, the log ("logs/gui.jsonl" below it) and the state
  // files ("kestrix_gui/" below it); none: the platform's folder.
  std::optional<QString> applicationSupportFolder;
  // The window to prepare and show; none: WindowManager::instance().
  platform::WindowManager* windowManager = nullptr;
  // Ends the application with a code; none: QCoreApplication::exit after the current event.
  std::function<void(int code)> exit;
  // Whether SIGTERM, SIGINT and SIGHUP reach handleTerminationSignal (the program: yes) instead
  // of ending the process at once. With them, a signal the UI loop has not taken within
  // kUntakenSignalLimit ends the process from a watchdog thread with kArmsNotStoppedExitCode, once
  // the log on disk names the arms left unstopped; so does a signal's exit that has begun but
  // whose UI thread stops turning for that long, or that runs past its limit (kSignalExitLimit),
  // and so does a window close's exit once it is confirmed ("确定", or the forced close) whose UI
  // thread stops turning for that long (it has no limit of its own: a failed step leaves the window
  // to the operator; a window kept is no longer followed).
  bool handleTerminationSignals = false;
  // How the watchdog ends the process, called on its thread; none: at once (_exit).
  std::function<void(int code)> endFromWatchdog;
};

// The running application: what start-up made and keeps.
class ControlApp {
 public:
  ~ControlApp();
  ControlApp(const ControlApp&) = delete;
  ControlApp& operator=(const ControlApp&) = delete;

  const std::shared_ptr<core::AppLogService>& logService() const { return log_; }
  // Completes when start-up has ended: true with the shell shown, false when it failed.
  QCoro::Task<bool> startedUp() const;
  bool hasEnded() const;

  // Set by start-up, in its order.
  std::optional<core::ProductAppSpec> productSpec() const { return spec_; }
  std::optional<QUrl> guiUpdateManifestUri() const { return guiUpdateManifest_; }
  std::optional<QUrl> pluginCatalogUri() const { return pluginCatalog_; }
  // The diagnostics recorder of a diagnostics run, or none.
  const std::shared_ptr<core::GuiDiagnosticsRecorder>& diagnostics() const { return diagnostics_; }
  platform::ProviderScope* scope() const { return scope_.get(); }
  ControlAppShellState* shell() const;
  // The UI snapshot scope around the shell (inert without a recorder).
  core::GuiDiagnosticsScope* diagnosticsScope() const;

  // A termination signal of the system (Ctrl+C in the terminal, a kill, the end of the desktop
  // session), logged under "system.exit". The first one starts the shell's exit without asking
  // (every arm parked and disabled, then the window destroyed, which ends the application with
  // code 0); when that exit fails or runs out of its limits, the arms are sent stop-and-disable
  // and the application ends with code 1. Before the shell exists it ends with code 0 (no arm
  // can be connected yet).
  // A further signal never skips the stop and the disable, only the return move: within
  // kRepeatedTerminationGrace of the first (a session end sends SIGTERM then SIGHUP, a closed
  // terminal SIGHUP twice) every arm is sent stop-and-disable and the application ends with
  // 128 + the number of that signal once each arm confirmed, or after kTerminationStopLimit.
  // Later than that the operator insists: the same, but it ends after kInsistedExitStopLimit at
  // the latest. Signals after that only add a log entry.
  void handleTerminationSignal(int signalNumber);

  // The toolkit lost its display and is about to end the process (the xcb platform warns "The
  // X11 connection broke" through the message handler, then calls exit(1)): a last stop-and-
  // disable of every connected arm over its open link, run in a local event loop within
  // kTerminationStopLimit, with its log entries, and the log put on disk. Needs the GLib event
  // loop (the toolkit's default here; without it, it says so in the log and stops nothing).
  void handleDisplayLoss(const QString& toolkitMessage);

  // Puts the log on disk within kExitLogFlushLimit (nothing when it has not changed since).
  void flushLogForExit();
  // The code the process ends with once its loop returned `loopCode` (decided once: an end that
  // exitWith() decided stands): kArmsUnconfirmedExitCode when an arm the exit had to leave safe is
  // not confirmed stopped and disabled (also after a forced close), else `loopCode`.
  int exitCodeFor(int loopCode);
  // The last words of the process: once, the entry that ends the log ("system.exit": the way out,
  // the exit code, and per arm the state the exit confirmed it in, or that it confirmed none),
  // then the log put on disk. The application's end and a lost display's end of the process call it.
  void finishLog();
  // What the exit confirmed of each arm (the shell fills it; the entry above reads it).
  const std::shared_ptr<core::ArmExitReport>& exitReport() const { return exitReport_; }

 private:
  friend std::shared_ptr<ControlApp> runControlApp(ControlAppOptions options);
  explicit ControlApp(ControlAppOptions options);
  static QCoro::Task<void> startUp(std::shared_ptr<ControlApp> app);
  // Another running copy holds the application folder, or its lock cannot be taken: the window
  // says so (and the console) in a notice of `title` and `text` keyed `key` (its button
  // `key`.close), and the application ends with kAlreadyRunningExitCode once the operator closes it.
  static QCoro::Task<void> refuseStart(std::shared_ptr<ControlApp> app, QString title, QString text, QString key);
  void installZone();
  void installToolkitHook();
  // Once: the log put on disk, then the loop ends with `code` (later calls change nothing).
  void exitWith(int code);
  // A further termination signal: the arms' stop-and-disable, then the end with `code` at the
  // latest `limit` from now (an earlier end already set stands).
  void stopArmsAndExit(std::chrono::milliseconds limit, int code);

  struct Ended;
  struct ArmsOnRecord;
  // The watchdog for termination signals the UI loop does not take.
  void watchUntakenSignals();
  // The same watchdog follows the exit that has begun: it ends within `limit` from now (none: no
  // limit of its own), its UI thread turning meanwhile. Without the watchdog (signals not handled)
  // nothing.
  void watchExit(std::optional<std::chrono::milliseconds> limit);
  // The exit's report changed: the watchdog's copy of it, and an exit opened in the window
  // followed (or, kept, no longer).
  void exitReportChanged();
  // `code`, unless an arm the exit had to leave safe is not confirmed: then kArmsUnconfirmedExitCode
  // (the watchdog's own code aside).
  int settledExitCode(int code) const;
  // Arms still connected are on the exit's report (unconfirmed unless a step confirmed them).
  void trackConnectedArms();
  ControlAppOptions options_;
  std::shared_ptr<core::AppLogService> log_;
  std::shared_ptr<Ended> ended_;
  std::optional<core::ProductAppSpec> spec_;
  std::optional<QUrl> guiUpdateManifest_;
  std::optional<QUrl> pluginCatalog_;
  std::shared_ptr<core::GuiDiagnosticsRecorder> diagnostics_;
  std::unique_ptr<platform::ProviderScope> scope_;
  QPointer<ControlAppShellState> shell_;
  QPointer<core::GuiDiagnosticsScope> diagnosticsScope_;
  std::unique_ptr<platform::TerminationSignals> terminationSignals_;
  // The one running copy's hold on the application folder, taken before anything is written there.
  std::unique_ptr<platform::SingleInstanceLock> instanceLock_;
  // State files an earlier run set aside and never named, found once the folder is held.
  std::vector<core::StateFileSetAside> unnamedSetAside_;
  // While a refused start's notice shows: its window's close request ends the application.
  std::unique_ptr<platform::WindowListener> refusalCloseListener_;
  platform::WindowManager* refusalWindows_ = nullptr;
  // The connected arms as the watchdog names them, kept current from the providers.
  std::shared_ptr<ArmsOnRecord> armsOnRecord_;
  platform::Subscription armsListener_;
  // How the watchdog follows the exit: not at all, a window's exit (no limit of its own), or one
  // with a limit (a signal's, a lost display's), which nothing ends before the process does.
  enum class FollowedExit { none, withoutLimit, withLimit };
  FollowedExit followedExit_ = FollowedExit::none;
  int terminationSignalsSeen_ = 0;
  QElapsedTimer sinceFirstTerminationSignal_;
  // A further signal took the exit over: its code, and when it ends at the latest (milliseconds
  // after the first signal).
  std::optional<int> escalatedExitCode_;
  qint64 escalatedExitDeadline_ = 0;
  std::optional<int> exitCode_;  // once the end is decided
  std::shared_ptr<core::ArmExitReport> exitReport_;
  bool exitEntryWritten_ = false;
  bool handlingDisplayLoss_ = false;
  // The context of the connections to the application object.
  std::unique_ptr<QObject> hooks_;
  bool zoneInstalled_ = false;
  bool hookInstalled_ = false;
};

// The log entry of a further termination signal `since` after the first: within the grace it
// skips the return move and stops and disables within `limit`; later (`insisted`) it ends after at
// most `limit`, and says how long after the first it came, to the nearest tenth of a second.
QString furtherTerminationSignalText(const QString& signalName, std::chrono::milliseconds since, bool insisted,
                                     std::chrono::milliseconds limit);

// Creates the log service, starts its link observers, enters the guarded zone and starts
// start-up there; returns without waiting for start-up.
std::shared_ptr<ControlApp> runControlApp(ControlAppOptions options = {});

}  // namespace station
