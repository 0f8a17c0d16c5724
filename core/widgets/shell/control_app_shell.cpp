#include "core/widgets/shell/control_app_shell.h"

#include "core/widgets/shell/page_navigator.h"

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/connected_arm_names.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/providers/state_file_notices.h"
#include "core/providers/unsaved_work_providers.h"
#include "core/screens/app_log_screen.h"
#include "core/providers/arm_session_status_label.h"
#include "core/screens/arm_command_feedback_banner.h"
#include "core/services/discovery/arm_connects_in_progress.h"
#include "core/services/discovery/arm_link_reconnect.h"
#include "core/screens/interactive/interactive_control_screen.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/screens/pose/pose_control_screen.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/app/app_update_service.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_exit_report.h"
#include "core/services/arm_command/arm_parking.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/controller_work_registry.h"
#include "core/services/maintenance/firmware_update_activity.h"
#include "core/services/update_server_sources.h"
#include "core/theme/lumaveril_screen_scale.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/control_app_discovery_top_bar.h"
#include "core/widgets/shell/app_update_dialog.h"
#include "core/widgets/shell/control_app_navigation_dock.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/shell/disconnect_exit_dialogs.h"
#include "core/widgets/shell/disconnect_failure_state.h"
#include "core/widgets/camera/floating_camera_preview_overlay.h"
#include "core/widgets/onboarding/lumaveril_onboarding_anchor.h"
#include "core/widgets/onboarding/lumaveril_onboarding_host.h"
#include "core/widgets/lumaveril/lumaveril_confirm_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/placeholder_screen.h"
#include "core/widgets/arm_3d/scene_occlusion.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/run_in_background.h"
#include "platform/async/errors.h"
#include "platform/async/when_all.h"
#include "platform/async/with_timeout.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"
#include "platform/ui/modal_loops.h"

#include <QDebug>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

using core::AppLogLevel;
using core::AppShellCommand;
using core::AppUpdateCheckResult;
using core::AppUpdateCheckStatus;
using core::ArmConnection;
using core::BySlot;

namespace {

const QString kConnectedStatus = QStringLiteral("已连接");

// Stacks `widgets` (siblings, in this order) above the other children of their parent, unless
// they already stand so. Restacking repaints a widget's whole rectangle and everything beneath
// it, and the shell lays out again on every change it hears.
void keepOnTop(std::initializer_list<QWidget*> widgets) {
  if (widgets.size() == 0) return;
  QWidget* parent = (*widgets.begin())->parentWidget();
  if (parent == nullptr) return;
  QList<QWidget*> top;
  const QObjectList& children = parent->children();
  for (auto it = children.crbegin(); it != children.crend() && top.size() < qsizetype(widgets.size()); ++it) {
    if (auto* w = qobject_cast<QWidget*>(*it); w != nullptr && !w->isWindow()) top.prepend(w);
  }
  if (std::equal(widgets.begin(), widgets.end(), top.cbegin(), top.cend())) return;
  for (QWidget* w : widgets) w->raise();
}

// An empty page: what a builder the composition lacks gives.
class EmptyPage : public ShellPage {
 public:
  using ShellPage::ShellPage;
};

// The shell's places for the fault banner and the floating camera preview: empty containers
// that take no room until something is put in them.
QWidget* makeSlot(const QString& key, QWidget* parent) {
  auto* slot = new QWidget(parent);
  slot->setObjectName(key);
  auto* layout = new QVBoxLayout(slot);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  slot->setAttribute(Qt::WA_TransparentForMouseEvents);
  slot->hide();
  return slot;
}

int slotHeight(QWidget* slot, int width) {
  if (slot == nullptr || slot->layout() == nullptr || slot->layout()->count() == 0) return 0;
  const int h = slot->layout()->hasHeightForWidth() ? slot->layout()->heightForWidth(width) : slot->sizeHint().height();
  return std::max(0, h);
}

// Camera mode of the selected-robot map.
core::CameraConnectionMode cameraModeOf(const std::optional<core::TextMap>& selected) {
  if (!selected) return core::CameraConnectionMode::autoDetect;
  const QString mode = core::textMapValue(*selected, QStringLiteral("camera_connection_mode")).value_or(QString());
  if (mode == QLatin1String("connected")) return core::CameraConnectionMode::connected;
  if (mode == QLatin1String("disconnected")) return core::CameraConnectionMode::disconnected;
  return core::CameraConnectionMode::autoDetect;
}

void applyInsets(QWidget* page, const QMargins& insets) {
  if (auto* shellPage = qobject_cast<ShellPage*>(page)) shellPage->setSafeAreaInsets(insets);
}

}  // namespace

ControlAppShellState* ControlAppShell::createState(QWidget* parent, platform::WindowManager* windows) const {
  return new ControlAppShellState(*this, platform::rootContainer(), parent, windows);
}

ControlAppShellState::ControlAppShellState(ControlAppShell shell, platform::ProviderContainer& container,
                                           QWidget* parent, platform::WindowManager* windows)
    : QWidget(parent),
      shell_(std::move(shell)),
      container_(container),
      windows_(windows != nullptr ? windows : &platform::WindowManager::instance()) {
  setObjectName(QStringLiteral("shell"));
  // The one registry of the glass panels that float over the pages' 3D scenes.
  new SceneOcclusionScope(this);
  backdrop_ = new LumaverilStudioBackdrop(nullptr, this);
  backdrop_->installEventFilter(this);
  body_ = new QWidget(backdrop_);
  body_->setObjectName(QStringLiteral("shell.body"));
  navigator_ = new PageNavigator(body_);

  dark_ = container_.read(core::appThemeModeProvider) == core::AppThemeMode::dark;
  attachExitWorkClauses();
  ControlAppTopBarActions actions;
  QPointer<ControlAppShellState> self(this);
  actions.checkForUpdate = [self] {
    if (self) platform::detach(self->checkForGuiUpdateManually(), QStringLiteral("manual update check"));
  };
  actions.refresh = [self] {
    if (self) self->refreshDiscovery();
  };
  topBar_ = new ControlAppDiscoveryTopBar(dark_, container_, actions, body_);
  topBar_->hide();
  static_cast<QBoxLayout*>(topBar_->actionRow()->layout())
      ->insertWidget(0, new LumaverilOnboardingGuideButton(container_, 32), 0, Qt::AlignVCenter);
  new LumaverilOnboardingAnchor(core::OnboardingTarget::status, topBar_);
  faultBannerSlot_ = makeSlot(QStringLiteral("shell.fault-banner"), body_);
  // The fault banner of the active arm: its buttons take clicks; the frame is laid out again
  // whenever what it shows changes.
  faultBannerSlot_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  auto* banner = new ArmCommandFeedbackBanner(container_);
  faultBannerSlot_->layout()->addWidget(banner);
  connect(banner, &ArmCommandFeedbackBanner::contentChanged, this, [this] {
    if (built_) layoutChildren();
  });
  cameraPreviewSlot_ = makeSlot(QStringLiteral("shell.floating-camera-preview"), body_);
  // The floating camera window over every page but the camera page; only the window takes
  // input, the rest of the slot lets it through.
  cameraPreviewSlot_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  auto* cameraPreview = new FloatingCameraPreviewOverlay(container_, [self] {
    if (self && self->cameraIndex_ >= 0) self->requestIndex(self->cameraIndex_);
  });
  cameraPreviewSlot_->layout()->addWidget(cameraPreview);
  connect(cameraPreview, &FloatingCameraPreviewOverlay::windowGeometryChanged, this, [this, cameraPreview] {
    QWidget* window = cameraPreview->previewWindow();
    cameraPreviewSlot_->setMask(window != nullptr ? QRegion(window->geometry()) : QRegion(0, 0, 1, 1));
  });
  cameraPreviewSlot_->setMask(QRegion(0, 0, 1, 1));
  // The guided tour over everything, dialogs included.
  onboardingHost_ = new LumaverilOnboardingHost(container_, this);

  // The desktop update service of the station's update manifest; fails as the address
  // resolution fails (a refused diagnostics override).
  appUpdateService_ = std::make_unique<core::AppUpdateService>(
      core::guiUpdateManifestUri(shell_.productSpec, container_.read(core::diagnosticEnvironmentProvider)),
      container_.read(core::appUpdateServiceOptionsProvider));
  windows_->addListener(this);

  providers_ = new platform::ProviderListener(this);
  listenToProviders();
}

ControlAppShellState::~ControlAppShellState() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (providers_ != nullptr) providers_->clear();
  if (windows_) windows_->removeListener(this);
  if (appUpdateService_) appUpdateService_->dispose();
}

// ---- providers ----

void ControlAppShellState::listenToProviders() {
  auto& c = container_;
  // Computed providers report every recompute: the connection status does at every state frame.
  // Only a changed value lays the shell out again.
  const auto rebuild = [this](const auto& previous, const auto& next) {
    if (!previous || *previous != next) markNeedsBuild();
  };
  providers_->listen(c, core::selectedRobotProvider, rebuild);
  providers_->listen(c, core::connectedArmsProvider, rebuild);
  providers_->listen(c, core::activeArmConnectionStatusProvider, rebuild);
  providers_->listen(c, core::activeArmConnectionProvider, rebuild);
  providers_->listen(c, core::appThemeModeProvider, rebuild);

  // Commands: a new command (not the one already being handled) is carried out after the
  // current event.
  providers_->listen(c, core::appShellCommandProvider,
                     [this](const std::optional<std::optional<AppShellCommand>>& previous,
                            const std::optional<AppShellCommand>& next) {
                       if (!next) return;
                       if (previous && *previous == next) return;
                       const AppShellCommand command = *next;
                       QTimer::singleShot(0, this, [this, command] {
                         platform::detach(handleCommand(command), QStringLiteral("shell command"));
                       });
                     });

  // Change logging. Each listener first hears the current value, as the previous one of the
  // first change.
  providers_->listen(
      c, core::activeArmConnectionStatusProvider,
      [this](const std::optional<QString>& previous, const QString& next) {
        if (previous && *previous != next) logConnectionStatusChange(*previous, next);
      },
      true);
  // An arm that is not the active one, its link stale, lost or back: logged by name (the active
  // arm's changes are logged with the connection's status above).
  providers_->listen(
      c, core::armLinkTroublesProvider.select([](const core::OrderedMap<QString, QString>& all) { return all; }),
      [this](const std::optional<core::OrderedMap<QString, QString>>& previous, const core::OrderedMap<QString, QString>& next) {
        logOtherArmsLinkChanges(previous.value_or(core::OrderedMap<QString, QString>{}), next);
      },
      true);
  auto armsSeen = std::make_shared<bool>(false);
  providers_->listen(
      c, core::connectedArmsProvider,
      [this, armsSeen](const std::optional<BySlot<ArmConnection>>& previous, const BySlot<ArmConnection>& next) {
        if (std::exchange(*armsSeen, true)) logConnectedArmsChange(previous, next);
      },
      true);
  auto errorsSeen = std::make_shared<bool>(false);
  providers_->listen(
      c, core::armCommandErrorBySlotProvider,
      [this, errorsSeen](const std::optional<BySlot<core::ArmCommandException>>& previous,
                         const BySlot<core::ArmCommandException>& next) {
        if (std::exchange(*errorsSeen, true)) logCommandErrors(previous, next);
      },
      true);

  // Stored device settings that could not be read: the operator is told whose, once per load.
  providers_->listen(
      c, core::robotDeviceConfigUnreadableSerialsProvider,
      [this](const std::optional<QStringList>& previous, const QStringList& next) {
        if (next.isEmpty() || (previous && *previous == next)) return;
        showStorageNotice(core::unreadableDeviceConfigsText(next));
      },
      true);
  // A state file whose content could not be read was set aside (in this run, or by one that ended
  // before it named the file): the operator is told once, naming it, in one notice with the others,
  // and the log keeps where it lies now.
  providers_->listen(
      c, core::setAsideStateFilesProvider,
      [this](const std::optional<std::vector<core::StateFileSetAside>>& previous,
             const std::vector<core::StateFileSetAside>& next) {
        const std::size_t seen = previous && previous->size() <= next.size() ? previous->size() : 0;
        std::vector<core::StateFileSetAside> added(next.begin() + static_cast<std::ptrdiff_t>(seen), next.end());
        for (const core::StateFileSetAside& aside : added) {
          container_.read(core::appLogServiceProvider)
              ->warning(QStringLiteral("system.storage"), core::stateFileSetAsideText(aside),
                        {{QStringLiteral("file"), platform::toJsonString(aside.file)},
                         {QStringLiteral("kept_as"), platform::toJsonString(aside.keptAs)},
                         {QStringLiteral("error"), platform::toJsonString(aside.reason)}});
        }
        if (!added.empty()) showSetAsideNotice(std::move(added));
      },
      true);
  // The log no longer kept on disk (a full disk, a folder that cannot be written): said once each
  // time it stops being kept, and at start when it never was.
  const std::shared_ptr<core::AppLogService> log = c.read(core::appLogServiceProvider);
  if (const std::exception_ptr problem = log->persistenceError()) {
    showStorageNotice(core::logPersistenceFailureText(problem, log->logFilePath()));
  }
  logPersistenceListener_ =
      log->persistenceFailures().listen([this, weak = std::weak_ptr<core::AppLogService>(log)](const std::exception_ptr& error) {
        const std::shared_ptr<core::AppLogService> service = weak.lock();
        showStorageNotice(core::logPersistenceFailureText(error, service ? service->logFilePath() : std::nullopt));
      });

  // An arm whose controller restarted is back, selected again: the operator hears of it.
  providers_->listen(c, core::armControllerRestartNoticeProvider, [this](const std::optional<QString>& notice) {
    if (!notice) return;
    if (QWidget* context = firstFrameSeen_ ? dialogContext() : nullptr) {
      LumaverilToastOptions toast;
      toast.tone = LumaverilTone::warning;
      toast.durationMs = 8000;
      showDiagnosticSnackBar(this, QStringLiteral("shell.controller-restart-notice"), *notice,
                             lumaverilToastNoticeBuilder(this, *notice, toast), LumaverilToastHost::of(context));
    }
  });

  providers_->listen(c, core::latestRobotDiagnosticProvider,
                     [this](const std::optional<core::RobotDiagnosticEvent>& event) {
                       if (!event || event->code.isEmpty()) return;
                       if (hooks_.showRobotDiagnostic) {
                         hooks_.showRobotDiagnostic(*event);
                       } else {
                         showRobotDiagnosticSnackBar(*event);
                       }
                     });
}

void ControlAppShellState::logConnectionStatusChange(const QString& previous, const QString& next) {
  const AppLogLevel level = next.contains(QStringLiteral("超时")) || next.contains(QStringLiteral("失败"))
                                ? AppLogLevel::warning
                                : AppLogLevel::info;
  // The arm it is of, named: with two arms the entries must be told apart.
  const std::optional<ArmConnection> arm = container_.read(core::activeArmConnectionProvider);
  core::AppLogDetails details{{QStringLiteral("previous"), platform::toJsonString(previous)},
                              {QStringLiteral("current"), platform::toJsonString(next)}};
  if (arm) {
    details.emplace_back(QStringLiteral("serial"), platform::toJsonString(arm->serial));
    details.emplace_back(QStringLiteral("arm_id"), platform::toJsonString(arm->armId));
  }
  container_.read(core::appLogServiceProvider)
      ->add(level, QStringLiteral("connection"),
            QStringLiteral("机械臂连接状态：") + next + (arm ? QStringLiteral(" · ") + core::armLogName(*arm) : QString()),
            details);
}

void ControlAppShellState::logOtherArmsLinkChanges(const core::OrderedMap<QString, QString>& previous,
                                                   const core::OrderedMap<QString, QString>& next) {
  const std::optional<QString> activeKey = container_.read(core::activeArmResourceKeyProvider);
  const std::vector<ArmConnection> arms = core::connectedArmList(container_.read(core::connectedArmInstancesProvider),
                                                                 container_.read(core::connectedArmsProvider));
  for (const ArmConnection& arm : arms) {
    const QString key = core::armResourceKey(arm);
    if (key == activeKey) continue;
    const std::optional<QString> before = previous.value(key);
    const std::optional<QString> now = next.value(key);
    if (before == now) continue;
    const QString shown = now.value_or(QStringLiteral("已连接"));
    container_.read(core::appLogServiceProvider)
        ->add(now ? AppLogLevel::warning : AppLogLevel::info, QStringLiteral("connection"),
              QStringLiteral("机械臂连接状态：") + shown + QStringLiteral(" · ") + core::armLogName(arm),
              {{QStringLiteral("previous"), platform::toJsonString(before.value_or(QStringLiteral("已连接")))},
               {QStringLiteral("current"), platform::toJsonString(shown)},
               {QStringLiteral("serial"), platform::toJsonString(arm.serial)},
               {QStringLiteral("arm_id"), platform::toJsonString(arm.armId)}});
  }
}

void ControlAppShellState::logConnectedArmsChange(const std::optional<BySlot<ArmConnection>>& previous,
                                                  const BySlot<ArmConnection>& next) {
  // Which arm stands in which side: another arm in a side is a change too.
  std::set<std::pair<QString, QString>> before;
  if (previous) {
    for (const auto& [slot, connection] : *previous) before.insert({core::name(slot), connection.serial});
  }
  std::set<std::pair<QString, QString>> after;
  QStringList slotNames;
  QStringList armIds;
  QStringList named;
  for (const auto& [slot, connection] : next) {
    after.insert({core::name(slot), connection.serial});
    slotNames << core::name(slot);
    armIds << connection.armId;
    named << core::armLogName(connection);
  }
  if (before == after) return;
  container_.read(core::appLogServiceProvider)
      ->add(AppLogLevel::info, QStringLiteral("connection"),
            next.empty() ? QStringLiteral("机械臂已断开") : QStringLiteral("机械臂连接状态已更新"),
            {{QStringLiteral("connected_count"), static_cast<int>(next.size())},
             {QStringLiteral("slots"), platform::toJsonString(slotNames.join(u','))},
             {QStringLiteral("arm_ids"), platform::toJsonString(armIds.join(u','))},
             {QStringLiteral("arms"), platform::toJsonString(named.join(QStringLiteral("、")))}});
}

void ControlAppShellState::logCommandErrors(const std::optional<BySlot<core::ArmCommandException>>& previous,
                                            const BySlot<core::ArmCommandException>& next) {
  for (const auto& [slot, error] : next) {
    // The very failure that the previous map held (a copy of it) is not logged again. Copies of
    // an exception share its message buffer, separately raised failures never do.
    const core::ArmCommandException* before = previous ? previous->find(slot) : nullptr;
    if (before != nullptr && before->what() == error.what()) continue;
    core::AppLogDetails details{{QStringLiteral("slot"), platform::toJsonString(core::name(slot))},
                                {QStringLiteral("reason"), platform::toJsonString(error.reason())}};
    // The arm itself, beside its side: two arms may share an arm id.
    if (const std::optional<ArmConnection> arm = container_.read(core::connectedArmsProvider).value(slot)) {
      details.emplace_back(QStringLiteral("serial"), platform::toJsonString(arm->serial));
      details.emplace_back(QStringLiteral("arm"), platform::toJsonString(core::armLogName(*arm)));
    }
    if (error.deviceReason()) details.emplace_back(QStringLiteral("operation_reason"), platform::toJsonString(*error.deviceReason()));
    if (error.requestId()) details.emplace_back(QStringLiteral("request_id"), platform::toJsonString(*error.requestId()));
    if (error.sessionId()) details.emplace_back(QStringLiteral("session_id"), platform::toJsonString(*error.sessionId()));
    container_.read(core::appLogServiceProvider)
        ->add(AppLogLevel::error, QStringLiteral("arm_command"), QStringLiteral("机械臂指令执行失败"), details);
  }
}

// ---- building ----

void ControlAppShellState::markNeedsBuild() {
  if (buildScheduled_) return;
  buildScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    if (buildScheduled_) build();
  });
}

void ControlAppShellState::buildNow() { build(); }

ControlAppTab ControlAppShellState::currentTab() const {
  if (tabs_.empty()) return ControlAppTab::connection;
  return tabs_[static_cast<std::size_t>(std::clamp(selectedIndex_, 0, static_cast<int>(tabs_.size()) - 1))];
}

bool ControlAppShellState::isCameraTabSelected() const { return cameraIndex_ != -1 && cameraIndex_ == selectedIndex_; }

void ControlAppShellState::build() {
  buildScheduled_ = false;
  built_ = true;
  ++buildCount_;

  compact_ = width() < kCompactBelowWidth;
  const std::optional<core::TextMap> selected = container_.read(core::selectedRobotProvider);
  const core::CameraConnectionMode cameraMode = cameraModeOf(selected);
  const QString statusText = container_.read(core::activeArmConnectionStatusProvider);
  const BySlot<ArmConnection> arms = container_.read(core::connectedArmsProvider);
  connected_ = !arms.empty() || statusText == kConnectedStatus;
  hasCameraTab_ = connected_ && cameraMode != core::CameraConnectionMode::disconnected && selected &&
                  !core::textMapValue(*selected, QStringLiteral("camera_id")).value_or(QString()).isEmpty();
  tabs_ = controlAppTabsForLayout(compact_, hasCameraTab_);
  cameraIndex_ = indexOfTab(tabs_, ControlAppTab::camera);

  syncNavigationIndex(compact_, hasCameraTab_);
  if (selectedIndex_ >= static_cast<int>(tabs_.size())) selectIndexAfterFrame(static_cast<int>(tabs_.size()) - 1);

  // While connected the arm-state listener runs; it is started the first time an arm is
  // connected and is not ended by a disconnection.
  if (connected_ && !stateListener_.isActive()) {
    stateListener_ = container_.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  }
  if (connected_ && !linkReconnect_.isActive()) {
    linkReconnect_ = container_.listen(core::armLinkReconnectProvider, [](const std::monostate&) {});
  }

  const core::AppThemeMode mode = container_.read(core::appThemeModeProvider);
  dark_ = mode == core::AppThemeMode::dark;  // "system" follows light: the platform offers no scheme
  const LumaverilBrightness brightness = dark_ ? LumaverilBrightness::dark : LumaverilBrightness::light;
  if (LumaverilThemeMode::instance().brightness() != brightness) LumaverilThemeMode::instance().setBrightness(brightness);
  LumaverilScreenScale::instance().adaptToWindow(QSizeF(size()));

  topBar_->setDark(dark_);
  topBar_->setUpdateCheckRunning(manualUpdateCheckRunning_);
  showCurrentScreen();
  syncDock();
  layoutChildren();
}

void ControlAppShellState::syncNavigationIndex(bool compact, bool hasCameraTab) {
  const std::optional<bool> previousCompact = std::exchange(lastCompactLayout_, compact);
  const std::optional<bool> previousCamera = std::exchange(lastHasCameraTab_, hasCameraTab);
  if (!previousCompact || !previousCamera) return;
  const std::vector<ControlAppTab> before = controlAppTabsForLayout(*previousCompact, *previousCamera);
  const std::vector<ControlAppTab> after = controlAppTabsForLayout(compact, hasCameraTab);
  ControlAppTab tab = before[static_cast<std::size_t>(std::clamp(selectedIndex_, 0, static_cast<int>(before.size()) - 1))];
  if (indexOfTab(after, tab) == -1) {
    tab = tab == ControlAppTab::joints || tab == ControlAppTab::pose ? ControlAppTab::interaction : ControlAppTab::apps;
  }
  const int position = indexOfTab(after, tab);
  // The frame being built keeps the old index.
  if (position != selectedIndex_) selectIndexAfterFrame(position);
}

void ControlAppShellState::selectIndexAfterFrame(int index) {
  QTimer::singleShot(0, this, [this, index] {
    selectedIndex_ = index;
    build();
  });
}

void ControlAppShellState::selectIndex(int index) {
  selectedIndex_ = index;
  markNeedsBuild();
}

void ControlAppShellState::requestIndex(int index) {
  if (index == selectedIndex_ || container_.read(core::unsavedWorkProvider).empty()) {
    selectIndex(index);
    return;
  }
  if (leavePromptOpen_) return;
  QPointer<ControlAppShellState> self(this);
  platform::detach(
      [](QPointer<ControlAppShellState> self, int index) -> QCoro::Task<void> {
        if (!self) co_return;
        const bool leave = co_await self->confirmLeavingUnsavedWork();
        if (self && leave) self->selectIndex(index);
      }(self, index),
      QStringLiteral("shell tab switch"));
}

QCoro::Task<bool> ControlAppShellState::confirmLeavingUnsavedWork() {
  const QString unsaved = core::unsavedWorkText(container_.read(core::unsavedWorkProvider));
  if (unsaved.isEmpty()) co_return true;
  QWidget* context = dialogContext();
  if (context == nullptr || leavePromptOpen_) co_return false;
  QPointer<ControlAppShellState> self(this);
  leavePromptOpen_ = true;
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(
      context, lumaverilConfirmDialog({.title = QStringLiteral("离开当前页面"),
                                       .message = unsavedWorkLeaveText(unsaved),
                                       .key = QStringLiteral("shell.unsaved-leave"),
                                       .confirmLabel = QStringLiteral("离开")}));
  if (!self) co_return false;
  leavePromptOpen_ = false;
  co_return answer == std::optional<bool>(true);
}

void ControlAppShellState::onConnected() {
  const int position = indexOfTab(tabs_, compact_ ? ControlAppTab::interaction : ControlAppTab::joints);
  if (position >= 0) selectIndex(position);
}

void ControlAppShellState::showCurrentScreen() {
  const ControlAppTab tab = currentTab();
  const bool placeholder = !isUsableWithoutConnection(tab) && !connected_;
  const std::pair<ControlAppTab, bool> identity{tab, placeholder};
  if (page_ && pageIdentity_ == identity) return;
  pageIdentity_ = identity;
  // The old page and the pages pushed over it go first; the tab's page becomes the only route.
  navigator_->setRoot(nullptr);
  page_ = makePage(tab, placeholder);
  navigator_->setRoot(page_);
}

QWidget* ControlAppShellState::makePage(ControlAppTab tab, bool placeholder) {
  if (placeholder) return new PlaceholderScreen(QStringLiteral("请先连接设备"));
  const ControlAppComposition& c = shell_.composition;
  QWidget* page = nullptr;
  switch (tab) {
    case ControlAppTab::connection: {
      if (c.connectionPageBuilder) {
        QPointer<ControlAppShellState> self(this);
        page = c.connectionPageBuilder(
            connectionPageKey_, false,
            [self] {
              if (self) self->onConnected();
            },
            [] {});
      }
      break;
    }
    case ControlAppTab::joints: page = new JointControlScreen(); break;
    case ControlAppTab::teaching: page = new TrajectoryTeachingScreen(); break;
    case ControlAppTab::pose: page = new PoseControlScreen(); break;
    case ControlAppTab::interaction: page = new InteractiveControlScreen(); break;
    case ControlAppTab::camera:
      if (c.cameraPageBuilder) page = c.cameraPageBuilder();
      break;
    case ControlAppTab::apps:
      if (c.appsPageBuilder) page = c.appsPageBuilder();
      break;
    case ControlAppTab::logs: page = new AppLogScreen(); break;
    case ControlAppTab::peripheral: break;
  }
  return page != nullptr ? page : new EmptyPage();
}

void ControlAppShellState::syncDock() {
  if (dock_ == nullptr || dock_->isCompact() != compact_) {
    delete dock_;
    dock_ = new ControlAppNavigationDock(compact_, this);
    new LumaverilOnboardingAnchor(core::OnboardingTarget::dock, dock_);
    dock_->show();
  }
  ControlAppDockModel model;
  model.tabs = tabs_;
  model.selectedIndex = selectedIndex_;
  model.connected = connected_;
  model.compact = compact_;
  model.fixedWidth = !compact_ && tabs_.size() == 8 && width() >= 900;
  QPointer<ControlAppShellState> self(this);
  dock_->setModel(model, [self](int index) {
    if (self) self->requestIndex(index);
  });
}

void ControlAppShellState::layoutChildren() {
  layoutBarsAndPage();
  // The bars stand above the page and the dock under the tour's layer, so that nothing of the
  // shell shows through a running tour's dimming or takes its clicks; dialogs and toasts opened
  // later stay above them all.
  if (dock_ != nullptr && onboardingHost_) dock_->stackUnder(onboardingHost_);
}

void ControlAppShellState::layoutBarsAndPage() {
  const int w = width();
  const int h = height();
  backdrop_->setGeometry(rect());
  body_->setGeometry(backdrop_->rect());

  // The dock floats at the bottom; the body extends behind it.
  int dockTop = h;
  if (dock_ != nullptr) {
    const QSize size = dock_->dockSizeFor(w);
    const QRect geometry = compact_ ? QRect(0, h - size.height(), w, size.height())
                                    : QRect((w - size.width()) / 2, h - size.height() - 12, size.width(), size.height());
    dock_->setGeometry(geometry);
    dockTop = geometry.top();
  }
  const int bottomInset = std::max(0, h - dockTop);
  // Toasts float above the dock, as above a bottom bar.
  if (QWidget* root = window()) {
    LumaverilToastHost::of(this)->setBottomInset(root->height() - mapTo(root, QPoint(0, dockTop)).y());
  }

  const ControlAppTab tab = currentTab();
  const bool placeholder = pageIdentity_ && pageIdentity_->second;
  // A page that commands the active arm takes no input while that arm's link is stale or lost;
  // the fault banner says why. It follows again once frames arrive on a live link.
  const bool armTab = tab != ControlAppTab::connection && tab != ControlAppTab::camera && tab != ControlAppTab::logs;
  navigator_->setRoutesEnabled(!connected_ || !armTab ||
                               !container_.read(core::activeArmLinkNoticeProvider).has_value());
  if (selectedIndex_ == 0) {
    // The connection tab: its top bar above the page.
    if (statusBar_ != nullptr) statusBar_->hide();
    faultBannerSlot_->hide();
    cameraPreviewSlot_->hide();
    const int available = std::max(0, w - 24);
    topBar_->setAvailableWidth(available);
    const int barHeight = topBar_->sizeHint().height();
    topBar_->setGeometry(12, 12, available, barHeight);
    topBar_->show();
    keepOnTop({topBar_});
    const int top = 12 + barHeight;
    navigator_->setGeometry(QRect(0, top, w, std::max(0, h - top)));
    navigator_->setSafeAreaInsets(QMargins(0, 0, 0, bottomInset));
    return;
  }
  topBar_->hide();
  if (!connected_) {
    // Without a connection the page stands alone.
    if (statusBar_ != nullptr) statusBar_->hide();
    faultBannerSlot_->hide();
    cameraPreviewSlot_->hide();
    navigator_->setGeometry(QRect(0, 0, w, h));
    navigator_->setSafeAreaInsets(QMargins(0, 0, 0, bottomInset));
    return;
  }

  if (statusBar_ == nullptr) statusBar_ = makeStatusBar();
  ControlAppStatusBarShellState barState;
  barState.windowWidth = w;
  barState.hasCameraTab = hasCameraTab_;
  barState.cameraTabSelected = isCameraTabSelected();
  barState.updateCheckRunning = manualUpdateCheckRunning_;
  statusBar_->setShellState(barState);
  const bool previewWanted = hasCameraTab_ && !isCameraTabSelected();
  cameraPreviewSlot_->setVisible(previewWanted && cameraPreviewSlot_->layout()->count() > 0);

  if (hasSceneStage(tab) && !placeholder) {
    // The status bar floats over the 3D stage; the page starts its content below it.
    const int topInset = w >= 720 ? 72 : 100;
    statusBar_->setAvailableWidth(w - 24);
    statusBar_->setGeometry(12, dark_ ? 8 : 9, w - 24, statusBar_->sizeHint().height());
    navigator_->setGeometry(QRect(0, 0, w, h));
    // The banner stands below the status bar and the page's content below the banner: it never
    // lies over a control of the page.
    const int bannerHeight = slotHeight(faultBannerSlot_, w - 24);
    faultBannerSlot_->setGeometry(12, topInset, w - 24, bannerHeight);
    faultBannerSlot_->setVisible(bannerHeight > 0);
    navigator_->setSafeAreaInsets(QMargins(0, topInset + (bannerHeight > 0 ? bannerHeight + 8 : 0), 0, bottomInset));
  } else {
    // The status bar stands above the page.
    statusBar_->setAvailableWidth(w - 40);
    const int barHeight = statusBar_->sizeHint().height();
    statusBar_->setGeometry(20, 12, w - 40, barHeight);
    int top = 12 + barHeight + 6;
    // The page starts below the banner, so that the banner never lies over its controls.
    const int bannerHeight = slotHeight(faultBannerSlot_, w);
    faultBannerSlot_->setGeometry(0, top, w, bannerHeight);
    top += bannerHeight;
    faultBannerSlot_->setVisible(bannerHeight > 0);
    navigator_->setGeometry(QRect(0, top, w, std::max(0, h - top)));
    navigator_->setSafeAreaInsets(QMargins(0, 0, 0, bottomInset));
  }
  cameraPreviewSlot_->setGeometry(0, 0, w, h);
  statusBar_->show();
  keepOnTop({statusBar_, cameraPreviewSlot_, faultBannerSlot_});
}

void ControlAppShellState::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  build();
}

void ControlAppShellState::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!built_) build();
}

bool ControlAppShellState::eventFilter(QObject* watched, QEvent* event) {
  // The first frame: the backdrop's first paint. The start-up update check follows it.
  if (watched == backdrop_ && event->type() == QEvent::Paint && !firstFrameSeen_) {
    firstFrameSeen_ = true;
    QTimer::singleShot(0, this, [this] {
      for (const QString& notice : std::exchange(pendingStorageNotices_, {})) showStorageNotice(notice);
      showSetAsideNotice({});
      platform::detach(checkForGuiUpdateOnStartup(), QStringLiteral("start-up update check"));
    });
  }
  return QWidget::eventFilter(watched, event);
}

// ---- commands ----

QCoro::Task<void> ControlAppShellState::handleCommand(AppShellCommand command) {
  QPointer<ControlAppShellState> self(this);
  std::exception_ptr failure;
  if (command == AppShellCommand::disconnectRobot) {
    try {
      co_await disconnectRobot();
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    // The page that asked may hold work in memory only (a block program): leaving ends it.
    const bool leave = co_await confirmLeavingUnsavedWork();
    if (self && leave) {
      popDialogs();
      selectedIndex_ = 0;
      build();
    }
  }
  if (self) {
    const auto holder = container_.notifier(core::appShellCommandProvider);
    if (holder.isAlive() && holder.state() == command) holder.set(std::nullopt);
  }
  if (failure) std::rethrow_exception(failure);
}

void ControlAppShellState::popDialogs() {
  QWidget* root = window();
  if (root == nullptr) return;
  for (auto* overlay : root->findChildren<LumaverilDialogOverlay*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!overlay->isClosing()) overlay->beginClose();
  }
}

void ControlAppShellState::refreshDiscovery() {
  if (ConnectionPageState* page = connectionPageKey_->currentState()) page->refreshDiscovery();
}

// ---- window: disconnect and exit ----

namespace {

// Said in a failed disconnect's dialog while an arm's stop-and-disable is not confirmed yet.
const QString kStopDisablePendingNote =
    QStringLiteral("未能回初始位的机械臂已发送停止和失能；确认之前，连接或状态反馈每次恢复都会自动再次停止并失能。");

// A target without a coordinator cannot be stopped or parked.
QCoro::Task<void> coordinatorUnavailable() {
  throw core::ArmCommandException(QStringLiteral("control_coordinator_unavailable"));
  co_return;
}

QCoro::Task<void> disposeLinks(std::vector<core::ConnectedRobotTarget> targets) {
  for (const core::ConnectedRobotTarget& target : targets) {
    if (target.communicator) co_await target.communicator->dispose();
  }
}

// The exit closes the targets' links: what its report says of each arm is settled first (a
// confirmation from before a change of the arm does not hold), and stays as it is from then on.
QCoro::Task<void> closeLinksOnExit(std::vector<core::ConnectedRobotTarget> targets,
                                   std::shared_ptr<core::ArmExitReport> report) {
  if (report->isOpen()) {
    for (const core::ConnectedRobotTarget& target : targets) {
      if (!target.coordinator) continue;
      report->linkClosing(target.coordinator->connection(), target.coordinator->stateContinuity(),
                          target.coordinator->continuityBreak());
    }
  }
  co_await disposeLinks(std::move(targets));
}

// Records in `report` that the stop-and-disable of `coordinator` failed with `error`, with how far
// it got.
void recordFailedStop(core::ArmExitReport& report, const core::ArmCommandCoordinator& coordinator,
                      const std::exception_ptr& error) {
  report.fail(coordinator.connection(), error, coordinator.stateContinuity(), coordinator.shutdownProgress());
}

// The failure of an arm whose stop-and-disable the exit stopped waiting for: its last attempt's
// own, else the wait that ran out.
std::exception_ptr unconfirmedStopFailure(const core::ArmCommandCoordinator& coordinator) {
  if (const std::exception_ptr failure = coordinator.stopAndDisableFailure()) return failure;
  return std::make_exception_ptr(platform::TimeoutError(std::chrono::milliseconds(0), "the stop and disable"));
}

// Park-disable-disconnect of `targets`, on copies only (it may outlive the shell). While an exit
// is under way, what the arms confirm goes into its report.
QCoro::Task<void> parkDisableAndDisconnect(std::vector<core::ConnectedRobotTarget> targets,
                                           std::shared_ptr<core::ArmExitReport> report) {
  if (targets.empty()) co_return;
  std::vector<std::shared_ptr<core::ArmCommandCoordinator>> coordinators;
  coordinators.reserve(targets.size());
  for (const core::ConnectedRobotTarget& target : targets) coordinators.push_back(target.coordinator);
  core::ArmParkingObserver observer;
  observer.parking = [report, coordinators](std::size_t i) {
    if (report->isOpen()) report->parking(coordinators[i]->connection());
  };
  observer.returned = [report, coordinators](std::size_t i) {
    if (report->isOpen()) report->returned(coordinators[i]->connection(), coordinators[i]->stateContinuity());
  };
  observer.disabled = [report, coordinators](std::size_t i, bool parked) {
    if (!report->isOpen()) return;
    report->confirm(coordinators[i]->connection(),
                    parked ? core::ArmExitState::parkedAndDisabled : core::ArmExitState::stoppedAndDisabled,
                    coordinators[i]->stateContinuity());
  };
  std::exception_ptr failure;
  try {
    co_await core::parkAndDisableArms(coordinators, std::move(observer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The arm the failure names (when it names one) is not confirmed in a state it was not in.
    if (report->isOpen()) {
      try {
        std::rethrow_exception(failure);
      } catch (const core::ArmParkingException& named) {
        const auto coordinator = std::find_if(coordinators.begin(), coordinators.end(), [&](const auto& c) {
          return c && c->connection().serial == named.arm().serial;
        });
        if (coordinator != coordinators.end()) {
          // (How far its stop-and-disable got, when the park's failure was followed by one.)
          const core::ArmShutdownProgress progress = (*coordinator)->shutdownProgress();
          report->fail(named.arm(), failure, (*coordinator)->stateContinuity(),
                       progress.disable != core::ArmDisableOutcome::notSent || progress.stopConfirmed
                           ? std::optional<core::ArmShutdownProgress>(progress)
                           : std::nullopt);
        } else {
          report->fail(named.arm(), failure);
        }
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  co_await closeLinksOnExit(std::move(targets), std::move(report));
}

// Each target's stop-and-disable outcome, recorded in `report` (a target without coordinator
// cannot be named and is left out).
void recordStops(core::ArmExitReport& report, const std::vector<core::ConnectedRobotTarget>& targets,
                 const std::vector<platform::Settled<void>>& outcomes) {
  for (std::size_t i = 0; i < targets.size() && i < outcomes.size(); ++i) {
    const std::shared_ptr<core::ArmCommandCoordinator>& coordinator = targets[i].coordinator;
    if (!coordinator) continue;
    if (outcomes[i].failed()) {
      recordFailedStop(report, *coordinator, outcomes[i].error);
    } else {
      report.confirm(coordinator->connection(), core::ArmExitState::stoppedAndDisabled, coordinator->stateContinuity());
    }
  }
}

// With two arms the operator must know which one failed: a failure of an arm other than the
// active one names it by its display name in place of "当前机械臂".
QString namingTheFailedArm(QString text, const std::exception_ptr& error, platform::ProviderContainer& container) {
  std::optional<core::ArmConnection> arm;
  try {
    std::rethrow_exception(error);
  } catch (const core::ArmParkingException& failure) {
    arm = failure.arm();
  } catch (...) {
  }
  if (!arm) return text;
  const std::optional<QString> activeArmId = container.read(core::activeArmIdProvider);
  const bool active = activeArmId && !arm->armId.isEmpty() ? *activeArmId == arm->armId
                                                            : container.read(core::activeArmSlotProvider) == arm->slot;
  if (active) return text;
  const QString name = !arm->displayName.isEmpty() ? arm->displayName : arm->remoteDisplayName.value_or(arm->serial);
  return text.replace(QStringLiteral("当前机械臂"), name);
}

}  // namespace

QWidget* ControlAppShellState::dialogContext() { return isVisible() && window() != nullptr ? this : nullptr; }

void ControlAppShellState::logError(const QString& category, const QString& message, std::exception_ptr error) {
  core::AppLogService::ErrorOptions options;
  options.error = core::AppLogError::of(std::move(error));
  container_.read(core::appLogServiceProvider)->error(category, message, options);
}

void ControlAppShellState::onWindowClose() {
  if (exitPromptOpen_ || disconnectFlowRunning_ || terminationRequested_) return;
  platform::detach(handleWindowClose(), QStringLiteral("window close"));
}

QCoro::Task<void> ControlAppShellState::handleWindowClose() {
  if (exitPromptOpen_ || disconnectFlowRunning_) co_return;
  QPointer<ControlAppShellState> self(this);
  setExitPromptOpen(true);
  std::exception_ptr failure;
  try {
    co_await showExitConfirmation();
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->setExitPromptOpen(false);
  if (failure) std::rethrow_exception(failure);
}

void ControlAppShellState::setExitPromptOpen(bool open) {
  exitPromptOpen_ = open;
  if (!open) flowsIdle_.open();
}

QCoro::Task<bool> ControlAppShellState::showExitConfirmation() {
  QWidget* context = dialogContext();
  if (context == nullptr) co_return true;
  QPointer<ControlAppShellState> self(this);
  // The arms the question counts, as the status bar's disconnect counts them.
  const int armCount = container_.read(globalStatusBarModelProvider).disconnectCount;
  // A firmware update under way is named: quitting stops it. So is work held in memory only (a
  // block program, a recording): the exit ends it.
  const std::optional<QString> note = container_.read(core::firmwareUpdateActivityProvider)->exitNote();
  const std::optional<QString> answer = co_await showExitConfirmationDialog(
      context, armCount, note, core::unsavedWorkText(container_.read(core::unsavedWorkProvider)));
  if (!self) co_return answer == QStringLiteral("normal") || answer == QStringLiteral("force");
  if ((answer == QStringLiteral("force") || answer == QStringLiteral("normal")) && !terminationRequested_) {
    beginExitReport(QStringLiteral("窗口关闭"));
  }
  if (answer == QStringLiteral("force")) {
    co_await forceExitWithoutParking();
  } else if (answer == QStringLiteral("normal")) {
    co_await disconnectAndExit();
  }
  co_return answer == QStringLiteral("normal") || answer == QStringLiteral("force");
}

QCoro::Task<void> ControlAppShellState::disconnectAndExit() { return runDisconnectFlow(true); }

QCoro::Task<void> ControlAppShellState::runDisconnectFlow(bool exitAfter) {
  if (disconnectFlowRunning_) co_return;
  QPointer<ControlAppShellState> self(this);
  disconnectFlowRunning_ = true;
  const auto finish = [self] {
    if (!self) return;
    self->disconnectFlowRunning_ = false;
    self->flowsIdle_.open();
  };
  // The pages' own exits come first: what the program started on the controllers ends while the
  // arms are still connected (a calibration puts its arm back to its hold on the way).
  bool workEnded = !exitAfter;
  try {
    // An exit's list of arms is taken once the connects under way have ended.
    if (exitAfter) co_await endArmConnects(kExitConnectEndLimit.get());
    while (true) {
      if (!self) co_return;
      const std::vector<core::ConnectedRobotTarget> targets = connectedRobotTargets();
      if (targets.empty()) {
        if (!workEnded) co_await endControllerWork(kExitControllerWorkLimit.get());
        if (exitAfter && self) co_await performExitCleanupAndClose();
        finish();
        co_return;
      }

      QPointer<QWidget> context = dialogContext();
      QPointer<LumaverilToastHost> messenger = context ? LumaverilToastHost::of(context) : nullptr;
      std::shared_ptr<DisconnectProgressDialog> progress;
      if (context) progress = showDisconnectProgressDialog(context);

      std::exception_ptr error;
      try {
        if (!workEnded) {
          workEnded = true;
          co_await endControllerWork(kExitControllerWorkLimit.get());
        }
        if (self) co_await disconnectRobotTargets(targets);
      } catch (...) {
        error = std::current_exception();
      }
      if (progress) progress->close();
      if (!self) co_return;
      // Under a termination request nothing is kept: the termination says what follows.
      if (error && !terminationRequested_) {
        logError(QStringLiteral("system.disconnect"), QStringLiteral("回初始位或停止失能未完成，已保留窗口与连接"), error);
      }

      if (!error) {
        clearRobotConnectionState(targets);
        if (exitAfter) {
          co_await performExitCleanupAndClose();
        } else if (self) {
          selectIndex(0);
          if (messenger) {
            const QString text = QStringLiteral("回初始位运动已结束，机械臂已失能并断开连接");
            LumaverilToastOptions notice;
            notice.tone = LumaverilTone::success;
            showDiagnosticSnackBar(this, QStringLiteral("shell.disconnect-notice"), text,
                                   lumaverilToastNoticeBuilder(this, text, notice), messenger);
          }
        }
        finish();
        co_return;
      }
      if (terminationRequested_) {
        // Nobody is asked any more: the termination stops and disables what is left.
        terminationFailure_ = error;
        finish();
        co_return;
      }

      context = dialogContext();
      if (!context) {
        if (exitAfter) exitReport_->reset();  // the exit did not happen
        finish();
        co_return;
      }
      QString failure = namingTheFailedArm(disconnectFailureMessage(error), error, container_);
      // The arms that could not be parked were sent their stop and disable; their coordinators
      // send them again until a fresh frame confirms them, while the dialog stands and after.
      const std::vector<core::ConnectedRobotTarget> held = connectedRobotTargets();
      if (std::any_of(held.begin(), held.end(),
                      [](const auto& t) { return t.coordinator && t.coordinator->stopAndDisablePending(); })) {
        failure += kStopDisablePendingNote;
      }
      const std::optional<QString> choice = co_await showDisconnectFailureDialog(
          context, exitAfter, failure, core::followDisconnectFailureState(container_, failure));
      if (!self) co_return;
      if (terminationRequested_) {
        terminationFailure_ = error;
        finish();
        co_return;
      }
      if (choice == QStringLiteral("force")) {
        co_await forceExitWithoutParking();
        finish();
        co_return;
      }
      if (choice != QStringLiteral("retry")) {
        // Kept: the arms stay connected, stopped and fenced; the exit did not happen.
        if (exitAfter) exitReport_->reset();
        finish();
        co_return;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
}

QCoro::Task<void> ControlAppShellState::disconnectRobotTargets(std::vector<core::ConnectedRobotTarget> targets) {
  return pendingDisconnect_.run(
      [targets = std::move(targets), report = exitReport_]() { return parkDisableAndDisconnect(targets, report); });
}

QCoro::Task<void> ControlAppShellState::forceExitWithoutParking() {
  QPointer<ControlAppShellState> self(this);
  // (Reached from a failed disconnect's "强制退出（不回位）" too: an exit of its own.)
  if (!exitReport_->isOpen()) beginExitReport(QStringLiteral("强制退出"));
  co_await endArmConnects(kExitConnectEndLimit.get());
  if (!self) co_return;
  const std::vector<core::ConnectedRobotTarget> targets = connectedRobotTargets();
  std::vector<QCoro::Task<void>> stops;
  stops.reserve(targets.size());
  for (const core::ConnectedRobotTarget& target : targets) {
    stops.push_back(target.coordinator ? target.coordinator->stopAndDisable(true) : coordinatorUnavailable());
  }
  const std::shared_ptr<core::ArmExitReport> report = exitReport_;
  const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(stops));
  if (report->isOpen()) recordStops(*report, targets, outcomes);
  if (!self) co_return;
  const auto failed = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed(); });
  if (failed != outcomes.end()) {
    logError(QStringLiteral("system.exit"), QStringLiteral("强制退出前无法确认停止失能"), failed->error);
    QWidget* context = terminationRequested_ ? nullptr : dialogContext();
    bool confirmed = false;
    if (context != nullptr) confirmed = co_await showForceExitWarningDialog(context);
    if (!self) co_return;
    if (!confirmed) {
      if (terminationRequested_) {
        terminationFailure_ = failed->error;
      } else {
        exitReport_->reset();  // the window and the links stay: the exit did not happen
      }
      co_return;
    }
  }
  co_await endControllerWork(kExitControllerWorkLimit.get());
  if (!self) co_return;
  co_await closeLinksOnExit(targets, report);
  if (!self) co_return;
  clearRobotConnectionState(targets);
  co_await performExitCleanupAndClose();
}

QCoro::Task<void> ControlAppShellState::performExitCleanupAndClose() {
  QPointer<ControlAppShellState> self(this);
  // Arms that appeared since the flow are parked the same way, without the progress dialog.
  const std::vector<core::ConnectedRobotTarget> targets = connectedRobotTargets();
  co_await disconnectRobotTargets(targets);
  if (!self) co_return;
  if (!targets.empty()) clearRobotConnectionState(targets);

  // The capability packages this application runs end with it (all at once, within a bound).
  try {
    co_await core::stopWorkstationPluginsForExit(container_);
  } catch (...) {
    if (self) logError(QStringLiteral("system.exit"), QStringLiteral("能力包未能全部按时结束"), std::current_exception());
  }
  if (!self) co_return;

  core::GuiDiagnostics::recordCurrent(QStringLiteral("window_close"),
                                      [] { return platform::ordered_json{{"phase", "destroy_requested"}}; });
  // The recorder is held across retries: a recorder whose close failed has already left the slot.
  const std::shared_ptr<core::GuiDiagnostics> recorder = core::GuiDiagnostics::current();
  bool retried = false;
  while (self && recorder) {
    std::exception_ptr failure;
    try {
      co_await recorder->close();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) break;
    if (retried) {
      // A recorder that cannot finish must not hold the window forever: the operator asked to
      // close twice.
      logError(QStringLiteral("system.exit"), QStringLiteral("重试后记录仍未保存，窗口已关闭"), failure);
      break;
    }
    if (terminationRequested_) {
      // The system asked the process to end: the arms are parked; the record is lost.
      logError(QStringLiteral("system.exit"), QStringLiteral("收到终止信号，记录未能保存，窗口已关闭"), failure);
      break;
    }
    logError(QStringLiteral("system.exit"), QStringLiteral("退出资源清理或记录保存失败，已保留窗口"), failure);
    QWidget* context = dialogContext();
    if (context == nullptr) co_return;
    const bool retry = co_await showExitCleanupFailureDialog(context);
    if (!self) co_return;
    if (!retry && !terminationRequested_) {
      exitReport_->reset();  // the window stays: the exit did not happen
      co_return;
    }
    if (!retry) {
      logError(QStringLiteral("system.exit"), QStringLiteral("收到终止信号，记录未能保存，窗口已关闭"), failure);
      break;
    }
    retried = true;
  }
  if (!self || !windows_) co_return;
  // Nothing of the window goes while a dialog, box or menu in it still runs its own loop.
  co_await endModalLoops();
  if (!self || !windows_) co_return;
  windows_->setPreventClose(false);
  windows_->destroy();
}

QCoro::Task<void> ControlAppShellState::endModalLoops() {
  // (The shell may go while this waits: nothing of it is read afterwards.)
  const std::shared_ptr<core::AppLogService> log = container_.read(core::appLogServiceProvider);
  if (co_await platform::unwindModalLoops(kExitModalUnwindLimit.get())) co_return;
  log->error(QStringLiteral("system.exit"), QStringLiteral("退出时仍有对话框或菜单未能关闭"));
}

QCoro::Task<bool> ControlAppShellState::exitOnTerminationRequest() {
  return termination_.run([this] { return runTermination(); });
}

void ControlAppShellState::closeDialogsForTermination() {
  QWidget* root = window();
  if (root == nullptr) return;
  for (auto* overlay : root->findChildren<LumaverilDialogOverlay*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (overlay->isClosing()) continue;
    if (overlay->findChild<QWidget*>(QStringLiteral("shell.disconnect-progress")) != nullptr) continue;
    overlay->beginClose();
  }
}

QCoro::Task<bool> ControlAppShellState::runTermination() {
  QPointer<ControlAppShellState> self(this);
  // The window's manager outlives the shell, which goes with the destroyed window.
  const QPointer<platform::WindowManager> windows = windows_;
  const auto windowDestroyed = [windows] { return windows && windows->isDestroyed(); };
  if (!exitReport_->isOpen()) beginExitReport(QStringLiteral("终止信号"));
  terminationRequested_ = true;
  closeDialogsForTermination();
  // 0. The toolkit's dialogs, boxes and menus end, and their loops return, before the exit can
  //    delete a page or the window around them (a file dialog's message box, its context menu).
  co_await endModalLoops();
  if (!self) co_return false;

  // 1. What runs now ends first: a prompt or flow waiting on a dialog ends at once, a flow that
  //    parks the arms within its limits.
  while (self && (exitPromptOpen_ || disconnectFlowRunning_)) co_await flowsIdle_.wait(std::chrono::seconds(1));
  if (windowDestroyed()) co_return true;
  if (!self) co_return false;

  // 2. The exit as after "确定": park, disable, disconnect, clean up, destroy the window.
  if (!terminationFailure_) {
    try {
      co_await runDisconnectFlow(true);
    } catch (...) {
      if (self) terminationFailure_ = std::current_exception();
    }
    if (windowDestroyed()) co_return true;
    if (!self) co_return false;
  }

  // 3. Parking failed or ran out of its limits, and nobody is there to decide: every arm still
  //    connected is stopped and disabled (its request joins one pending since the park failed),
  //    and the exit waits for the confirmation, the owner's attempts at a returning link or state
  //    included, for at most kExitStopDisableConfirmLimit; then the links are closed.
  logError(QStringLiteral("system.exit"), QStringLiteral("收到终止信号，回初始位或停止失能未完成，停止失能后退出"),
           terminationFailure_ ? terminationFailure_
                               : std::make_exception_ptr(std::runtime_error("exit did not complete")));
  co_await endArmConnects(kExitConnectEndLimit.get());
  if (!self) co_return false;
  const std::vector<core::ConnectedRobotTarget> targets = connectedRobotTargets();
  std::vector<QCoro::Task<void>> stops;
  stops.reserve(targets.size());
  for (const core::ConnectedRobotTarget& target : targets) {
    stops.push_back(target.coordinator
                        ? target.coordinator->stopAndDisableWithin(kExitStopDisableConfirmLimit.get(), true)
                        : coordinatorUnavailable());
  }
  const std::shared_ptr<core::ArmExitReport> report = exitReport_;
  const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(stops));
  recordStops(*report, targets, outcomes);
  if (!self) co_return false;
  const auto failed = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed(); });
  if (failed != outcomes.end()) {
    logError(QStringLiteral("system.exit"), QStringLiteral("收到终止信号，退出前无法确认停止失能"), failed->error);
  }
  co_await closeLinksOnExit(targets, report);
  if (!self) co_return false;
  clearRobotConnectionState(targets);
  co_return false;
}

QCoro::Task<bool> ControlAppShellState::stopAndDisableBeforeExit(std::chrono::milliseconds limit) {
  QPointer<ControlAppShellState> self(this);
  const platform::Stopwatch elapsed;
  const std::shared_ptr<core::AppLogService> log = container_.read(core::appLogServiceProvider);
  const std::shared_ptr<core::ArmExitReport> report = exitReport_;
  if (!report->isOpen()) report->open(QStringLiteral("停止失能后退出"), {});
  // Connects under way end first (within half the limit: their hand-back is a request and its
  // answer), so that an arm one of them handed over is in the list.
  std::vector<core::ConnectedRobotTarget> targets = connectedRobotTargets();
  co_await endArmConnects(std::min(limit / 2, kExitConnectEndLimit.get()));
  if (self) targets = connectedRobotTargets();
  const auto stopLimit = std::max(std::chrono::milliseconds(1),
                                  limit - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed.elapsed()));
  std::vector<QCoro::Task<void>> stops;
  stops.reserve(targets.size());
  for (const core::ConnectedRobotTarget& target : targets) {
    if (target.coordinator) report->track(target.coordinator->connection());
    stops.push_back(target.coordinator ? target.coordinator->stopAndDisableWithin(stopLimit, true) : coordinatorUnavailable());
  }
  const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(stops));
  recordStops(*report, targets, outcomes);
  bool confirmed = true;
  QStringList named;
  for (const core::ConnectedRobotTarget& target : targets) {
    if (target.coordinator) named << core::armLogName(target.coordinator->connection());
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].failed()) continue;
    confirmed = false;
    QString name = QStringLiteral("机械臂");
    core::AppLogDetails details;
    if (const auto& coordinator = targets[i].coordinator) {
      const ArmConnection& arm = coordinator->connection();
      name = !arm.displayName.isEmpty() ? arm.displayName : arm.serial;
      details.emplace_back(QStringLiteral("serial"), platform::toJsonString(arm.serial));
      details.emplace_back(QStringLiteral("arm"), platform::toJsonString(core::armLogName(arm)));
    }
    core::AppLogService::ErrorOptions options;
    options.details = std::move(details);
    options.error = core::AppLogError::of(outcomes[i].error);
    log->error(QStringLiteral("system.exit"), name + QStringLiteral(" 退出前未能确认停止失能"), options);
  }
  if (confirmed && !targets.empty()) {
    log->info(QStringLiteral("system.exit"), QStringLiteral("退出前所有机械臂已停止并失能"),
              {{QStringLiteral("arms"), platform::ordered_json(static_cast<qint64>(targets.size()))},
               {QStringLiteral("named"), platform::toJsonString(named.join(QStringLiteral("、")))}});
  }
  // Then, in what is left of the limit, what the program started on the controllers (their arm
  // steps are refused now: the stop fenced the arms' inputs).
  const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed.elapsed());
  if (self && left > std::chrono::milliseconds::zero()) co_await self->endControllerWork(left);
  co_await closeLinksOnExit(targets, report);
  co_return confirmed;
}

void ControlAppShellState::recordUnfinishedStops() {
  if (!exitReport_->isOpen()) return;
  for (const core::ConnectedRobotTarget& target : connectedRobotTargets()) {
    if (!target.coordinator) continue;
    const QString serial = target.coordinator->connection().serial;
    const auto& arms = exitReport_->arms();
    const auto arm = std::find_if(arms.begin(), arms.end(), [&](const auto& a) { return a.connection.serial == serial; });
    // (An arm whose earlier step failed but whose stop-and-disable still runs is told as far as
    // that one got.)
    if (arm != arms.end() && (arm->state != core::ArmExitState::unconfirmed || arm->closed ||
                              (arm->failure && !target.coordinator->stopAndDisablePending()))) {
      continue;
    }
    recordFailedStop(*exitReport_, *target.coordinator, unconfirmedStopFailure(*target.coordinator));
  }
}

QCoro::Task<void> ControlAppShellState::endArmConnects(std::chrono::milliseconds limit) {
  const std::shared_ptr<core::ArmConnectsInProgress> connects = container_.read(core::armConnectsInProgressProvider);
  if (connects->empty()) co_return;
  const std::shared_ptr<core::ArmExitReport> report = exitReport_;
  const std::vector<core::ArmConnectsInProgress::Left> left = co_await connects->endAll(limit);
  if (!report->isOpen()) co_return;
  for (const core::ArmConnectsInProgress::Left& arm : left) {
    report->track(arm.arm);
    report->fail(arm.arm, arm.failure ? arm.failure
                                      : std::make_exception_ptr(core::ArmCommandException(QStringLiteral("connect_ended_by_exit"))));
  }
}

QCoro::Task<void> ControlAppShellState::endControllerWork(std::chrono::milliseconds limit) {
  const std::shared_ptr<core::ControllerWorkRegistry> registry = container_.read(core::controllerWorkRegistryProvider);
  const std::shared_ptr<core::AppLogService> log = container_.read(core::appLogServiceProvider);
  const std::vector<QString> pending = registry->pending();
  if (pending.empty()) co_return;
  const std::vector<core::ControllerWorkRegistry::Unended> unended = co_await registry->endAll(limit);
  for (const core::ControllerWorkRegistry::Unended& work : unended) {
    core::AppLogService::ErrorOptions options;
    options.error = core::AppLogError{QStringLiteral("ControllerWork"), work.reason};
    log->error(QStringLiteral("system.exit"), work.label + QStringLiteral("未能在退出前结束"), options);
  }
  if (unended.empty()) {
    QStringList labels;
    for (const QString& label : pending) labels << label;
    log->info(QStringLiteral("system.exit"), QStringLiteral("退出前已结束控制器上的运行任务"),
              {{QStringLiteral("work"), platform::toJsonString(labels.join(QStringLiteral("、")))}});
  }
}

QString ControlAppShellState::disconnectFailureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::ArmCommandException& e) {
    return core::describeArmCommandError(e.reason());
  } catch (const platform::TimeoutError&) {
    return QStringLiteral("停止或失能确认超时，连接已保留。");
  } catch (...) {
  }
  return QStringLiteral("停止或失能未完成：") + platform::errorText(error);
}

void ControlAppShellState::showRobotDiagnosticSnackBar(const core::RobotDiagnosticEvent& event) {
  QWidget* context = dialogContext();
  if (context == nullptr) return;
  LumaverilToastHost* messenger = LumaverilToastHost::of(context);
  if (messenger == nullptr) return;
  if (!robotDiagnosticDeduper_.shouldNotify(event)) return;
  const core::RobotDiagnosticMessage message = robotDiagnosticMessageService_.messageFor(event);
  LumaverilTone tone = LumaverilTone::info;
  switch (message.severity) {
    case core::RobotDiagnosticSeverity::error:
    case core::RobotDiagnosticSeverity::critical: tone = LumaverilTone::danger; break;
    case core::RobotDiagnosticSeverity::warning: tone = LumaverilTone::warning; break;
    case core::RobotDiagnosticSeverity::info: tone = LumaverilTone::info; break;
  }
  LumaverilShowToastOptions options;
  options.messenger = messenger;
  options.durationMs = message.severity == core::RobotDiagnosticSeverity::critical ? 8000 : 5000;
  showLumaverilToast(context, message.title + u'\n' + message.detail + u'\n' + message.advice, tone, options);
}

void ControlAppShellState::showStorageNotice(const QString& text) {
  QWidget* context = firstFrameSeen_ ? dialogContext() : nullptr;
  LumaverilToastHost* messenger = context ? LumaverilToastHost::of(context) : nullptr;
  if (messenger == nullptr) {
    pendingStorageNotices_ << text;
    return;
  }
  LumaverilShowToastOptions options;
  options.messenger = messenger;
  options.durationMs = 8000;
  showLumaverilToast(context, text, LumaverilTone::warning, options);
}

void ControlAppShellState::showSetAsideNotice(std::vector<core::StateFileSetAside> added) {
  pendingSetAside_.insert(pendingSetAside_.end(), added.begin(), added.end());
  QWidget* context = firstFrameSeen_ ? dialogContext() : nullptr;
  LumaverilToastHost* messenger = context ? LumaverilToastHost::of(context) : nullptr;
  if (messenger == nullptr || pendingSetAside_.empty()) return;
  std::vector<core::StateFileSetAside> files = std::exchange(pendingSetAside_, {});
  // Several files set aside one after the other (the stores read at start, each in its turn) make
  // one notice, not a queue of them over the page.
  if (setAsideNotice_ && !setAsideNotice_->isClosed()) {
    files.insert(files.begin(), setAsideNoticed_.begin(), setAsideNoticed_.end());
    setAsideNotice_->close(QStringLiteral("remove"));
  }
  setAsideNoticed_ = files;
  QStringList keptAs;
  for (const core::StateFileSetAside& aside : files) keptAs << aside.keptAs;
  LumaverilToastOptions toast;
  toast.tone = LumaverilTone::warning;
  toast.durationMs = 8000;
  toast.key = QStringLiteral("shell.state-files-set-aside");
  // Named once it shows: a file set aside and never shown (the program ended first) is named by
  // the next start.
  toast.onVisible = [self = QPointer<ControlAppShellState>(this), keptAs] {
    if (self) platform::detach(self->recordNamedSetAside(keptAs), QStringLiteral("set-aside record"));
  };
  setAsideNotice_ = messenger->show(buildLumaverilToastSnackBar(context, core::stateFilesSetAsideText(files), toast));
}

namespace {

QCoro::Task<void> writeNamedSetAsideRecord(QString stateFolder, QStringList keptAs) {
  co_await platform::runInBackground([stateFolder, keptAs] {
    core::recordNamedSetAsideStateFiles(stateFolder, keptAs, platform::clock().wallMicros());
  });
}

}  // namespace

QCoro::Task<void> ControlAppShellState::recordNamedSetAside(QStringList keptAs) {
  const QString stateFolder = container_.read(core::applicationSupportFolderProvider) + QStringLiteral("/kestrix_gui");
  QCoro::Task<void> write =
      setAsideRecordWrites_.run<void>([stateFolder, keptAs] { return writeNamedSetAsideRecord(stateFolder, keptAs); });
  try {
    co_await std::move(write);
  } catch (...) {
    // Not on record (or the shell went first): the next start names them once more.
    qWarning().noquote() << QStringLiteral("[Shell] The record of the state files named was not written: ") +
                                platform::errorText(std::current_exception());
  }
}

// ---- exit report ----

void ControlAppShellState::setExitReport(std::shared_ptr<core::ArmExitReport> report) {
  if (report) exitReport_ = std::move(report);
  attachExitWorkClauses();
}

void ControlAppShellState::attachExitWorkClauses() {
  // A firmware update the way out stopped is named in the exit's last entry, with its step.
  exitReport_->setWorkClauses(
      [activity = container_.read(core::firmwareUpdateActivityProvider)] { return activity->exitClauses(); });
}

void ControlAppShellState::beginExitReport(const QString& way) {
  // From now on no firmware update starts a new step (the upload, the apply).
  container_.read(core::firmwareUpdateActivityProvider)->halt(way);
  const std::vector<ArmConnection> arms = core::connectedArmConnections(container_);
  // An exit under way (its prompt or flow runs) goes on: the new way joins it.
  if (exitReport_->isOpen() && (exitPromptOpen_ || disconnectFlowRunning_ || terminationRequested_)) {
    exitReport_->addWay(way);
    for (const ArmConnection& arm : arms) exitReport_->track(arm);
    return;
  }
  exitReport_->open(way, arms);
}

// ---- active arm ----

void ControlAppShellState::setActiveArmSlot(core::ArmSlot slot) { core::setActiveArmSlot(container_, slot); }

void ControlAppShellState::setActiveArmId(const QString& armId) { core::setActiveArmId(container_, armId); }

std::vector<core::ConnectedRobotTarget> ControlAppShellState::connectedRobotTargets() const {
  return core::connectedRobotTargets(container_);
}

void ControlAppShellState::clearRobotConnectionState(const std::vector<core::ConnectedRobotTarget>& targets) {
  core::clearRobotConnectionState(container_, targets);
}

// ---- desktop update ----

namespace {

// A failed check on the console: its detail, with the system's own words (a decoder's, a
// reader's, a time-out's) when there are any.
void printUpdateCheckFailure(const AppUpdateCheckResult& result) {
  qDebug().noquote() << QStringLiteral("【GUI 更新】检查失败: ") + result.detail.value_or(QString()) +
                            (result.systemDetail ? QStringLiteral(" (") + *result.systemDetail + QLatin1Char(')') : QString());
}

}  // namespace

QCoro::Task<void> ControlAppShellState::checkForGuiUpdateOnStartup() {
  if (startupUpdateCheckDone_) co_return;
  startupUpdateCheckDone_ = true;
  QPointer<ControlAppShellState> self(this);
  const AppUpdateCheckResult result = co_await appUpdateService_->checkForUpdate();
  if (!self) co_return;
  if (result.status == AppUpdateCheckStatus::updateAvailable) {
    co_await showGuiUpdateDialog(result);
  } else if (result.status == AppUpdateCheckStatus::fetchFailed && result.detail && !result.detail->isEmpty()) {
    printUpdateCheckFailure(result);
  }
}

QCoro::Task<void> ControlAppShellState::showGuiUpdateDialog(AppUpdateCheckResult result) {
  if (updateDialogOpen_ || !result.platformInfo()) co_return;
  QPointer<ControlAppShellState> self(this);
  updateDialogOpen_ = true;
  std::exception_ptr failure;
  bool open = false;
  try {
    if (const auto show = hooks_.showUpdateDialog) {
      co_await show(result);
    } else {
      open = co_await showAppUpdateDialog(this, result);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) updateDialogOpen_ = false;
  if (failure) std::rethrow_exception(failure);
  if (!open || !self) co_return;

  // "前往更新": the dialog is closed; the package's address goes to the browser.
  LumaverilToastHost* messenger = LumaverilToastHost::of(this);
  QPointer<LumaverilToastHost> messengerAlive(messenger);
  try {
    co_await appUpdateService_->openUpdateUrl(result.platformInfo()->url);
  } catch (const core::AppUpdateServiceException& error) {
    if (self && messengerAlive) {
      LumaverilShowToastOptions options;
      options.messenger = messenger;
      showLumaverilToast(self, QStringLiteral("打开更新链接失败：") + error.message(), LumaverilTone::danger, options);
    }
  }
}

void ControlAppShellState::setManualUpdateCheckRunning(bool running) {
  manualUpdateCheckRunning_ = running;
  topBar_->setUpdateCheckRunning(running);
  if (statusBar_ != nullptr) {
    ControlAppStatusBarShellState state = statusBar_->shellState();
    state.updateCheckRunning = running;
    statusBar_->setShellState(state);
  }
}

// ---- status bar ----

ControlAppStatusBar* ControlAppShellState::makeStatusBar() {
  QPointer<ControlAppShellState> self(this);
  // Each action runs on its own; a dialog's failure goes to the uncaught-error sink.
  const auto run = [self](QCoro::Task<void> (ControlAppShellState::*action)(), const char* what) {
    return [self, action, what] {
      if (self) platform::detach(((*self).*action)(), QString::fromLatin1(what));
    };
  };
  ControlAppStatusBarActions actions;
  actions.setActiveArmSlot = [self](core::ArmSlot slot) {
    if (self) self->setActiveArmSlot(slot);
  };
  actions.setActiveArmId = [self](const QString& armId) {
    if (self) self->setActiveArmId(armId);
  };
  actions.showDeviceInfo = run(&ControlAppShellState::showConnectedRobotInfoDialog, "device information");
  actions.showAdminTools = run(&ControlAppShellState::showActiveAdminToolsDialog, "administrator tools");
  actions.showLatencyInfo = run(&ControlAppShellState::showLatencyInfoDialog, "connection quality");
  actions.checkForUpdate = run(&ControlAppShellState::checkForGuiUpdateManually, "manual update check");
  actions.disconnect = run(&ControlAppShellState::confirmAndDisconnect, "disconnect");
  auto* bar = new ControlAppStatusBar(container_, std::move(actions), body_);
  bar->setGuideButton(new LumaverilOnboardingGuideButton(container_, 36));
  new LumaverilOnboardingAnchor(core::OnboardingTarget::status, bar);
  return bar;
}

QCoro::Task<void> ControlAppShellState::showLatencyInfoDialog() { return ::showLatencyInfoDialog(this); }

QCoro::Task<void> ControlAppShellState::showConnectedRobotInfoDialog() {
  return ::showConnectedRobotInfoDialog(this, container_);
}

QCoro::Task<void> ControlAppShellState::showActiveAdminToolsDialog() {
  return ::showActiveAdminToolsDialog(this, container_, hooks_.showMotorTuningAdminDialog);
}

QCoro::Task<void> ControlAppShellState::confirmAndDisconnect() {
  // The arms the button names.
  const int count = container_.read(globalStatusBarModelProvider).disconnectCount;
  QPointer<ControlAppShellState> self(this);
  const bool confirmed = co_await showDisconnectConfirmDialog(this, count);
  if (!confirmed || !self) co_return;
  co_await disconnectRobot();
}

QCoro::Task<void> ControlAppShellState::disconnectRobot() {
  if (const auto disconnect = hooks_.disconnectRobot) {
    co_await disconnect();
  } else {
    co_await runDisconnectFlow(false);
  }
}

QCoro::Task<void> ControlAppShellState::checkForGuiUpdateManually() {
  if (manualUpdateCheckRunning_) co_return;
  QPointer<ControlAppShellState> self(this);
  setManualUpdateCheckRunning(true);
  LumaverilToastOptions checking;
  checking.tone = LumaverilTone::info;
  checking.durationMs = 1000;
  showDiagnosticSnackBar(this, QStringLiteral("update.checking-notice"), QStringLiteral("正在检查 GUI 更新..."),
                         lumaverilToastNoticeBuilder(this, QStringLiteral("正在检查 GUI 更新..."), checking));
  std::exception_ptr failure;
  try {
    const AppUpdateCheckResult result = co_await appUpdateService_->checkForUpdate();
    if (!self) co_return;
    if (result.status == AppUpdateCheckStatus::updateAvailable) {
      LumaverilToastHost::of(this)->hideCurrent();
      co_await showGuiUpdateDialog(result);
    } else {
      LumaverilToastOptions notice;
      notice.tone = result.status == AppUpdateCheckStatus::upToDate ? LumaverilTone::success : LumaverilTone::warning;
      notice.durationMs = 4000;
      const QString text = core::describeAppUpdateCheckResultForUser(result);
      showDiagnosticSnackBar(this, QStringLiteral("update.result-notice"), text,
                             lumaverilToastNoticeBuilder(this, text, notice));
      // (The notice has the operator's words; the system's own go to the console.)
      if (result.status == AppUpdateCheckStatus::fetchFailed && result.systemDetail) printUpdateCheckFailure(result);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) setManualUpdateCheckRunning(false);
  if (failure) std::rethrow_exception(failure);
}
