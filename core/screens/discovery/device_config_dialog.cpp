/*
 * Lets an operator edit one serial's stored device configuration in a dialog, saves it locally
 * and, when the end effector needs it, pushes it to the controller and reconnects the arm. Widgets
 * change a working copy through edit(), and refresh() then writes that copy and the live providers
 * back into the widgets. save() stores the copy with a pending flag first; applyToConnectedArm()
 * then applies it, takes the live session down, clears the flag and connects again. The shared
 * state is held weakly by widget callbacks and strongly by running coroutines, which check after
 * their waits that dialog and session still stand.
 */
#include "core/screens/discovery/device_config_dialog.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/ws_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/operator_error_text.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_cache.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/maintenance/end_effector_configuration_service.h"
#include "core/services/maintenance/initial_pose_positions.h"
#include "core/services/discovery/product_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/device/motor_tuning_admin_dialog.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_reader.h"
#include "platform/providers/provider_scope.h"
#include "platform/text/text_form.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace core {

namespace {

// Both custom types share one CustomEndEffectorConfig, so a change between them is judged by type
// and a change within one by its values.
bool isCustom(EndEffectorType type) { return type == EndEffectorType::custom4310 || type == EndEffectorType::custom4340; }

}  // namespace

// All eight fields must match. The same arm on the same address with another connectionId,
// runtimeId or stateEpoch counts as a different session, which is how work begun on an earlier
// connection notices that it must stop.
bool isSameArmSession(const ArmConnection& a, const ArmConnection& b) {
  return a.armId == b.armId && a.serial == b.serial && a.slot == b.slot && a.ip == b.ip && a.wsPort == b.wsPort &&
         a.connectionId == b.connectionId && a.runtimeId == b.runtimeId && a.stateEpoch == b.stateEpoch;
}

// Decides whether a save leaves something for the controller to take over. Gripper to screwdriver
// gives false, custom4310 to none gives true, and custom4310 to custom4310 gives true if strength
// or either stroke limit differs.
bool isEndEffectorConfigPending(const DeviceConfig& stored, const DeviceConfig& next) {
  // A pending flag is sticky: saving again without further edits must not lose an apply that has
  // not gone through. It is cleared by applyToConnectedArm() after the controller's apply has
  // returned.
  if (stored.endEffectorConfigPending) return true;
  // Past this line at least one side is a custom type, so the type comparison below catches
  // switching to, from and between custom types.
  if (!isCustom(stored.endEffectorType) && !isCustom(next.endEffectorType)) return false;
  if (stored.endEffectorType != next.endEffectorType) return true;
  const CustomEndEffectorConfig& a = stored.customEndEffector;
  const CustomEndEffectorConfig& b = next.customEndEffector;
  // Not-a-number never equals itself: an unreadable stroke counts as a change.
  return a.strength != b.strength || !(a.strokeMin == b.strokeMin) || !(a.strokeMax == b.strokeMax);
}

// Erases one arm's session from the coordinator cache and the providers. Entries keyed by arm id
// go unconditionally, while those keyed by slot and the global selection go only if they still
// belong to this session. The link itself is not disposed here; the caller does that beforehand.
void removeArmLiveSession(platform::ProviderContainer& c, const QString& armId, const ArmConnection& connection,
                          const std::shared_ptr<RobotCommunicator>& link) {
  const ArmSlot slot = connection.slot;
  const std::optional<ArmConnection> inSlot = c.read(connectedArmsProvider).value(slot);
  // Worked out before anything is removed, because it reads the same maps that are cleared below.
  // Both the connection and the link must match: if another arm has taken the slot since, its
  // coordinator, link and status stay in place.
  const bool slotIsThisArm = inSlot && isSameArmSession(*inSlot, connection) && c.read(communicatorBySlotProvider).value(slot).value_or(nullptr) == link;
  const std::shared_ptr<ArmCommandCoordinatorCache> cache = c.read(armCommandCoordinatorCacheProvider);
  cache->removeArm(armId);
  if (slotIsThisArm) cache->removeSlot(slot);
  // Declared after the reads and alive until the function returns, so one batch spans the arm,
  // slot and selection updates.
  platform::ProviderBatch batch(c);
  c.notifier(connectedArmInstancesProvider).set(c.read(connectedArmInstancesProvider).without(armId));
  c.notifier(communicatorByArmIdProvider).set(c.read(communicatorByArmIdProvider).without(armId));
  c.notifier(armSessionStatusByArmIdProvider).set(c.read(armSessionStatusByArmIdProvider).without(armId));
  c.notifier(productProfileByArmIdProvider).set(c.read(productProfileByArmIdProvider).without(armId));
  if (slotIsThisArm) {
    c.notifier(connectedArmsProvider).set(c.read(connectedArmsProvider).without(slot));
    c.notifier(communicatorBySlotProvider).set(c.read(communicatorBySlotProvider).without(slot));
    c.notifier(armSessionStatusBySlotProvider).set(c.read(armSessionStatusBySlotProvider).without(slot));
  }
  // The selection is tied to the link and not to the slot. When the global communicator belongs to
  // another arm, that arm stays selected.
  if (c.read(communicatorProvider) == link) {
    c.notifier(selectedRobotProvider).set(std::nullopt);
    c.notifier(communicatorProvider).set(nullptr);
  }
}

}  // namespace core

namespace {

using core::DeviceConfig;
using core::EndEffectorType;
using Json = platform::ordered_json;

// The stop-runtime callback's refusal once the arm's connection changed or the dialog closed.
class DeviceConfigApplyCancelled : public std::runtime_error {
 public:
  // Thrown by stopRuntimeWhileBound() in place of stopping the arm, so that the service awaiting
  // the callback sees a failure and not a completed stop.
  DeviceConfigApplyCancelled() : std::runtime_error("机械臂连接已变化，已取消停止") {}
};

// The order is the dropdown's order, and refresh() turns a type into its index by searching here.
// A type left out would yield 5, one past the last entry.
const std::vector<EndEffectorType> kEndEffectorTypes{EndEffectorType::none, EndEffectorType::gripper,
                                                     EndEffectorType::screwdriver, EndEffectorType::custom4310,
                                                     EndEffectorType::custom4340};

QString endEffectorLabel(EndEffectorType type) {
  switch (type) {
    case EndEffectorType::none: return QStringLiteral("无末端执行器");
    case EndEffectorType::gripper: return QStringLiteral("夹爪");
    case EndEffectorType::screwdriver: return QStringLiteral("螺丝刀执行器");
    case EndEffectorType::custom4310: return QStringLiteral("自定义末端（4310）");
    case EndEffectorType::custom4340: return QStringLiteral("自定义末端（4340）");
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new type has no label.
  return {};
}

QString cameraLabel(core::CameraConnectionMode mode) {
  switch (mode) {
    case core::CameraConnectionMode::autoDetect: return QStringLiteral("自动检测");
    case core::CameraConnectionMode::connected: return QStringLiteral("已连接相机");
    case core::CameraConnectionMode::disconnected: return QStringLiteral("未连接相机");
  }
  return {};
}

// Installs the layout on the widget, which then owns it. Margins are zero, so the distance between
// rows comes from the spacing alone.
QVBoxLayout* column(QWidget* widget, int spacing) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The colour is a function of the theme tokens, resolved in each paint and not stored, so a
// repaint after a theme change picks up the new colour.
class GlyphWidget : public QWidget {
 public:
  GlyphWidget(LumaverilIconPainter glyph, std::function<QColor(const LumaverilThemeTokens&)> color, int size)
      : glyph_(std::move(glyph)), color_(std::move(color)) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    glyph_(painter, QRectF(rect()), color_(lvTokens(this)));
  }

 private:
  LumaverilIconPainter glyph_;
  std::function<QColor(const LumaverilThemeTokens&)> color_;
};

// The dialog's state, from opening until it has closed (longer while a save still runs).
struct DeviceConfigDialogState {
  // Becomes null when the page widget is destroyed. Coroutines that outlive the page test it,
  // together with isDisposed(), before they use the page.
  QPointer<DiscoveryScreen> page;
  // Not owned. It points at the root container, set before the dialog is built, and c()
  // dereferences it without a check.
  platform::ProviderContainer* container = nullptr;
  QString displayName;
  QString address;  // may be empty
  QString serial;
  DeviceConfig stored;   // as read when the dialog opened
  DeviceConfig working;  // the edits
  // True while a save writes the local file and again while it applies to the controller. save()
  // returns at once when it is set, so a second press cannot start a parallel run.
  bool saving = false;

  // Set by the dialog builder before the body is built, and null until then.
  LumaverilDialogRoute* route = nullptr;
  QPointer<QWidget> body;
  QPointer<QWidget> loadError;
  QPointer<LumaverilParagraph> loadErrorText;
  // The plain widget pointers from here on refer to parts of the body and are valid only as long
  // as it is. refresh() therefore returns before touching them once the body is gone.
  ArmSlotMountConfigSection* arm = nullptr;
  LumaverilDropdown* endEffector = nullptr;
  QVBoxLayout* customHolder = nullptr;
  // Exists only while a custom type is chosen; refresh() creates it and drops it.
  QPointer<CustomEndEffectorConfigSection> custom;
  GripperDeviceConfigSection* gripper = nullptr;
  QWidget* screwdriver = nullptr;
  LumaverilLabel* screwdriverLabel = nullptr;
  LumaverilSlider* screwdriverSlider = nullptr;
  LumaverilDropdown* camera = nullptr;
  DeviceConfigSwitchRow* developer = nullptr;
  QWidget* admin = nullptr;
  LumaverilDialogButton* adminButton = nullptr;

  // The body is tested first: once it has been destroyed, the plain route pointer is not
  // dereferenced.
  bool dialogShown() const { return body && route != nullptr && !route->isClosed(); }
  bool pageShown() const { return page && !page->isDisposed(); }
  platform::ProviderContainer& c() const { return *container; }
};

using StatePtr = std::shared_ptr<DeviceConfigDialogState>;

// Declared early because edit() and refresh() depend on each other: an edit ends in a refresh, and
// a refresh hands the sections new callbacks that call edit().
void refresh(const StatePtr& s);

// The one way in which widgets change the working copy. The weak pointer keeps callbacks stored in
// widgets from holding the state alive, and a late signal from a closed dialog changes nothing.
// The refresh afterwards updates what depends on the value, such as which end-effector section is
// visible.
void edit(const std::weak_ptr<DeviceConfigDialogState>& weak, const std::function<void(DeviceConfig&)>& change) {
  const StatePtr s = weak.lock();
  if (!s || !s->dialogShown()) return;
  change(s->working);
  refresh(s);
}

// The administrator button's address: the selected arm's when it is this serial, else the one
// the dialog was opened with.
QString adminAddress(const DeviceConfigDialogState& s) {
  if (const std::optional<core::TextMap> selected = s.c().read(core::selectedRobotProvider)) {
    if (core::textMapValue(*selected, QStringLiteral("serial")) == s.serial) {
      // When the selected arm has this serial but no "ip", the result is empty and does not fall
      // back to the opening address. refresh() then disables the button.
      return core::textMapValue(*selected, QStringLiteral("ip")).value_or(QString());
    }
  }
  return s.address;
}

// Works from the unsaved edits, not the stored configuration, unless this arm is the selected one.
// An empty address ends it here too, since the selection can change after the button was last
// refreshed.
void openAdminTools(const StatePtr& s) {
  if (!s->dialogShown() || !s->pageShown()) return;
  platform::ProviderContainer& c = s->c();
  const QString address = adminAddress(*s);
  if (address.isEmpty()) return;
  QString armModel = core::name(s->working.armModel);
  QString armSlot = core::name(s->working.armSlot);
  QString mountMode = core::name(s->working.mountMode);
  const std::optional<core::TextMap> selected = c.read(core::selectedRobotProvider);
  const bool selectedIsThisArm = selected && core::textMapValue(*selected, QStringLiteral("serial")) == s->serial;
  // Only the selected arm's own facts stand in for the working copy: another arm's model would
  // open the tuning of this arm with the wrong geometry.
  if (selectedIsThisArm) {
    // Each fact is replaced on its own: a key missing from the selection keeps the working copy's
    // value.
    armModel = core::textMapValue(*selected, QStringLiteral("arm_model")).value_or(armModel);
    armSlot = core::textMapValue(*selected, QStringLiteral("arm_slot")).value_or(armSlot);
    mountMode = core::textMapValue(*selected, QStringLiteral("mount_mode")).value_or(mountMode);
  }
  std::optional<std::array<double, 6>> initial;
  // The active joint states are passed on only when the selected, connected arm is this one.
  // Otherwise the pose stays empty, as it might describe another arm.
  if (c.read(core::connectionStatusProvider) == QStringLiteral("已连接") && c.read(core::communicatorProvider) &&
      selectedIsThisArm) {
    initial = core::currentInitialPosePositions(c.read(core::activeJointStatesProvider));
  }
  platform::detach(showMotorTuningAdminDialog(armModel, s->page, initial, address, mountMode,
                                              platform::ProviderReader::reading(c), s->serial, armSlot),
                   QStringLiteral("device configuration admin tools"));
}

// Notices of the open dialog show over it: the window's own toasts lie under dialog barriers.
LumaverilToastHost* dialogMessenger(const StatePtr& s) {
  return s->dialogShown() ? LumaverilToastHost::over(s->route->overlay()) : nullptr;
}

// Says nothing once the dialog or the page is gone, so callers may use it after any wait without
// checking first.
void toast(const StatePtr& s, const QString& text, LumaverilTone tone) {
  if (!s->dialogShown() || !s->pageShown()) return;
  LumaverilShowToastOptions options;
  options.messenger = dialogMessenger(s);
  showLumaverilToast(s->page, text, tone, options);
}

// The stop-runtime callback of the apply: the arm's coordinator stops and disables the arm while
// the binding holds and the dialog is shown.
QCoro::Task<void> stopRuntimeWhileBound(std::function<bool()> current, core::ArmCommandCoordinatorPtr coordinator) {
  // Tested when the service asks for the stop, not when the apply began: connecting and talking to
  // the controller take time, and by then the coordinator could belong to a session that has been
  // replaced. Both parameters are taken by value so that they live in the coroutine across the
  // wait.
  if (!current()) throw DeviceConfigApplyCancelled();
  co_await coordinator->stopAndDisable();
}

// Steps 8 to 14 of a save: the configuration into the controller, the arm's session down, the
// arm connected again. Ends quietly (configuration pending, dialog open) when the binding breaks.
QCoro::Task<void> applyToConnectedArm(StatePtr s, QString armId, core::ArmConnection connection,
                                      core::ProductProfile profile, core::ArmCommandCoordinatorPtr coordinator,
                                      core::RobotCommunicatorPtr link, DeviceConfig saved) {
  platform::ProviderContainer& c = s->c();
  const QPointer<DiscoveryScreen> page = s->page;
  // True while the page lives and the arm id still maps to the same session and the same link
  // object. It reads the providers anew on every call, so it has to be asked again after each
  // wait; an earlier answer says nothing about the state after a suspension.
  auto bound = [s, page, armId, connection, link] {
    if (!page || page->isDisposed()) return false;
    platform::ProviderContainer& c = s->c();
    const std::optional<core::ArmConnection> now = c.read(core::connectedArmInstancesProvider).value(armId);
    return now && core::isSameArmSession(*now, connection) && c.read(core::communicatorByArmIdProvider).value(armId).value_or(nullptr) == link;
  };
  // Declared outside the try so that the dispose at the end also covers a failure: C++ does not
  // allow co_await inside a catch handler. The early returns skip that last line and therefore
  // dispose it themselves.
  core::RobotCommunicatorPtr temporary;
  try {
    // 8
    temporary = co_await core::createCommunicator(
        core::TextMap{{QStringLiteral("ip"), connection.ip},
                      {QStringLiteral("ws_port"), QString::number(core::controllerEndpoints().controlPort)},
                      {QStringLiteral("serial"), s->serial}},
        false);
    if (!bound() || !s->dialogShown()) {
      co_await temporary->dispose();
      co_return;
    }
    // 9
    const Json payload = saved.buildPayload();
    // A payload without "end_effector" is sent as {"type": "none"}, so removing an end effector is
    // stated to the controller and not simply omitted.
    const auto endEffector = payload.find("end_effector");
    const Json desired = endEffector != payload.end() ? *endEffector : Json{{"type", "none"}};
    // Stricter than bound(): until the arm is stopped, closing the dialog also cancels. After the
    // apply has returned only bound() is asked, so a dialog closed by then does not keep the
    // session from being taken down or the pending flag from being cleared.
    std::function<bool()> current = [s, bound] { return bound() && s->dialogShown(); };
    auto stopRuntime = [current, coordinator] { return stopRuntimeWhileBound(current, coordinator); };
    core::EndEffectorConfigurationService service(temporary);
    // The controller knows the arm by its own arm id (the key may carry the serial).
    co_await service.apply(connection.controllerArmIdOrKey(), desired, profile.controllerId, s->serial, stopRuntime);
    // 10
    if (!bound()) {
      co_await temporary->dispose();
      co_return;
    }
    // The arm's own link goes down only after the apply, which ran over the temporary link. Its
    // entries are still in the providers at this point, which lets the check after this wait
    // compare them.
    co_await link->dispose();
    // Disposing suspends, and the arm may have been connected again meanwhile. Going on would
    // remove the new session's entries under the same arm id.
    if (!bound()) {
      co_await temporary->dispose();
      co_return;
    }
    // 11
    core::removeArmLiveSession(c, armId, connection, link);
    // 12
    co_await c.notifier(core::robotDeviceConfigsProvider)
        ->saveConfigForSerial(saved.copyWith({.endEffectorConfigPending = false}), s->serial);
    // 13
    if (page && !page->isDisposed() && s->dialogShown() && !c.read(core::connectedArmInstancesProvider).contains(armId)) {
      // The dialog closes before the reconnect. The condition above also skips both when something
      // else has already connected this arm id, which avoids a second connection to it.
      s->route->close(true);
      // Uses the connection and profile passed in by value, since the provider entries they came
      // from have been removed by now.
      co_await page->_connectToArm(connection.ip, s->serial, profile.controllerId, connection.displayName);
    }
  } catch (...) {
    // The error is reported while the arguments are evaluated, so the report is made even when
    // toast() then shows nothing because the dialog has closed.
    toast(s,
          core::reportOperatorError(s->c(), QStringLiteral("device"), QStringLiteral("末端配置未应用："),
                                    std::current_exception(), core::ErrorSubject::service(QStringLiteral("控制器"))),
          LumaverilTone::warning);
  }
  // 14
  if (temporary) co_await temporary->dispose();
}

// Validates, stores locally, then applies to the controller if the end effector is pending and the
// arm is connected. An exit before the apply leaves the dialog open, except when there is nothing
// to apply.
QCoro::Task<void> save(StatePtr s) {
  if (s->saving || !s->dialogShown()) co_return;
  // A reference to the live working copy, which edits can change during a wait. It is therefore
  // read only before the first one; from then on the copy taken below is used.
  const DeviceConfig& w = s->working;
  // 1
  if (w.endEffectorType == EndEffectorType::gripper && !w.gripperModel) {
    const QString text = QStringLiteral("请选择夹爪型号");
    LumaverilToastOptions tone;
    tone.tone = LumaverilTone::warning;
    showDiagnosticSnackBar(s->body, QStringLiteral("settings.gripper-notice"), text,
                           lumaverilToastNoticeBuilder(s->body, text, tone), dialogMessenger(s));
    co_return;
  }
  // 2
  if (core::isCustom(w.endEffectorType) && !w.customEndEffector.valid()) co_return;
  // 3
  DeviceConfig next = w;
  // A model left over from a gripper is not stored with another end effector.
  if (next.endEffectorType != EndEffectorType::gripper) next.gripperModel.reset();
  // Compared with the configuration read when the dialog opened. With custom4310 stored and a
  // gripper chosen the result is true, so the controller still has to learn of the change.
  next.endEffectorConfigPending = core::isEndEffectorConfigPending(s->stored, next);
  platform::ProviderContainer& c = s->c();
  s->saving = true;
  try {
    // Written with the pending flag before the controller is contacted: if the apply fails or is
    // broken off, the file still records that it is due.
    co_await c.notifier(core::robotDeviceConfigsProvider)->saveConfigForSerial(next, s->serial);
  } catch (...) {
    // Released on failure as well, or the save button would stay without effect until the dialog
    // is reopened.
    s->saving = false;
    toast(s,
          core::reportOperatorError(c, QStringLiteral("device"), QStringLiteral("本地设备配置读取或保存失败："),
                                    std::current_exception()),
          LumaverilTone::danger);
    co_return;
  }
  s->saving = false;
  // 4
  if (!s->pageShown() || !s->dialogShown()) co_return;
  // 5
  const DeviceConfig saved = c.notifier(core::robotDeviceConfigsProvider)->configForSerial(s->serial);
  std::optional<std::pair<QString, core::ArmConnection>> arm;
  // Searched by serial because the map is keyed by arm id, which need not be the serial. The first
  // match is taken.
  for (const auto& [armId, connection] : c.read(core::connectedArmInstancesProvider)) {
    if (connection.serial == s->serial) {
      arm.emplace(armId, connection);
      break;
    }
  }
  // With the arm not connected the dialog closes too, and a pending flag stays in the stored
  // configuration for a later save.
  if (!saved.endEffectorConfigPending || !arm) {
    s->route->close(true);
    co_return;
  }
  // 6
  // The arm's own controller's profile: with arms on two controllers, the one connected last is
  // another controller.
  const std::optional<core::ProductProfile> profile = core::productProfileForArm(c, arm->first);
  const core::ArmCommandCoordinatorPtr coordinator = c.read(core::armCommandCoordinatorForArmIdProvider(arm->first));
  const core::RobotCommunicatorPtr link = c.read(core::communicatorByArmIdProvider).value(arm->first).value_or(nullptr);
  // Without any one of the three the apply cannot run. The configuration is already stored as
  // pending, and the dialog stays open.
  if (!profile || !coordinator || !link) co_return;
  // 7-14
  s->saving = true;
  // The arguments are copies, so they outlast the removal of this arm's entries from the providers
  // during the apply.
  co_await applyToConnectedArm(s, arm->first, arm->second, *profile, coordinator, link, saved);
  s->saving = false;
}

// Brings every section in line with the working copy and the providers. It runs at the end of
// buildBody(), after each edit and on provider changes, so it must be repeatable and must not
// itself cause an edit.
void refresh(const StatePtr& s) {
  if (!s->body) return;
  const std::weak_ptr<DeviceConfigDialogState> weak = s;
  const DeviceConfig& w = s->working;
  s->loadError->setVisible(static_cast<bool>(s->c().read(core::robotDeviceConfigLoadErrorProvider)));
  // Entries that could not be read are named; otherwise what is wrong with the file.
  s->loadErrorText->setText(core::deviceConfigLoadErrorText(s->c().read(core::robotDeviceConfigLoadErrorProvider),
                                                            s->c().read(core::robotDeviceConfigUnreadableSerialsProvider)));

  ArmSlotMountConfigSection::Inputs arm;
  arm.slot = w.armSlot;
  arm.mountMode = w.mountMode;
  arm.armModel = w.armModel;
  arm.onSlotChanged = [weak](core::ArmSlot v) { edit(weak, [v](DeviceConfig& d) { d.armSlot = v; }); };
  arm.onMountModeChanged = [weak](core::MountMode v) { edit(weak, [v](DeviceConfig& d) { d.mountMode = v; }); };
  arm.onArmModelChanged = [weak](core::ArmModel v) { edit(weak, [v](DeviceConfig& d) { d.armModel = v; }); };
  s->arm->setInputs(arm);

  s->endEffector->setCurrent(static_cast<int>(std::find(kEndEffectorTypes.begin(), kEndEffectorTypes.end(), w.endEffectorType) -
                                              kEndEffectorTypes.begin()));

  // The custom section lives while a custom type is chosen; its fields are made once.
  if (core::isCustom(w.endEffectorType)) {
    CustomEndEffectorConfigSection::Inputs custom;
    custom.config = w.customEndEffector;
    custom.onChanged = [weak](core::CustomEndEffectorConfig v) { edit(weak, [v](DeviceConfig& d) { d.customEndEffector = v; }); };
    if (s->custom) {
      s->custom->setInputs(custom);
    } else {
      s->custom = new CustomEndEffectorConfigSection(custom);
      s->custom->setObjectName(QStringLiteral("settings.custom"));
      s->customHolder->addWidget(s->custom);
    }
  } else if (s->custom) {
    // Hidden at once so that it leaves the layout, and deleted later from the event loop. Clearing
    // the pointer makes the next custom choice build a new section, while switching from
    // custom4310 to custom4340 keeps the present one.
    s->custom->hide();
    s->custom->deleteLater();
    s->custom = nullptr;
  }
  // An empty holder would still take a row's spacing below the end-effector field.
  s->customHolder->parentWidget()->setVisible(s->custom != nullptr);

  // Only the visibility depends on the type; the inputs are set even when hidden, so the section
  // is current when it appears.
  s->gripper->setVisible(w.endEffectorType == EndEffectorType::gripper);
  GripperDeviceConfigSection::Inputs gripper;
  gripper.gripperModel = w.gripperModel;
  gripper.gripGain = w.gripperFeedforwardKp;
  gripper.onModelChanged = [weak](core::GripperModel v) { edit(weak, [v](DeviceConfig& d) { d.gripperModel = v; }); };
  gripper.onGainChanged = [weak](int v) { edit(weak, [v](DeviceConfig& d) { d.gripperFeedforwardKp = v; }); };
  s->gripper->setInputs(gripper);

  s->screwdriver->setVisible(w.endEffectorType == EndEffectorType::screwdriver);
  {
    const core::ScrewdriverConfig& sd = w.screwdriverConfig;
    s->screwdriverLabel->setText(QStringLiteral("默认转速 ") + sd.defaultVelocityString() + QStringLiteral(" rad/s"));
    // 0.1 rad/s steps from 0.1 to the maximum; without room above the minimum the slider rests.
    const int steps = static_cast<int>(std::round((sd.maxVelocity - 0.1) * 10));
    // Without the blocker, setRange() and setValue() would emit valueChanged, which edits and
    // refreshes again from inside this refresh. It would also store clamped values: a default of
    // 3.0 with a maximum of 2.0 rests the slider at 20, while the working copy keeps 3.0.
    const QSignalBlocker quiet(s->screwdriverSlider);
    // Slider units are tenths of a rad/s. A maximum of 2.0 gives 19 steps and the range 1 to 20; a
    // maximum of 0.1 or less gives 1 to 1, and the slider is disabled.
    s->screwdriverSlider->setRange(1, 1 + std::max(0, steps));
    s->screwdriverSlider->setValue(static_cast<int>(std::round(sd.defaultVelocity * 10)));
    s->screwdriverSlider->setEnabled(steps > 0);
  }

  // Uses the enumerator's number as the index, so the list given to this dropdown in buildBody()
  // must keep the order of the enum.
  s->camera->setCurrent(static_cast<int>(w.cameraConnectionMode));
  s->developer->setOn(w.developerMode);
  s->admin->setVisible(w.developerMode);
  s->adminButton->setEnabled(!adminAddress(*s).isEmpty());
  // Called last, once all sections have their final visibility and content.
  lumaverilDialogBodyChanged(s->body);
}

// Builds the rows from top to bottom, several of them with empty inputs, and leaves values,
// callbacks and visibility to the refresh() at the end. The custom section is not made here, only
// the holder that refresh() fills.
QWidget* buildBody(const StatePtr& s) {
  const std::weak_ptr<DeviceConfigDialogState> weak = s;
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("settings.body"));
  // Must be set before the closing refresh(), which returns at once without a body.
  s->body = body;
  QVBoxLayout* rows = column(body, 16);

  // 1
  s->loadErrorText = new LumaverilParagraph(QString(), lumaverilFont(13),
                                            [](const LumaverilThemeTokens& t) { return t.warning; }, 1.45);
  s->loadErrorText->setObjectName(QStringLiteral("settings.load-error.text"));
  LumaverilInsetBoxOptions warning;
  warning.tone = LumaverilTone::warning;
  s->loadError = new LumaverilInsetBox(s->loadErrorText, warning);
  s->loadError->setObjectName(QStringLiteral("settings.load-error"));
  rows->addWidget(s->loadError);

  // 2
  s->arm = new ArmSlotMountConfigSection({});
  rows->addWidget(s->arm);

  // 3
  s->endEffector = makeLumaverilDropdown<EndEffectorType>(
      s->working.endEffectorType, QStringLiteral("settings.eef"), kEndEffectorTypes,
      [](EndEffectorType t) { return core::name(t); }, endEffectorLabel, [weak](EndEffectorType t) {
        edit(weak, [t](DeviceConfig& d) {
          d.endEffectorType = t;
          // Leaving the gripper forgets its model. Going gripper, none, gripper requires a new
          // choice, and save() refuses until one is made.
          if (t != EndEffectorType::gripper) d.gripperModel.reset();
        });
      });
  rows->addWidget(buildDeviceConfigField(QStringLiteral("末端执行器"), s->endEffector));

  // 4
  auto* customHolder = new QWidget();
  s->customHolder = column(customHolder, 0);
  rows->addWidget(customHolder);

  // 5
  s->gripper = new GripperDeviceConfigSection({});
  s->gripper->setObjectName(QStringLiteral("settings.gripper"));
  rows->addWidget(s->gripper);

  // 6
  s->screwdriver = new QWidget();
  s->screwdriver->setObjectName(QStringLiteral("settings.screwdriver"));
  QVBoxLayout* sd = column(s->screwdriver, 6);
  s->screwdriverLabel = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 13.5).font, LumaverilLabel::primary());
  sd->addWidget(s->screwdriverLabel);
  s->screwdriverSlider = new LumaverilSlider();
  s->screwdriverSlider->setObjectName(QStringLiteral("settings.screwdriver-speed"));
  QObject::connect(s->screwdriverSlider, &QSlider::valueChanged, s->screwdriverSlider, [weak](int tenths) {
    edit(weak, [tenths](DeviceConfig& d) {
      // Turns the slider's tenths back into rad/s: 15 becomes 1.5. std::round() returns a double
      // here, and refresh() makes the reverse conversion.
      d.screwdriverConfig.defaultVelocity = std::round(tenths) / 10.0;
    });
  });
  sd->addWidget(s->screwdriverSlider);
  // The caption above it ("默认转速 2.0 rad/s") names the slider.
  s->screwdriverLabel->setBuddy(s->screwdriverSlider);
  rows->addWidget(s->screwdriver);

  // 7
  s->camera = makeLumaverilDropdown<core::CameraConnectionMode>(
      s->working.cameraConnectionMode, QStringLiteral("settings.camera"),
      {core::CameraConnectionMode::autoDetect, core::CameraConnectionMode::connected,
       core::CameraConnectionMode::disconnected},
      [](core::CameraConnectionMode m) { return core::name(m); }, cameraLabel,
      [weak](core::CameraConnectionMode m) { edit(weak, [m](DeviceConfig& d) { d.cameraConnectionMode = m; }); });
  auto* cameraField = new QWidget();
  QVBoxLayout* cameraColumn = column(cameraField, 6);
  cameraColumn->addWidget(buildDeviceConfigField(QStringLiteral("末端相机"), s->camera));
  cameraColumn->addWidget(new LumaverilParagraph(QStringLiteral("支持手动指定，或进入视觉功能时自动检测。"), lumaverilFont(12),
                                                 LumaverilLabel::muted(), 1.4));
  rows->addWidget(cameraField);

  // 8
  s->developer = new DeviceConfigSwitchRow(QStringLiteral("settings.developer"), QStringLiteral("开发者模式"),
                                           QStringLiteral("仅在本机显示管理员工具，不写入设备配置。"), s->working.developerMode,
                                           [weak](bool on) { edit(weak, [on](DeviceConfig& d) { d.developerMode = on; }); });
  rows->addWidget(s->developer);

  // 9
  s->admin = new QWidget();
  s->admin->setObjectName(QStringLiteral("settings.admin-section"));
  QVBoxLayout* admin = column(s->admin, 10);
  auto* adminContent = new QWidget();
  QVBoxLayout* adminColumn = column(adminContent, 10);
  auto* adminHead = new QHBoxLayout();
  adminHead->setSpacing(8);
  adminHead->addWidget(new GlyphWidget([](QPainter& p, const QRectF& r, const QColor& c) { paintShellGlyph(p, ShellGlyph::adminShield, r, c); }, [](const LumaverilThemeTokens& t) { return t.warning; }, 18));
  adminHead->addWidget(new LumaverilLabel(QStringLiteral("开发者 / 管理员工具"), lumaverilFont(14, lumaverilEmphasisWeight()),
                                          [](const LumaverilThemeTokens& t) { return t.warning; }));
  adminHead->addStretch(1);
  adminColumn->addLayout(adminHead);
  adminColumn->addWidget(new LumaverilParagraph(QStringLiteral("调参会写入控制器侧配置，保存后需要重启控制服务生效。"),
                                                lumaverilFont(12.5), LumaverilLabel::secondary(), 1.45));
  LumaverilDialogButton::IconOptions adminKey;
  adminKey.key = QStringLiteral("settings.admin");
  adminKey.icon = [](QPainter& p, const QRectF& r, const QColor& c) { paintShellGlyph(p, ShellGlyph::sliders, r, c); };
  s->adminButton = LumaverilDialogButton::outlined(
      QStringLiteral("管理员调参"),
      [weak] {
        if (const StatePtr state = weak.lock()) openAdminTools(state);
      },
      adminKey);
  s->adminButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  adminColumn->addWidget(s->adminButton);
  LumaverilInsetBoxOptions adminBox;
  adminBox.tone = LumaverilTone::warning;
  admin->addWidget(new LumaverilInsetBox(adminContent, adminBox));
  admin->addWidget(new LumaverilInsetBox(new LumaverilParagraph(QStringLiteral("写零与验零属停机维护操作，请使用出厂标定工站。"),
                                                                lumaverilFont(12.5), LumaverilLabel::secondary(), 1.45)));
  rows->addWidget(s->admin);

  // The load error and the administrator section follow the live providers.
  auto* providers = new platform::ProviderListener(body);
  // Generic because the five providers below carry different types. The value passed in is
  // ignored, since refresh() reads what it needs itself.
  const auto follow = [weak](const auto&) {
    if (const StatePtr state = weak.lock()) refresh(state);
  };
  providers->listen(s->c(), core::robotDeviceConfigLoadErrorProvider, follow);
  providers->listen(s->c(), core::robotDeviceConfigUnreadableSerialsProvider, follow);
  providers->listen(s->c(), core::selectedRobotProvider, follow);
  providers->listen(s->c(), core::connectionStatusProvider, follow);
  providers->listen(s->c(), core::communicatorProvider, follow);

  refresh(s);
  return body;
}

}  // namespace

// Opens the dialog and waits until it has closed. The state is shared by this coroutine, the
// builder and any running save, so a save that outlasts the dialog still has valid state to work
// on.
QCoro::Task<void> DiscoveryScreen::_showDeviceConfigDialog(QString displayName, std::optional<QString> ip, QString serial) {
  if (_isDisposed) co_return;
  auto s = std::make_shared<DeviceConfigDialogState>();
  s->page = this;
  s->container = &platform::rootContainer();
  s->displayName = displayName;
  s->address = ip.value_or(QString());
  s->serial = serial;
  // Both copies start equal. Edits go to the working one, while the stored one remains the
  // baseline for deciding whether the end effector is pending.
  s->stored = s->c().notifier(core::robotDeviceConfigsProvider)->configForSerial(serial);
  s->working = s->stored;
  // Without a window a height of 800 is assumed, which limits the dialog to 800 * 0.84 = 672.
  const int windowHeight = window() != nullptr ? window()->height() : 800;

  LumaverilDialogOptions options;
  options.barrierDismissible = true;
  co_await showLumaverilDialog<bool>(
      this,
      [s, windowHeight](LumaverilDialogRoute& route) -> QWidget* {
        // Set before the body is built because edit() and toast() take the dialog for closed while
        // the route is null.
        s->route = &route;
        LumaverilDialogFrameOptions frame;
        frame.title = QStringLiteral("设备配置 - ") + s->displayName;
        frame.tone = LumaverilTone::neutral;
        frame.maxWidth = 480;
        frame.maxHeight = windowHeight * 0.84;
        frame.body = buildBody(s);
        LumaverilDialogButton::KeyOptions cancel;
        cancel.key = QStringLiteral("settings.cancel");
        LumaverilDialogButton::PrimaryOptions saveKey;
        saveKey.key = QStringLiteral("settings.save");
        const std::weak_ptr<DeviceConfigDialogState> weak = s;
        // Cancelling only dismisses the route. The edits live in the working copy and are dropped
        // with it, so nothing has to be restored.
        frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancel),
                         LumaverilDialogButton::primary(
                             QStringLiteral("保存"),
                             [weak] {
                               if (const StatePtr state = weak.lock()) {
                                 // Runs detached from the click. save() takes the state by value,
                                 // which keeps it alive through its waits even after the dialog
                                 // has closed.
                                 platform::detach(save(state), QStringLiteral("device configuration save"));
                               }
                             },
                             saveKey)};
        frame.key = QStringLiteral("settings.dialog");
        return new LumaverilDialogFrame(frame);
      },
      options);
}
