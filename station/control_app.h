#pragma once

// The entry of the application logic. runControlApp creates the process's application log and
// starts its link observers, then, inside the guarded zone (every error that escapes a handler
// is logged as critical and printed), runs start-up: the update-server addresses (diagnostics
// overrides checked), the diagnostics recorder of a diagnostics run, the persistent log (which
// the recorder follows), the toolkit's error hook, the start entry, the window settings, and the
// root provider scope with the shell. When start-up fails the application
// ends with exit code 1.

#include "core/widgets/shell/control_app_shell.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace core {
class AppLogService;
class GuiDiagnosticsRecorder;
class GuiDiagnosticsScope;
}  // namespace core
namespace platform {
class ProviderScope;
class TerminationSignals;
class WindowManager;
}  // namespace platform

namespace station {

// The root component: the shell with the station's specification (built-in firmware manifest
// address) and its three page builders.
class MyApp {
 public:
  static ControlAppComposition composition();
  static ControlAppShell build();
};

struct ControlAppOptions {
  // Where the log is kept ("logs/gui.jsonl" below it); none: the platform's folder.
  std::optional<QString> applicationSupportFolder;
  // The window to prepare and show; none: WindowManager::instance().
  platform::WindowManager* windowManager = nullptr;
  // Ends the application with a code; none: QCoreApplication::exit after the current event.
  std::function<void(int code)> exit;
  // Whether SIGTERM, SIGINT and SIGHUP reach handleTerminationSignal (the program: yes) instead
  // of ending the process at once.
  bool handleTerminationSignals = false;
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
  // can be connected yet). A later signal ends the application at once with 128 + its number,
  // and the one after that ends the process by the system's own rule.
  void handleTerminationSignal(int signalNumber);

 private:
  friend std::shared_ptr<ControlApp> runControlApp(ControlAppOptions options);
  explicit ControlApp(ControlAppOptions options);
  static QCoro::Task<void> startUp(std::shared_ptr<ControlApp> app);
  void installZone();
  void installToolkitHook();
  void exitWith(int code);

  struct Ended;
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
  int terminationSignalsSeen_ = 0;
  bool zoneInstalled_ = false;
  bool hookInstalled_ = false;
};

// Creates the log service, starts its link observers, enters the guarded zone and starts
// start-up there; returns without waiting for start-up.
std::shared_ptr<ControlApp> runControlApp(ControlAppOptions options = {});

}  // namespace station
