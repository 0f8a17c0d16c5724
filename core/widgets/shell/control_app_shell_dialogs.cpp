/*
 * Builds four modal dialogs as coroutines: each hands a builder lambda to the dialog helper, which
 * gives it a route, and the buttons end the dialog through that route. The information and
 * administrator dialogs first resolve which arm they concern, preferring the active connection
 * over the selected robot, and return early when required data is missing. Provider reads and name
 * resolution happen before the co_await, so an open dialog works on values taken when it was
 * requested. Missing map entries travel as empty strings, which the callers test with isEmpty().
 */
#include "core/widgets/shell/control_app_shell_dialogs.h"

#include "core/models/arm_connection.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/maintenance/initial_pose_positions.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/device/motor_tuning_admin_dialog.h"
#include "platform/providers/providers.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

using core::ArmConnection;
using core::TextMap;

namespace {

// An absent map and a missing key both give an empty string, so callers cannot tell the two apart
// and need only one isEmpty() check.
QString mapValue(const std::optional<TextMap>& map, const QString& key) {
  return map ? core::textMapValue(*map, key).value_or(QString()) : QString();
}

// The active connection's selected-robot map, else the selected robot's.
std::optional<TextMap> activeRobotMap(platform::ProviderContainer& container,
                                      const std::optional<ArmConnection>& active) {
  // An active connection wins outright; the selected robot is not consulted to fill gaps in its
  // map. The fallback may itself be empty, so callers must handle nullopt.
  if (active) return active->toSelectedRobotMap();
  return container.read(core::selectedRobotProvider);
}

}  // namespace

// ---- disconnect ----

QString disconnectConfirmText(int count) {
  // Zero and one share the singular wording, which carries no number. From two up the count is
  // spelled out: 3 gives "将依次使 3 台机械臂…", telling the user the arms are handled one after another.
  if (count < 2) return QStringLiteral("将使机械臂回初始位并失能断开。\n确认断开？");
  return QStringLiteral("将依次使 ") + QString::number(count) +
         QStringLiteral(" 台机械臂回初始位并失能断开。\n确认全部断开？");
}

QCoro::Task<bool> showDisconnectConfirmDialog(QWidget* context, int count) {
  // The answer is an optional because the dialog can end without either button supplying a value.
  const std::optional<bool> answer =
      co_await showLumaverilDialog<bool>(context, [count](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions frame;
        frame.title = QStringLiteral("断开连接");
        frame.tone = LumaverilTone::danger;
        frame.showToneIcon = true;
        frame.maxWidth = 420;
        frame.body = lumaverilDialogMessage(disconnectConfirmText(count));
        // The button callbacks keep a reference to the route, so the route has to outlive the
        // buttons.
        frame.actions.append(LumaverilDialogButton::ghost(
            QStringLiteral("取消"), [&route] { route.close(false); }, {QStringLiteral("shell.disconnect-cancel")}));
        frame.actions.append(LumaverilDialogButton::danger(
            QStringLiteral("确认"), [&route] { route.close(true); }, {QStringLiteral("shell.disconnect-confirm")}));
        frame.key = QStringLiteral("shell.disconnect-dialog");
        return new LumaverilDialogFrame(frame);
      });
  // Closing without a choice counts as a refusal, the same as "取消"; a disconnect must not follow
  // from a dismissed dialog.
  co_return answer.value_or(false);
}

// ---- connection quality ----

QCoro::Task<void> showLatencyInfoDialog(QWidget* context) {
  // No typed result is needed here, so the button dismisses the route instead of closing it with a
  // value.
  co_await showLumaverilDialogAny(context, [](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("连接质量说明");
    frame.tone = LumaverilTone::info;
    frame.showToneIcon = true;
    frame.maxWidth = 420;
    frame.body = lumaverilDialogMessage(
        QStringLiteral("显示本机与机械臂的通信延迟（非 Wi‑Fi 信号强度），数值越小响应越快。"));
    LumaverilDialogButtonPrimaryOptions close;
    close.key = QStringLiteral("shell.connection-quality.close");
    frame.actions.append(LumaverilDialogButton::primary(QStringLiteral("知道了"), [&route] { route.dismiss(); }, close));
    frame.key = QStringLiteral("shell.connection-quality-dialog");
    return new LumaverilDialogFrame(frame);
  });
}

// ---- device information ----

QWidget* buildInfoLine(const QString& label, const QString& value, bool mono, bool isLast) {
  // The line is returned without a parent, so the caller must place it in a widget or layout that
  // takes ownership. Both labels are children of the line and are deleted with it.
  auto* line = new QWidget();
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, isLast ? 0 : 10);
  row->setSpacing(0);
  auto* name = new LumaverilLabel(label, lumaverilFont(12), LumaverilLabel::muted(), line);
  name->setFixedWidth(72);
  // Baseline alignment keeps the 12-size label level with the 13-size value although their fonts
  // differ.
  row->addWidget(name, 0, Qt::AlignBaseline);
  // Only the font of the monospaced style is used; the default QColor passed in has no effect, as
  // the label sets its own colour.
  const QFont font = mono ? lumaverilMonoStyle(QColor(), 13).font : lumaverilFont(13, QFont::Medium);
  auto* text = new LumaverilLabel(value, font, LumaverilLabel::primary(), line);
  // Long values wrap within the stretching column instead of widening the dialog, and can be
  // selected with the mouse for copying.
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text, 1, Qt::AlignBaseline);
  return line;
}

// Every read of the container comes before the co_await, so the dialog shows a snapshot and does
// not follow later connection changes.
QCoro::Task<void> showConnectedRobotInfoDialog(QWidget* context, platform::ProviderContainer& container) {
  const std::optional<TextMap> map = activeRobotMap(container, container.read(core::activeArmConnectionProvider));
  const QString serial = mapValue(map, QStringLiteral("serial"));
  // Leaves silently, without a toast. The check also guards the dereference of the map below.
  if (context == nullptr || !map || serial.isEmpty()) co_return;

  // The remote name is passed as the raw optional, not through mapValue, so the resolver can still
  // distinguish a missing name from an empty one.
  const QString name = core::resolveRobotDisplayName(
      container.read(core::acknowledgedRobotNamesProvider), container.read(core::robotAliasesProvider),
      core::textMapValue(*map, QStringLiteral("remote_display_name")), serial);
  const QString device = mapValue(map, QStringLiteral("host_display_name"));
  const QString ip = mapValue(map, QStringLiteral("ip"));
  const QString version = mapValue(map, QStringLiteral("sw_version"));
  const QString unknown = QStringLiteral("未知");

  // Capturing by value gives the builder its own copies of the strings.
  co_await showLumaverilDialogAny(context, [=](LumaverilDialogRoute& route) -> QWidget* {
    auto* lines = new QWidget();
    auto* lineColumn = new QVBoxLayout(lines);
    lineColumn->setContentsMargins(0, 0, 0, 0);
    lineColumn->setSpacing(0);
    // The object name is set on the whole line, not on its value label, so a lookup by key finds
    // the row.
    const auto add = [lines, lineColumn](QWidget* line, const QString& key) {
      line->setObjectName(key);
      line->setParent(lines);
      lineColumn->addWidget(line);
    };
    add(buildInfoLine(QStringLiteral("当前名称"), name), QStringLiteral("shell.device-info.name"));
    // When the resolved name is the serial itself, a second row would repeat it, so it is dropped.
    if (serial != name) add(buildInfoLine(QStringLiteral("序列号"), serial, true), QStringLiteral("shell.device-info.serial"));
    if (!device.isEmpty()) add(buildInfoLine(QStringLiteral("设备"), device), QStringLiteral("shell.device-info.device"));
    // IP and firmware rows are present even without data, showing "未知", whereas an empty device
    // name removes its row. Firmware is therefore reliably the last row and can be given isLast
    // unconditionally.
    add(buildInfoLine(QStringLiteral("IP"), ip.isEmpty() ? unknown : ip, true), QStringLiteral("shell.device-info.ip"));
    add(buildInfoLine(QStringLiteral("固件版本"), version.isEmpty() ? unknown : version, true, true),
        QStringLiteral("shell.device-info.firmware"));

    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new LumaverilInsetBox(lines));
    auto* hint = new LumaverilParagraph(QStringLiteral("如需修改名称，请回到连接页操作。"), lumaverilFont(12.5),
                                        LumaverilLabel::muted(), 1.45);
    hint->setObjectName(QStringLiteral("shell.device-info.hint"));
    column->addWidget(hint);

    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("设备信息");
    frame.tone = LumaverilTone::neutral;
    frame.maxWidth = 430;
    frame.body = body;
    LumaverilDialogButtonPrimaryOptions close;
    close.key = QStringLiteral("shell.device-info.close");
    frame.actions.append(LumaverilDialogButton::primary(QStringLiteral("关闭"), [&route] { route.dismiss(); }, close));
    frame.key = QStringLiteral("shell.device-info-dialog");
    return new LumaverilDialogFrame(frame);
  });
}

// ---- administrator tools ----

QCoro::Task<void> showActiveAdminToolsDialog(QWidget* context, platform::ProviderContainer& container,
                                             MotorTuningAdminDialogFn openTuning) {
  // Read once and reused for the map, the serial, the address and the names, so all of them
  // describe the same connection.
  const std::optional<ArmConnection> active = container.read(core::activeArmConnectionProvider);
  const std::optional<TextMap> map = activeRobotMap(container, active);
  // With an active connection its own serial and address are final: an empty one is not replaced
  // from the map but ends in the warning below.
  const QString serial = active ? active->serial : mapValue(map, QStringLiteral("serial"));
  const QString address = active ? active->ip : mapValue(map, QStringLiteral("ip"));
  // Must precede the toasts, which are shown over this widget.
  if (context == nullptr) co_return;
  if (serial.isEmpty() || address.isEmpty()) {
    showLumaverilToast(context, QStringLiteral("当前没有可用的已连接机械臂"), LumaverilTone::warning);
    co_return;
  }
  // Developer mode is looked up per serial, so enabling it for one arm does not open the tools for
  // another.
  const core::DeviceConfig config = container.notifier(core::robotDeviceConfigsProvider)->configForSerial(serial);
  if (!config.developerMode) {
    showLumaverilToast(context, QStringLiteral("请先为当前 SN 开启开发者模式"), LumaverilTone::warning);
    co_return;
  }
  // Each name: the connection's, else the selected-robot map's, else the configuration's.
  const auto pick = [&map](const std::optional<QString>& fromConnection, const QString& key, const QString& fromConfig) {
    // A value from the connection is returned as it is, even if empty; only an absent one moves on
    // to the map and then the configuration.
    if (fromConnection) return *fromConnection;
    const QString value = mapValue(map, key);
    return value.isEmpty() ? fromConfig : value;
  };
  // The getter is a template parameter so that one lambda can serve fields of different types,
  // each turned into text by core::name. Returning nullopt without a connection is what lets pick
  // fall through.
  const auto fromActive = [&active](auto getter) -> std::optional<QString> {
    if (!active) return std::nullopt;
    return core::name(getter(*active));
  };
  // Example without a connection: if the selected robot's map has no "arm_slot", mapValue gives an
  // empty string and the configured slot is used.
  const QString slot = pick(fromActive([](const ArmConnection& c) { return c.slot; }), QStringLiteral("arm_slot"),
                            core::name(config.armSlot));
  const QString mountMode = pick(fromActive([](const ArmConnection& c) { return c.mountMode; }),
                                 QStringLiteral("mount_mode"), core::name(config.mountMode));
  const QString armModel = pick(fromActive([](const ArmConnection& c) { return c.armModel; }),
                                QStringLiteral("arm_model"), core::name(config.armModel));
  // May be empty, and is handed on that way; missing initial positions do not stop the dialog from
  // opening.
  const std::optional<std::array<double, 6>> positions =
      core::currentInitialPosePositions(container.read(core::activeJointStatesProvider));
  // Calling an empty std::function would throw, so the default is filled in first.
  if (!openTuning) openTuning = showMotorTuningAdminDialog;
  // Five of these arguments are plain strings, so the compiler will not notice two being swapped;
  // keep them in the order of MotorTuningAdminDialogFn.
  co_await openTuning(armModel, context, positions, address, mountMode, platform::ProviderReader::reading(container),
                      serial, slot);
}
