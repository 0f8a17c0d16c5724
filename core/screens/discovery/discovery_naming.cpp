// The connection page's rename flow: an arm's tile asks for it with the arm's display name, the
// controller's host name, its addresses and the serial.

#include "core/screens/discovery/discovery_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/services/discovery/robot_display_name_sync_service.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/device/robot_alias_dialog.h"
#include "platform/providers/provider_scope.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QPointer>

namespace {

using platform::ordered_json;

const QString kNameNoticeFamily = QStringLiteral("discovery.name-notice");

// Records one step of a rename, keyed by the serial. A completed dialog reads callback,
// dialog_requested, submitted; a user who backs out ends in address_cancelled or dialog_cancelled
// instead. The address count is written only when the caller passes one.
void recordNamingAction(const QString& serial, const char* phase, std::optional<qsizetype> addressCount = std::nullopt) {
  core::GuiDiagnostics::recordCurrent(QStringLiteral("naming_action"), [&] {
    ordered_json data{{"control_id", (QStringLiteral("discovery.rename.") + serial).toStdString()},
                      {"serial", serial.toStdString()},
                      {"phase", phase}};
    if (addressCount) data["address_count"] = *addressCount;
    return data;
  });
}

// A toast through `messenger` (the host captured before the wait) while the page is still shown.
void toast(const QPointer<DiscoveryScreen>& page, const QPointer<LumaverilToastHost>& messenger, const QString& text,
           LumaverilTone tone) {
  // Some callers arrive here after a wait, when the page or the host may be gone; the message is
  // then dropped.
  if (!page || page->isDisposed() || !messenger) return;
  LumaverilShowToastOptions options;
  options.messenger = messenger;
  showLumaverilToast(page, text, tone, options);
}

}  // namespace

// Picks the address first, then passes it to _renameRobot for the dialog and the request. The
// strings are taken by value because the coroutine can outlive the caller's arguments; the
// QPointer tells after a wait whether the page still exists.
QCoro::Task<void> DiscoveryScreen::_renameRobotFromIps(QString displayName, QString hostName, QStringList ips,
                                                       QString serial) {
  QPointer<DiscoveryScreen> self(this);
  recordNamingAction(serial, "callback", ips.size());
  if (ips.isEmpty()) {
    toast(self, LumaverilToastHost::of(this), QStringLiteral("设备地址不可用，请刷新后重试"), LumaverilTone::warning);
    co_return;
  }
  const std::optional<QString> ip = co_await _selectIpForRename(hostName, ips, serial);
  // Must come before anything that touches members: the page may have been destroyed while the
  // address was being chosen.
  if (!self) co_return;
  recordNamingAction(serial, ip ? "dialog_requested" : "address_cancelled");
  if (!ip || !isMounted()) co_return;
  co_await _renameRobot(displayName, *ip, serial);
}

// Only composes the wording, preferring the host name and falling back to the serial when the host
// name is empty.
QCoro::Task<std::optional<QString>> DiscoveryScreen::_selectIpForRename(QString hostName, QStringList ips,
                                                                        QString serial) {
  const QString device = hostName.isEmpty() ? QStringLiteral("机械臂 ") + serial : QStringLiteral("设备 ") + hostName;
  co_return co_await _selectIpForAction(
      ips, QStringLiteral("检测到") + device + QStringLiteral("对外广播了多个地址，请选择要用于同步名称的 IP。"),
      QStringLiteral("选择命名 IP"));
}

QCoro::Task<std::optional<QString>> DiscoveryScreen::_selectIpForAction(QStringList ips, QString message, QString title) {
  return chooseAddressForAction(this, std::move(ips), std::move(message), std::move(title));
}

// Asks for the new name, sends it to the controller at ip, and records it locally once the
// controller has accepted it or turned out not to support names. Any other refusal or error leaves
// the local record untouched.
QCoro::Task<void> DiscoveryScreen::_renameRobot(QString displayName, QString ip, QString serial) {
  QPointer<DiscoveryScreen> self(this);
  const QPointer<LumaverilToastHost> messenger = LumaverilToastHost::of(this);
  platform::ProviderContainer& container = platform::rootContainer();
  // When the display name is only the serial, the second argument is left empty, so the serial is
  // not passed there as an existing name.
  const std::optional<QString> chosen =
      co_await showRobotAliasDialog(this, displayName == serial ? QString() : displayName, displayName, serial);
  if (!self) co_return;
  recordNamingAction(serial, chosen ? "submitted" : "dialog_cancelled");
  if (!chosen || !isMounted()) co_return;

  const std::shared_ptr<const core::RobotDisplayNameSyncService> sync =
      container.read(core::robotDisplayNameSyncServiceProvider);
  // Exactly one of these three is set after the try block. The outcome is kept in locals because
  // co_await is not allowed inside a catch handler, and the fallback below has to await the local
  // save.
  std::optional<core::RobotDisplayNameSyncResult> result;
  std::optional<core::RobotDisplayNameSyncException> refused;
  std::exception_ptr failure;
  try {
    QCoro::Task<core::RobotDisplayNameSyncResult> request = sync->setDisplayName(*chosen, ip, serial);
    result = co_await std::move(request);
  } catch (const core::RobotDisplayNameSyncException& error) {
    refused = error;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;

  if (result) {
    // Stores the name the service returned, not the text typed. The flag also selects the error
    // wording if the local save fails.
    const bool kept = co_await _persistRobotAlias(result->displayName, serial, /*remoteAcknowledged=*/true);
    // A failed save has already reported itself, so no success notice may follow.
    if (!kept || !self || !isMounted() || !messenger) co_return;
    const QString text = result->isCleared() ? QStringLiteral("已恢复默认名称") : QStringLiteral("已保存机械臂名称");
    LumaverilToastOptions notice;
    notice.tone = LumaverilTone::success;
    showDiagnosticSnackBar(this, kNameNoticeFamily, text, lumaverilToastNoticeBuilder(this, text, notice), messenger);
    co_return;
  }
  if (refused && refused->reason() == QLatin1String("unsupported_feature")) {
    // The controller cannot keep names yet: this computer keeps it.
    const bool kept = co_await _persistRobotAlias(*chosen, serial);
    if (!kept || !self) co_return;
    toast(self, messenger,
          chosen->trimmed().isEmpty() ? QStringLiteral("已恢复默认名称；当前设备升级后可跨平台同步")
                                      : QStringLiteral("当前设备暂未升级同步命名，已保存在当前电脑"),
          LumaverilTone::warning);
    co_return;
  }
  if (refused) {
    toast(self, messenger, refused->message(), LumaverilTone::danger);
    co_return;
  }
  // The link could not be opened or ended before the answer: nothing was named, on the
  // controller or here.
  core::AppLogService::ErrorOptions log;
  log.error = core::AppLogError::of(failure);
  log.details = {{QStringLiteral("serial"), serial.toStdString()}, {QStringLiteral("ip"), ip.toStdString()}};
  container.read(core::appLogServiceProvider)->error(QStringLiteral("connection"), QStringLiteral("同步机械臂名称失败"), log);
  toast(self, messenger, QStringLiteral("保存名称失败，请稍后重试"), LumaverilTone::danger);
}

// Returns true once the notifier's rename completes without throwing. On an exception it reports
// the error itself and returns false, so callers need no message of their own.
QCoro::Task<bool> DiscoveryScreen::_persistRobotAlias(QString name, QString serial, bool remoteAcknowledged) {
  QPointer<DiscoveryScreen> self(this);
  const QPointer<LumaverilToastHost> messenger = LumaverilToastHost::of(this);
  const auto aliases = platform::rootContainer().notifier(core::robotAliasesProvider);
  std::exception_ptr failure;
  try {
    QCoro::Task<void> rename = aliases->renameRobot(serial, name, remoteAcknowledged);
    co_await std::move(rename);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  // With remoteAcknowledged the controller already carries the new name and only the local record
  // is missing, so the text must not suggest that the whole rename failed.
  toast(self, messenger,
        (remoteAcknowledged ? QStringLiteral("设备名称已更新，本地名称记录保存失败：")
                            : QStringLiteral("本地名称记录读取或保存失败：")) +
            platform::errorText(failure),
        LumaverilTone::danger);
  co_return false;
}
