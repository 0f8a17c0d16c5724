#pragma once

// The application's one screen: the tabbed shell. It shows the connection page with its top bar
// until an arm is connected, then the control, camera, application and log pages in a frame
// with the status bar, and a floating navigation dock at the bottom. It follows the arm-state
// providers (which tabs exist, whether a connection exists), keeps the selected tab when the
// tab list changes, carries out the commands pages leave in appShellCommandProvider, logs
// connection changes, owns the desktop update service and runs its start-up check once after
// the first frame, and listens to the window manager for close requests.
//
//   ControlAppShell shell{spec, composition};
//   QWidget* root = shell.createState();   // inside a ProviderScope

#include "core/models/product_profile.h"
#include "core/providers/ordered_map.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/arm_command/arm_exit_report.h"
#include "core/providers/app_shell_providers.h"
#include "core/services/diagnostics/robot_diagnostic_deduper.h"
#include "core/services/diagnostics/robot_diagnostic_message_service.h"
#include "core/widgets/shell/control_app_shell_dialogs.h"
#include "core/widgets/shell/control_app_tabs.h"
#include "core/widgets/shell/shell_page.h"
#include "core/communication/state_file_aside.h"
#include "platform/async/durations.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/subscription.h"
#include "platform/async/wait_gate.h"
#include "platform/ui/window_manager.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ControlAppDiscoveryTopBar;
class ControlAppNavigationDock;
class ControlAppStatusBar;
class LumaverilSnackBarController;
class LumaverilStudioBackdrop;
class PageNavigator;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace core {
class AppUpdateService;
struct AppUpdateCheckResult;
}  // namespace core

// The connection page as the shell reaches it.
class ConnectionPageState : public ShellPage {
  Q_OBJECT

 public:
  using ShellPage::ShellPage;
  // Restarts the search of the page's current view without waiting for it.
  virtual void refreshDiscovery() = 0;
};

// The shell's handle on the connection page: the page's state while the page exists.
class ConnectionPageKey {
 public:
  ConnectionPageState* currentState() const { return state_; }
  void attach(ConnectionPageState* state) { state_ = state; }

 private:
  QPointer<ConnectionPageState> state_;
};

// The page builders the product hands to the shell; each returns a new page.
struct ControlAppComposition {
  // The connection page with the shell's key, a flag that shows a debug entry (the shell passes
  // false), the callback to run once an arm is connected, and one more callback (no effect).
  using ConnectionPageBuilder = std::function<QWidget*(std::shared_ptr<ConnectionPageKey> key, bool showDebugEntry,
                                                       std::function<void()> onConnected,
                                                       std::function<void()> unused)>;
  ConnectionPageBuilder connectionPageBuilder;
  std::function<QWidget*()> cameraPageBuilder;
  std::function<QWidget*()> appsPageBuilder;
};

class ControlAppShellState;

// The shell's configuration: the product's specification and its page builders.
struct ControlAppShell {
  core::ProductAppSpec productSpec;
  ControlAppComposition composition;

  // The shell itself, on the provider scope that is the root now, listening to `windows` (the
  // application's window manager when none).
  ControlAppShellState* createState(QWidget* parent = nullptr, platform::WindowManager* windows = nullptr) const;
};

// What the shell hands to the work that the later shell parts do: the update dialog, the
// disconnect, the controller diagnostic notice. Each may be left empty.
struct ControlAppShellHooks {
  // Shows the found update; completes when the dialog closes (none: the update dialog).
  std::function<QCoro::Task<void>(const core::AppUpdateCheckResult& result)> showUpdateDialog;
  // Opens the motor tuning dialog of the administrator tools (none: the application's).
  MotorTuningAdminDialogFn showMotorTuningAdminDialog;
  // Disconnects every connected arm.
  std::function<QCoro::Task<void>()> disconnectRobot;
  // A controller diagnostic arrived (latestRobotDiagnosticProvider).
  std::function<void(const core::RobotDiagnosticEvent& event)> showRobotDiagnostic;
};

// The longest an exit waits for the work the program started on the controllers to end.
inline constexpr platform::NamedDuration kExitControllerWorkLimit{"exit.controller_work", std::chrono::milliseconds(10000)};
// The longest an exit waits for the modal dialogs, message boxes and menus open at its start to
// end and for their event loops to return (platform/ui/modal_loops.h).
inline constexpr platform::NamedDuration kExitModalUnwindLimit{"exit.modal_unwind", std::chrono::milliseconds(2000)};
// The longest a signal's exit whose park failed waits for its arms' stop-and-disable to be
// confirmed (their coordinators send it again whenever a link or the state returns meanwhile).
// The longest an exit waits for the arm connects under way to end (a hand-back included).
inline constexpr platform::NamedDuration kExitConnectEndLimit{"exit.connect_end", std::chrono::milliseconds(5000)};
inline constexpr platform::NamedDuration kExitStopDisableConfirmLimit{"exit.stop_disable_confirm",
                                                                     std::chrono::milliseconds(20000)};

class ControlAppShellState : public QWidget, public platform::WindowListener {
  Q_OBJECT

 public:
  static constexpr int kCompactBelowWidth = 1024;

  ControlAppShellState(ControlAppShell shell, platform::ProviderContainer& container, QWidget* parent = nullptr,
                       platform::WindowManager* windows = nullptr);
  ~ControlAppShellState() override;

  const ControlAppShell& shell() const { return shell_; }
  void setHooks(ControlAppShellHooks hooks) { hooks_ = std::move(hooks); }

  // What the last build worked out.
  int selectedIndex() const { return selectedIndex_; }
  const std::vector<ControlAppTab>& tabs() const { return tabs_; }
  ControlAppTab currentTab() const;
  bool isCompactLayout() const { return compact_; }
  bool isConnected() const { return connected_; }
  bool hasCameraTab() const { return hasCameraTab_; }
  bool isCameraTabSelected() const;
  int buildCount() const { return buildCount_; }
  // Whether a build is waiting for the next turn.
  bool isBuildScheduled() const { return buildScheduled_; }

  // The page of the selected tab as shown now (a placeholder while it needs a connection).
  QWidget* currentPage() const { return page_; }
  // The route stack over the page area; its root is the current page.
  PageNavigator* navigator() const { return navigator_; }
  const std::shared_ptr<ConnectionPageKey>& connectionPageKey() const { return connectionPageKey_; }
  ControlAppNavigationDock* dock() const { return dock_; }
  ControlAppDiscoveryTopBar* discoveryTopBar() const { return topBar_; }
  ControlAppStatusBar* statusBar() const { return statusBar_; }
  // Places the later parts fill: the fault banner and the floating camera preview.
  QWidget* faultBannerSlot() const { return faultBannerSlot_; }
  QWidget* cameraPreviewSlot() const { return cameraPreviewSlot_; }

  // Desktop update: the service, and whether the start-up check started.
  core::AppUpdateService* appUpdateService() const { return appUpdateService_.get(); }
  bool startupUpdateCheckDone() const { return startupUpdateCheckDone_; }
  bool isUpdateDialogOpen() const { return updateDialogOpen_; }
  bool isManualUpdateCheckRunning() const { return manualUpdateCheckRunning_; }

  // The active arm (see active_arm_selection.h).
  void setActiveArmSlot(core::ArmSlot slot);
  void setActiveArmId(const QString& armId);
  std::vector<core::ConnectedRobotTarget> connectedRobotTargets() const;
  void clearRobotConnectionState(const std::vector<core::ConnectedRobotTarget>& targets);

  // The status bar's dialogs; each completes when its dialog closes.
  QCoro::Task<void> showLatencyInfoDialog();
  QCoro::Task<void> showActiveAdminToolsDialog();
  QCoro::Task<void> showConnectedRobotInfoDialog();
  // The disconnect button: the confirmation, then (on "确认") the disconnect.
  QCoro::Task<void> confirmAndDisconnect();
  // The shell's disconnect entry (of every connected arm).
  QCoro::Task<void> disconnectRobot();

  // The start-up update check (once per shell, when shown); exposed for the post-frame call.
  QCoro::Task<void> checkForGuiUpdateOnStartup();
  // The update buttons' check: one at a time; reports every outcome.
  QCoro::Task<void> checkForGuiUpdateManually();
  // The found-update dialog (once at a time; only for a result with a package).
  QCoro::Task<void> showGuiUpdateDialog(core::AppUpdateCheckResult result);

  // Builds now (tests; the shell itself builds on the next turn after a change).
  void buildNow();

  // platform::WindowListener: a close request asks for the exit confirmation (ignored while the
  // confirmation or a disconnect flow runs).
  void onWindowClose() override;

  // ---- disconnect and exit ----
  // An arm is never left moving or enabled: every connected arm is stopped, held when its stop
  // left it disabled, driven back to its initial pose at the slow speed scale and disabled, and
  // only then are the links closed. Every failure keeps the window and the links.

  // The close request's exit: the confirmation, then the exit or forced exit it asks for.
  QCoro::Task<void> handleWindowClose();
  // "shell.exit-dialog" and what it asks for; true for "normal" and "force" (and when there is no
  // window to show it in).
  QCoro::Task<bool> showExitConfirmation();
  // The disconnect flow, followed by the exit.
  QCoro::Task<void> disconnectAndExit();
  // The disconnect flow with its dialogs (progress; failure with keep, retry or force), then the
  // exit (`exitAfter`) or the connection tab and the success notice.
  QCoro::Task<void> runDisconnectFlow(bool exitAfter);
  // Check every initial pose, stop all at once, park and disable one after another (an arm that
  // cannot be parked is sent its stop-and-disable at once: core::parkAndDisableArms), then
  // dispose the links in order. Concurrent callers share the attempt in flight (their lists
  // unread).
  QCoro::Task<void> disconnectRobotTargets(std::vector<core::ConnectedRobotTarget> targets);
  // Exit without the return move: stop-and-disable on every arm at once; without confirmation of
  // every one, the danger warning decides.
  QCoro::Task<void> forceExitWithoutParking();
  // The last steps of every exit: arms that appeared meanwhile parked, "window_close" recorded,
  // the diagnostics recorder closed (a failure offers keep or retry; a retried close that fails
  // again is logged and the window closes), every modal loop ended, close interception off, the
  // window destroyed.
  QCoro::Task<void> performExitCleanupAndClose();
  // A termination signal of the system (Ctrl+C in the terminal, a kill, the end of the desktop
  // session): the exit goes ahead as after "确定", nobody being asked. A dialog open now closes
  // without an answer (the progress stays) and the flow that waits on it ends without asking; the
  // toolkit's modal dialogs, message boxes and menus end first, innermost first, and their event
  // loops return before anything of the window is deleted; a
  // flow that parks the arms now runs to its end first (within its limits). Completes with true
  // when every arm was parked and disabled and the window destroyed; with false when parking
  // failed or ran out of its limits: every arm still connected has then been sent stop-and-
  // disable, its confirmation waited for (kExitStopDisableConfirmLimit) and its link closed, and
  // the window is left to the caller, which ends the process.
  // Later calls join the first.
  QCoro::Task<bool> exitOnTerminationRequest();
  bool isTerminationRequested() const { return terminationRequested_; }
  // The exit that cannot wait for the return move (a repeated termination signal, a lost display):
  // every connected arm is sent stop-and-disable at once (joining a request already pending; a
  // return move in progress ends with it), the wait for each confirmation (the coordinators'
  // further attempts at a returning link or state included) ends at `limit`, and
  // the links are closed. Each arm left unconfirmed is logged by name ("system.exit"), and so is
  // the success. True when every arm confirmed; works on copies, so the shell may go meanwhile.
  QCoro::Task<bool> stopAndDisableBeforeExit(std::chrono::milliseconds limit);
  // The exit ends now, before some arm's stop-and-disable has answered (its limit ran out): what
  // each such arm got as far as goes into the report, as a wait that ran out.
  void recordUnfinishedStops();
  // Every arm connect under way ends (within `limit`): an exit takes its list of arms only after
  // it. A connect that had selected its arm and did not hand it over has asked the controller to
  // stop the arm's runtime; the exit's report names that arm as not confirmed.
  QCoro::Task<void> endArmConnects(std::chrono::milliseconds limit);
  // What the program started on the controllers (a calibration runtime, the camera's preview, a
  // VR run, a workstation job; core/services/controller_work_registry.h) ends within `limit`, in
  // the order the pages' own exits take; what did not end is logged ("system.exit") by name. The
  // normal exit runs it before the arms are parked, the forced exit and the exit that cannot wait
  // after their stop-and-disable.
  QCoro::Task<void> endControllerWork(std::chrono::milliseconds limit);
  // The user text of a failed disconnect.
  static QString disconnectFailureMessage(const std::exception_ptr& error);
  // The toast of a new controller diagnostic (once per repeat window).
  void showRobotDiagnosticSnackBar(const core::RobotDiagnosticEvent& event);
  // A toast about what the application keeps on disk (the arms whose stored device settings could
  // not be read, the log no longer kept on disk); held until the shell is on screen, in order.
  void showStorageNotice(const QString& text);
  // The one toast that names the state files set aside: `added` join those of that toast while it
  // is up or waits (it shows again with them all, in the order they were set aside); held until the
  // shell is on screen. Once shown, its files go on the record of those named
  // (core/providers/state_file_notices.h).
  void showSetAsideNotice(std::vector<core::StateFileSetAside> added);
  // Puts `keptAs` on that record (one write at a time, off the UI thread).
  QCoro::Task<void> recordNamedSetAside(QStringList keptAs);

  // What the exit confirmed of each arm, for the log entry that ends the log (the application
  // hands in the report it writes that entry from; the shell has one of its own until then).
  const std::shared_ptr<core::ArmExitReport>& exitReport() const { return exitReport_; }
  void setExitReport(std::shared_ptr<core::ArmExitReport> report);
  // An exit starts by `way` ("窗口关闭", "终止信号 SIGTERM"): the report opens with the arms
  // connected now, or, while an exit's prompt or flow already runs, names one more way of it.
  // A firmware update under way starts no further step from here on.
  void beginExitReport(const QString& way);

  bool isExitPromptOpen() const { return exitPromptOpen_; }
  bool isDisconnectFlowRunning() const { return disconnectFlowRunning_; }
  bool hasPendingDisconnect() const { return pendingDisconnect_.isHeld(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The report's entry also names the firmware updates a way out stopped.
  void attachExitWorkClauses();
  void markNeedsBuild();
  void build();
  void syncNavigationIndex(bool compact, bool hasCameraTab);
  void selectIndexAfterFrame(int index);
  void selectIndex(int index);
  // The operator's choice of another tab (the dock, the floating camera window): a page holding
  // unsaved work (unsavedWorkProvider) is ended only once the operator confirms.
  void requestIndex(int index);
  // True when nothing unsaved would be lost, or the operator chose to leave it ("shell.unsaved-leave").
  QCoro::Task<bool> confirmLeavingUnsavedWork();
  void onConnected();
  void showCurrentScreen();
  QWidget* makePage(ControlAppTab tab, bool placeholder);
  void syncDock();
  // Lays the bars, the dock and the page out, then puts the guided tour back above them.
  void layoutChildren();
  void layoutBarsAndPage();
  void listenToProviders();
  void logConnectionStatusChange(const QString& previous, const QString& next);
  void logOtherArmsLinkChanges(const core::OrderedMap<QString, QString>& previous,
                               const core::OrderedMap<QString, QString>& next);
  void logConnectedArmsChange(const std::optional<core::BySlot<core::ArmConnection>>& previous,
                              const core::BySlot<core::ArmConnection>& next);
  void logCommandErrors(const std::optional<core::BySlot<core::ArmCommandException>>& previous,
                        const core::BySlot<core::ArmCommandException>& next);
  QCoro::Task<void> handleCommand(core::AppShellCommand command);
  void popDialogs();
  void refreshDiscovery();
  void setManualUpdateCheckRunning(bool running);
  // Where the protocol's dialogs and toasts are shown: the shell while it is on screen.
  QWidget* dialogContext();
  void logError(const QString& category, const QString& message, std::exception_ptr error);
  QCoro::Task<bool> runTermination();
  // Closes every open dialog without an answer, except the disconnect progress.
  void closeDialogsForTermination();
  // Ends the toolkit's modal dialogs, boxes and menus and waits for their loops to return (at
  // most kExitModalUnwindLimit; one that did not end is logged).
  QCoro::Task<void> endModalLoops();
  void setExitPromptOpen(bool open);
  ControlAppStatusBar* makeStatusBar();

  ControlAppShell shell_;
  platform::ProviderContainer& container_;
  QPointer<platform::WindowManager> windows_;
  ControlAppShellHooks hooks_;
  platform::ProviderListener* providers_ = nullptr;
  // The arm-state listener, started by the first connected build (it then runs on).
  platform::Subscription stateListener_;
  platform::Subscription linkReconnect_;  // brings lost arm links back

  std::shared_ptr<ConnectionPageKey> connectionPageKey_ = std::make_shared<ConnectionPageKey>();
  int selectedIndex_ = 0;
  std::unique_ptr<core::AppUpdateService> appUpdateService_;
  bool startupUpdateCheckDone_ = false;
  bool updateDialogOpen_ = false;
  bool manualUpdateCheckRunning_ = false;
  bool exitPromptOpen_ = false;
  bool disconnectFlowRunning_ = false;
  platform::SharedAttempt<void> pendingDisconnect_;
  std::shared_ptr<core::ArmExitReport> exitReport_ = std::make_shared<core::ArmExitReport>();
  // A termination signal asked for the exit: no dialog asks anything from now on.
  bool terminationRequested_ = false;
  // Why a flow that ran under a termination request did not end with the window destroyed.
  std::exception_ptr terminationFailure_;
  platform::SharedAttempt<bool> termination_{platform::SharedAttempt<bool>::Keep::UntilCleared};
  // Opened whenever the exit prompt or a disconnect flow ends.
  platform::WaitGate flowsIdle_;
  std::optional<bool> lastHasCameraTab_;
  std::optional<bool> lastCompactLayout_;
  core::RobotDiagnosticMessageService robotDiagnosticMessageService_;
  core::RobotDiagnosticDeduper robotDiagnosticDeduper_;

  // What the last build worked out.
  std::vector<ControlAppTab> tabs_;
  bool compact_ = false;
  bool connected_ = false;
  bool hasCameraTab_ = false;
  int cameraIndex_ = -1;
  bool dark_ = false;
  bool built_ = false;
  bool buildScheduled_ = false;
  bool firstFrameSeen_ = false;
  QStringList pendingStorageNotices_;
  std::vector<core::StateFileSetAside> pendingSetAside_;
  // The toast that names the state files set aside, and the files it names.
  QPointer<LumaverilSnackBarController> setAsideNotice_;
  std::vector<core::StateFileSetAside> setAsideNoticed_;
  // The record of the files named is written one write at a time, off the UI thread.
  platform::SerialChain setAsideRecordWrites_;
  bool leavePromptOpen_ = false;
  platform::Subscription logPersistenceListener_;
  int buildCount_ = 0;

  LumaverilStudioBackdrop* backdrop_ = nullptr;
  QWidget* body_ = nullptr;
  ControlAppDiscoveryTopBar* topBar_ = nullptr;
  ControlAppStatusBar* statusBar_ = nullptr;
  QWidget* faultBannerSlot_ = nullptr;
  QWidget* cameraPreviewSlot_ = nullptr;
  ControlAppNavigationDock* dock_ = nullptr;
  QPointer<QWidget> onboardingHost_;
  PageNavigator* navigator_ = nullptr;
  QPointer<QWidget> page_;
  std::optional<std::pair<ControlAppTab, bool>> pageIdentity_;  // tab, placeholder
};
