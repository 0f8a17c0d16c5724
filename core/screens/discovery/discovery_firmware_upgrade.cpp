// The connection page's firmware upgrade launcher: from a controller's mDNS record to an
// upgraded controller, behind a progress dialog that cannot be dismissed.

#include "core/screens/discovery/discovery_firmware_upgrade.h"

#include "core/communication/byte_size.h"
#include "core/communication/controller_endpoint_policy.h"
#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "core/providers/app_shell_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/maintenance/firmware_maintenance_service.h"
#include "core/services/maintenance/firmware_ota_service.h"
#include "core/services/maintenance/firmware_update_activity.h"
#include "core/services/maintenance/legacy_firmware_maintenance_service.h"
#include "core/services/discovery/mdns_service_record.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/update_server_sources.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/operation_preflight_dialog.h"
#include "platform/async/clock.h"
#include "platform/async/timer.h"
#include "platform/providers/provider_scope.h"
#include "platform/text/errors.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QVBoxLayout>

// Upgrades one controller in a single coroutine: read device and manifest, ask the operator, stop
// the control service, check, download, verify, upload, apply, then poll for the outcome. The
// launcher guards the entry and admits one run per service key. The run keeps the update service,
// package file and progress record in its own frame, so it can wind up after the page has gone.
// Errors from the steps meet in one catch, are recorded on the run first and shown to the operator
// last. A progress record with a number draws a bar, one without a spinner.
_FirmwareUpgradeProgress _FirmwareUpgradeProgress::copyWith(const QString& newMessage,
                                                            std::optional<double> newProgress,
                                                            bool clearProgress) const {
  _FirmwareUpgradeProgress next;
  next.message = newMessage;
  // A new number wins, then clearProgress, else the old number stays. With 0.4 stored, passing no
  // number keeps 0.4; passing none with clearProgress drops it.
  next.progress = newProgress ? newProgress : (clearProgress ? std::nullopt : progress);
  return next;
}

namespace core {

const platform::Provider<FirmwareOtaServiceOptions> firmwareOtaServiceOptionsProvider{[](platform::Ref& ref) {
  FirmwareOtaServiceOptions options;
  // The manifest address belongs to the product. If reading it throws, the default address is
  // used, so the options can still be made; the other options keep their initial values either
  // way.
  try {
    options.manifestUri = QUrl(ref.read(productAppSpecProvider).firmwareManifestUrl);
  } catch (const std::exception&) {
    options.manifestUri = defaultFirmwareManifestUri();
  }
  return options;
}};

}  // namespace core

namespace {

const QString kWarningText = QStringLiteral("升级期间请勿断电或拔出网线，完成后控制器将自动重启。");

QString versionsText(const QString& installed, const QString& target) { return installed + QStringLiteral(" → ") + target; }

LumaverilStatusPill* versionPill(const QString& installed, const QString& target) {
  LumaverilStatusPill::Options pill;
  pill.mono = true;
  auto* widget = new LumaverilStatusPill(versionsText(installed, target), pill);
  widget->setObjectName(QStringLiteral("discovery.firmware.versions"));
  return widget;
}

QWidget* warningBox(bool withIcon) {
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  if (withIcon) {
    auto* icon = new LumaverilLabel(QStringLiteral("⚠"), lumaverilFont(13), [](const LumaverilThemeTokens& t) { return t.warning; });
    layout->addWidget(icon, 0, Qt::AlignTop);
  }
  layout->addWidget(new LumaverilParagraph(kWarningText, lumaverilFont(12.5), LumaverilLabel::secondary()), 1);
  LumaverilInsetBox::Options box;
  box.tone = LumaverilTone::warning;
  return new LumaverilInsetBox(row, box);
}

// The progress dialog's content: the progress dialog while the step measures its progress, the
// spinner frame while it does not. Rebuilt when the kind changes, updated in place otherwise.
class FirmwareProgressContent : public QWidget {
 public:
  // Builds no child yet: the first show does, since it knows which kind is needed.
  FirmwareProgressContent(QString installed, QString target)
      : installed_(std::move(installed)), target_(std::move(target)) {
    setObjectName(QStringLiteral("discovery.firmware.progress"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
  }

  void show(const _FirmwareUpgradeProgress& state) {
    const bool measured = state.progress.has_value();
    // A rebuild happens when a number appears or disappears. Going from none to 0.0 swaps the
    // spinner for the bar; going from 0.0 to 0.5 just moves the bar.
    if (child_ == nullptr || measured != measured_) {
      delete child_;
      measured_ = measured;
      // Both typed pointers lead into the child just deleted, so they are cleared with it.
      // Afterwards the one that is set tells which kind is on screen.
      message_ = nullptr;
      progressDialog_ = nullptr;
      if (measured) {
        LumaverilProgressDialogOptions options;
        options.title = QStringLiteral("固件升级中");
        options.statusText = versionsText(installed_, target_);
        options.progress = *state.progress;
        options.detail = state.message;
        options.warningText = kWarningText;
        options.busyLabel = QStringLiteral("升级进行中…");
        progressDialog_ = new LumaverilProgressDialog(options);
        child_ = progressDialog_;
      } else {
        auto* body = new QWidget();
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        message_ = new LumaverilParagraph(state.message, lumaverilFont(14), LumaverilLabel::secondary());
        message_->setObjectName(QStringLiteral("discovery.firmware.progress.message"));
        column->addWidget(message_);
        column->addWidget(warningBox(true));
        LumaverilDialogFrameOptions frame;
        frame.title = QStringLiteral("固件升级中");
        frame.leading = new LumaverilSpinner(24, 2.5, lvTokens(this).accent);
        frame.trailing = versionPill(installed_, target_);
        frame.tone = LumaverilTone::neutral;
        frame.maxWidth = 440;
        frame.body = body;
        auto* busy = LumaverilDialogButton::primary(QStringLiteral("升级进行中…"), [] {});
        // The button stays disabled and tells the operator that the dialog offers no way out
        // during the run.
        busy->setEnabled(false);
        frame.actions.append(busy);
        frame.key = QStringLiteral("discovery.firmware.progress.frame");
        child_ = new LumaverilDialogFrame(frame);
      }
      layout_->addWidget(child_);
    }
    // Runs after a rebuild as well as for a plain update. A set progressDialog_ implies a measured
    // state, so the number can be dereferenced.
    if (progressDialog_ != nullptr) {
      progressDialog_->setProgress(*state.progress);
      progressDialog_->setDetail(state.message);
    } else if (message_ != nullptr) {
      message_->setText(state.message);
    }
    shown_ = state;
  }
  const _FirmwareUpgradeProgress& shown() const { return shown_; }

 private:
  QString installed_, target_;
  QVBoxLayout* layout_;
  QWidget* child_ = nullptr;
  bool measured_ = false;
  LumaverilParagraph* message_ = nullptr;
  LumaverilProgressDialog* progressDialog_ = nullptr;
  _FirmwareUpgradeProgress shown_;
};

// A dialog's route while the dialog is open, for closing it from outside.
struct OpenDialogRoute {
  LumaverilDialogRoute* route = nullptr;
  QPointer<QObject> routeObject;  // the route's own object: gone with the window

  // Called by the dialog's builder; the route is not owned here. If it were no QObject, the
  // guarded pointer would stay null and dismiss would do nothing.
  void hold(LumaverilDialogRoute& opened) {
    route = &opened;
    routeObject = dynamic_cast<QObject*>(&opened);
  }
  // Closes the dialog without an answer, when it is still open.
  void dismiss() {
    // The guarded pointer is tested first, because the raw one keeps its old value after the route
    // is destroyed.
    if (routeObject && route != nullptr && !route->isClosed()) route->dismiss();
  }
};

// The run's progress: its current record and the dialog that shows it (once built).
struct ProgressNotifier {
  _FirmwareUpgradeProgress value;
  // Null before the dialog is built and again after its destruction; set then just stores the
  // record.
  QPointer<FirmwareProgressContent> content;
  OpenDialogRoute route;
  std::optional<QCoro::Task<std::optional<std::any>>> dialog;

  void set(_FirmwareUpgradeProgress next) {
    // Stored first, so that a dialog built later starts from the latest record.
    value = std::move(next);
    if (content) content->show(value);
  }
};

// Closes the progress dialog when it has been built and is still open; waits for its route.
QCoro::Task<void> closeProgressDialog(std::shared_ptr<ProgressNotifier> notifier) {
  // Nothing to do when the run ended before its progress dialog was opened, or when the dialog was
  // closed earlier.
  if (!notifier || !notifier->dialog) co_return;
  notifier->route.dismiss();
  // Moved out and cleared before the wait, so a second call finds no task and cannot await the
  // same one twice.
  auto dialog = std::move(*notifier->dialog);
  notifier->dialog.reset();
  co_await std::move(dialog);
}

// Rethrows the stored exception to sort it by type. The first matching handler wins, so the
// general std::exception one has to stay behind the specific ones.
QString failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const core::FirmwareOtaException& e) {
    return e.message();
  } catch (const core::ArmCommandException& e) {
    // A refusal of an arm runtime while the maintenance step holds it, in the table's words.
    return QStringLiteral("升级维护准备失败：") + core::describeArmCommandException(e);
  } catch (const core::FirmwareMaintenanceException& e) {
    // The controller's own reason when the command error table knows it; the handshake's own
    // codes as they are.
    if (const std::optional<QString> text = core::armReasonText(e.reason())) {
      return QStringLiteral("升级维护准备失败：") + *text;
    }
    return platform::errorText(e);
  } catch (const platform::FormatException& e) {
    return QString::fromUtf8(e.what());
  } catch (const core::HttpTransportException& e) {
    // This wording points at the controller's update service, which is why the download step
    // rewraps its own transport errors before they get here.
    return QStringLiteral("无法连接设备升级服务：") + core::networkFailureTextOf(e);
  } catch (const core::FileSystemException& e) {
    return QStringLiteral("升级包文件读写失败：") + platform::errorText(e);
  } catch (const std::exception& e) {
    return platform::errorText(e);
  } catch (...) {
    return QStringLiteral("未知错误");
  }
}

// The failure in the system's own words, for the log: a decoder's message, else the error's text.
std::optional<QString> systemTextOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const core::FirmwareOtaException& e) {
    // The detail may differ from the message shown to the operator. Other errors pass through the
    // empty handler to the general text below.
    return e.detail();
  } catch (...) {
  }
  return platform::errorText(failure);
}

// Title, text and tone of the controller's own outcome.
struct OutcomeText {
  QString title;
  QString body;
  LumaverilTone tone = LumaverilTone::danger;
};

OutcomeText outcomeText(const core::DeviceOtaStatus& status) {
  const QString error = status.error.value_or(QString());
  // Starts as a general failure, so rolled_back and unknown states fill in just the body. The log
  // entry in runFirmwareUpgrade compares against this title, so the two texts have to change
  // together.
  OutcomeText text{QStringLiteral("固件升级失败"), QString(), LumaverilTone::danger};
  if (status.state == QLatin1String("success")) {
    text.title = QStringLiteral("固件升级完成");
    text.body = QStringLiteral("设备已升级到 ") + status.currentVersion + QStringLiteral("。");
    text.tone = LumaverilTone::success;
  } else if (status.state == QLatin1String("rollback_failed")) {
    text.title = QStringLiteral("设备恢复检查失败");
    text.body = QStringLiteral("请联系维护人员检查设备。\n") + error;
  } else if (status.state == QLatin1String("rolled_back")) {
    text.body = QStringLiteral("设备已自动回滚到 ") + status.currentVersion + QStringLiteral("。\n原因：") +
                (error.isEmpty() ? QStringLiteral("未知错误") : error);
  } else {
    text.body = error.isEmpty() ? QStringLiteral("设备未返回明确的失败原因") : error;
  }
  return text;
}

// Two version texts name the same version (2.1.0 and 2.1.0.0; texts that are no versions when equal).
bool sameVersion(const QString& a, const QString& b) {
  return !core::FirmwareOtaService::isRemoteNewer(a, b) && !core::FirmwareOtaService::isRemoteNewer(b, a);
}

// Returns when the dialog has closed and carries no answer. Texts are passed and captured as
// copies, since the builder must not depend on the caller's strings.
QCoro::Task<void> showMessageDialog(QWidget* context, QString title, QString body, LumaverilTone tone, QString key) {
  co_await showLumaverilDialogAny(context, [=](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilDialogFrameOptions frame;
    frame.title = title;
    frame.tone = tone;
    frame.showToneIcon = true;
    frame.maxWidth = 420;
    auto* message = lumaverilDialogMessage(body);
    message->setObjectName(key + QStringLiteral(".message"));
    frame.body = message;
    LumaverilDialogButtonPrimaryOptions close;
    close.key = key + QStringLiteral(".close");
    frame.actions.append(LumaverilDialogButton::primary(QStringLiteral("知道了"), [&route] { route.dismiss(); }, close));
    frame.key = key;
    return new LumaverilDialogFrame(frame);
  });
}

}  // namespace

int DiscoveryScreen::_getOtaHttpPort(const core::MdnsServiceRecord& service) {
  const auto value = platform::tryParseInt(service.attributes.value(QStringLiteral("ota_http_port")).trimmed());
  // A missing, empty or non-numeric attribute gives 8890; a value of 9000 with blanks around it
  // gives 9000.
  return value ? int(*value) : 8890;
}

std::shared_ptr<core::FirmwareOtaService> DiscoveryScreen::createFirmwareOtaService() {
  const core::FirmwareOtaServiceOptions options = platform::rootContainer().read(core::firmwareOtaServiceOptionsProvider);
  return std::make_shared<core::FirmwareOtaService>(options.manifestUri, QStringLiteral("halvorn"),
                                                     options.trustedAuthorities, options.temporaryFolder);
}

// True just when the start button was pressed. Cancel answers false, and a dismissal, such as the
// one a way out of the program triggers through the held route, gives no answer and counts as
// false.
QCoro::Task<bool> DiscoveryScreen::_showFirmwareUpgradeConfirmDialog(QString currentVersion, QString targetVersion,
                                                                     bool migration, qint64 size,
                                                                     QStringList releaseNotes,
                                                                     std::function<void(LumaverilDialogRoute&)> opened) {
  // Measured before the dialog opens. The frame may take 72 percent of it, so a window 1000 high
  // allows 720, which keeps long release notes from outgrowing the window.
  const int windowHeight = window() != nullptr ? window()->height() : height();
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(this, [=](LumaverilDialogRoute& route) -> QWidget* {
    // Hands the route to the caller while the question is open, so that it can be closed from
    // outside.
    if (opened) opened(route);
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (migration) {
      LumaverilInsetBox::Options box;
      box.tone = LumaverilTone::warning;
      auto* text = new LumaverilParagraph(
          QStringLiteral("设备使用旧升级程序。将自动停止控制服务、备份配置与标定、迁移升级程序并安装新版本，无需填写账号、密码或型号。升级期间请保持设备通电和网络连接。"),
          lumaverilFont(12.5), LumaverilLabel::secondary());
      auto* warning = new LumaverilInsetBox(text, box);
      warning->setObjectName(QStringLiteral("discovery.firmware.confirm.migration"));
      column->addWidget(warning);
    }
    auto* facts = new QWidget();
    auto* lines = new QVBoxLayout(facts);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(6);
    const QFont mono = lumaverilMonoStyle(QColor(), 13).font;
    QFont emphasised = mono;
    emphasised.setWeight(QFont::DemiBold);
    lines->addWidget(new LumaverilLabel(QStringLiteral("当前版本：") + currentVersion, mono, LumaverilLabel::secondary()));
    lines->addWidget(new LumaverilLabel(QStringLiteral("目标版本：") + targetVersion, emphasised, LumaverilLabel::primary()));
    lines->addWidget(new LumaverilLabel(QStringLiteral("更新包大小：") + core::formatByteSize(size), mono, LumaverilLabel::secondary()));
    auto* factsBox = new LumaverilInsetBox(facts);
    factsBox->setObjectName(QStringLiteral("discovery.firmware.confirm.facts"));
    column->addWidget(factsBox);
    if (!releaseNotes.isEmpty()) {
      column->addWidget(new LumaverilLabel(QStringLiteral("更新说明"), lumaverilFont(13, QFont::DemiBold), LumaverilLabel::primary()));
      for (int i = 0; i < releaseNotes.size(); ++i) {
        auto* note = new LumaverilParagraph(QStringLiteral("• ") + releaseNotes[i], lumaverilFont(12.5), LumaverilLabel::secondary());
        note->setObjectName(QStringLiteral("discovery.firmware.confirm.note.%1").arg(i));
        column->addWidget(note);
      }
    }
    LumaverilDialogFrameOptions frame;
    frame.title = migration ? QStringLiteral("一键迁移并升级") : QStringLiteral("固件升级");
    frame.trailing = versionPill(currentVersion, targetVersion);
    frame.tone = LumaverilTone::neutral;
    frame.maxWidth = 450;
    frame.maxHeight = windowHeight * 0.72;
    frame.body = body;
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("discovery.firmware.confirm.cancel");
    frame.actions.append(LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel));
    LumaverilDialogButtonPrimaryOptions start;
    start.key = QStringLiteral("discovery.firmware.confirm.start");
    frame.actions.append(LumaverilDialogButton::primary(
        migration ? QStringLiteral("一键迁移并升级") : QStringLiteral("开始升级"), [&route] { route.close(true); }, start));
    frame.key = QStringLiteral("discovery.firmware.confirm");
    return new LumaverilDialogFrame(frame);
  });
  co_return answer.value_or(false);
}

QCoro::Task<void> DiscoveryScreen::_showFirmwareResultDialog(core::DeviceOtaStatus status) {
  if (!isMounted()) co_return;
  const OutcomeText text = outcomeText(status);
  co_await showMessageDialog(this, text.title, text.body, text.tone, QStringLiteral("discovery.firmware.result"));
}

// Each guard tells the operator why it stops, except for an unmounted page and a repeated start,
// which end silently.
QCoro::Task<void> DiscoveryScreen::_startFirmwareUpgrade(core::MdnsServiceRecord service) {
  QPointer<DiscoveryScreen> self(this);
  if (!isMounted()) co_return;
  const auto writer = core::appShellCommandWriter(platform::rootContainer());
  // The upgrade stops the control service, so a live arm connection has to be closed by the
  // operator first.
  if (_hasActiveRobotConnection()) {
    co_await showOperationPreflightDialog(
        this, writer,
        OperationPreflightBlocker{QStringLiteral("暂时不能开始固件升级"), QStringLiteral("当前 GUI 仍与机械臂保持连接。"),
                                  QStringLiteral("建议先安全断开连接，再执行固件升级。"),
                                  OperationPreflightAction::disconnectRobot});
    co_return;
  }
  if (!core::_isOtaCapable(service)) {
    co_await showOperationPreflightDialog(
        this, writer,
        OperationPreflightBlocker{QStringLiteral("当前设备不支持固件升级"), QStringLiteral("检测到该终端尚未启用 OTA 基座。"),
                                  QStringLiteral("请先手动安装支持 OTA 的控制栈版本，再重试升级。"), std::nullopt});
    co_return;
  }
  const QString key = core::_getServiceKey(service);
  // Nothing suspends between this test and the insert below, so two clicks on the same service
  // cannot both get through. Different controllers may be upgraded side by side.
  if (_upgradingServiceKeys.count(key) > 0) co_return;
  const std::optional<QString> ip = core::_getPrimaryIpFromService(service);
  if (!ip) {
    showLumaverilToast(this, QStringLiteral("设备没有可用 IP，请等待网络就绪或手动输入 IP"), LumaverilTone::warning);
    co_return;
  }
  const int port = _getOtaHttpPort(service);
  _upgradingServiceKeys.insert(key);
  setState();
  // The update service goes along as a shared pointer, so it lives as long as the run even if the
  // page is destroyed.
  co_await runFirmwareUpgrade(self, firmwareOta_, service, *ip, port);
  if (self && self->isMounted()) {
    // Released whether the upgrade succeeded or not, so the operator can try again. A page that is
    // gone has taken its set with it.
    self->_upgradingServiceKeys.erase(key);
    self->setState();
  }
}

// Reaches the page through the guarded pointer alone. Errors from the steps are caught, recorded
// and shown here, so the launcher gets a normal return and can release the key.
QCoro::Task<void> DiscoveryScreen::runFirmwareUpgrade(QPointer<DiscoveryScreen> page,
                                                      std::shared_ptr<core::FirmwareOtaService> ota,
                                                      core::MdnsServiceRecord service, QString ip, int port) {
  // The package file is deleted when this frame ends, whatever ended it.
  core::FirmwarePackageFile file;
  // Null until the operator has confirmed, so an earlier end has no progress dialog to close.
  std::shared_ptr<ProgressNotifier> notifier;
  std::exception_ptr failure;
  // Set by a final status from the controller. It can stand beside a failure when a reported
  // success does not pass the check, so failure has to be tested first further down.
  std::optional<core::DeviceOtaStatus> outcome;
  const QString recordId = core::ControllerEndpointPolicy::controllerId(service.attributes).value_or(QString());
  // The run as the rest of the program knows it: a way out of the program stops it between two
  // steps and cuts the requests of the step in flight; it leaves one log entry with its outcome.
  const std::shared_ptr<core::FirmwareUpdateRun> run =
      platform::rootContainer().read(core::firmwareUpdateActivityProvider)->begin(
          core::FirmwareUpdateTarget{core::_getServiceDisplayName(service), recordId, ip, {}, {}, false});
  // A way out cuts the requests in flight, and ends the operator's question while it is open:
  // the update then never starts.
  const auto question = std::make_shared<OpenDialogRoute>();
  // The service is held weakly, so the callback kept by the run does not keep it alive. The
  // question record is shared because the dialog fills it in later.
  run->setAbort([weak = std::weak_ptr<core::FirmwareOtaService>(ota), question] {
    if (const auto service = weak.lock()) service->abortRequests();
    question->dismiss();
  });
  try {
    std::optional<core::DeviceOtaInfo> info;
    std::optional<core::LegacyDeviceOtaInfo> legacy;
    // A controller with the old updater answers through an exception, which is no failure here.
    // Afterwards exactly one of info and legacy is set, and the choices by migration below depend
    // on that.
    try {
      info = co_await ota->fetchDeviceInfo(ip, port);
    } catch (const core::DeviceUpdaterMigrationRequired& signal) {
      legacy = signal.legacyInfo();
    }
    if (!page || !page->isMounted()) co_return;
    const bool migration = legacy.has_value();
    const QString board = migration ? legacy->targetPlatform : info->targetPlatform;
    const QString installed = migration ? legacy->swVersion : info->swVersion;
    // The target is still unknown, hence the empty text; it is filled in once the manifest has
    // been read.
    run->setVersions(installed, QString(), migration);
    const core::FirmwareOtaManifest manifest = co_await ota->fetchManifest(migration, board);
    if (!page || !page->isMounted()) co_return;
    run->setVersions(installed, manifest.targetVersion, migration);
    // Also ends here when the controller is ahead of the manifest: installed 2.2.0 against target
    // 2.1.0 offers no downgrade.
    if (!core::FirmwareOtaService::isRemoteNewer(installed, manifest.targetVersion)) {
      showLumaverilToast(page, QStringLiteral("当前已是最新版本：") + installed, LumaverilTone::success);
      run->discard();
      co_return;
    }
    // (A way out that came while the device and the manifest were read: nobody is asked.)
    if (run->halted()) throw core::FirmwareUpdateHalted(core::FirmwareUpdateStep::maintenance);
    const bool confirmed = co_await page->_showFirmwareUpgradeConfirmDialog(
        installed, manifest.targetVersion, migration, manifest.size, manifest.releaseNotes,
        [question](LumaverilDialogRoute& route) { question->hold(route); });
    // The page may have gone while the question was open, so it is tested again even after a yes.
    if (!confirmed || !page || !page->isMounted()) {
      run->discard();
      co_return;
    }
    run->enter(core::FirmwareUpdateStep::maintenance);

    notifier = std::make_shared<ProgressNotifier>();
    // Set before the dialog exists, because the builder shows the current record as soon as it
    // runs.
    notifier->value.message = QStringLiteral("正在校验设备状态...");
    // The notifier owns the dialog task, and the task keeps the builder. A strong pointer in the
    // builder would close a cycle and keep them all alive.
    std::weak_ptr<ProgressNotifier> weak = notifier;
    LumaverilDialogOptions modal;
    modal.barrierDismissible = false;
    // The task is stored and not awaited here, so the dialog stays up while the steps run;
    // closeProgressDialog awaits it.
    notifier->dialog.emplace(showLumaverilDialogAny(
        page,
        [weak, installed, target = manifest.targetVersion](LumaverilDialogRoute& route) -> QWidget* {
          auto* content = new FirmwareProgressContent(installed, target);
          if (auto n = weak.lock()) {
            n->route.hold(route);
            n->content = content;
            content->show(n->value);
          }
          return content;
        },
        modal));
    // Without a number the last one stays, so the bar remains on screen while the downloaded
    // package is verified. Passing clear brings the spinner back.
    const auto set = [notifier](const QString& message, std::optional<double> progress = std::nullopt,
                                bool clear = false) { notifier->set(notifier->value.copyWith(message, progress, clear)); };
    const auto mounted = [&page] {
      // A closed page ends the upgrade as an ordinary failure at the next step or poll. It is
      // recorded on the run, but no dialog follows.
      if (!page || !page->isMounted()) throw core::FirmwareOtaException(QStringLiteral("连接页已关闭"));
    };
    // Each step begins only while the program is not quitting.
    const auto step = [&](core::FirmwareUpdateStep next) {
      mounted();
      run->enter(next);
    };

    set(QStringLiteral("正在停止控制服务..."));
    // The id the controller must still report at the end. A normal upgrade keeps the one from the
    // record; a migration takes the one its handshake returns.
    QString handshakeId = recordId;
    if (migration) {
      // The device's own answer goes before the mDNS record. If neither has an id, the handshake
      // is started without one.
      std::optional<QString> known = legacy->controllerId;
      if (!known && !recordId.isEmpty()) known = recordId;
      handshakeId = co_await core::prepareLegacyFirmwareMaintenance(known, ip);
    } else {
      co_await core::prepareFirmwareMaintenance(recordId, ip);
    }
    step(core::FirmwareUpdateStep::preflight);
    set(QStringLiteral("正在执行升级前检查..."));
    co_await ota->preflight(ip, manifest, port);
    step(core::FirmwareUpdateStep::download);
    // The 0.0 below swaps the spinner for the bar before the first report of the download arrives.
    const QString downloading = QStringLiteral("正在下载升级包...");
    set(downloading, 0.0);
    try {
      file = co_await ota->downloadPackage(manifest, [notifier, downloading](double p) {
        notifier->set(notifier->value.copyWith(downloading, p));
      });
    } catch (const core::HttpTransportException& e) {
      // A halted run is marked as stopped whatever the error says, so it needs no new wording.
      if (run->halted()) throw;
      // The package comes from where the manifest points, not from the controller's update service.
      throw core::FirmwareOtaException(QStringLiteral("下载 OTA 包失败：") + core::networkFailureTextOf(e));
    }
    step(core::FirmwareUpdateStep::verify);
    set(QStringLiteral("正在校验升级包..."));
    // Comes before the upload, so a package that does not match the manifest is not sent to the
    // controller.
    co_await ota->verifyPackage(manifest, file);
    step(core::FirmwareUpdateStep::upload);
    const QString uploading = QStringLiteral("正在上传到终端设备...");
    set(uploading, 0.0);
    co_await ota->uploadPackage(ip, manifest, [notifier, uploading](double p) {
      notifier->set(notifier->value.copyWith(uploading, p));
    }, file, port);
    file.remove();  // the controller has it now
    // The number is cleared in this step. Otherwise the dialog would go on showing the upload's
    // bar while the controller applies the version, which is not measured.
    step(core::FirmwareUpdateStep::apply);
    set(migration ? QStringLiteral("设备正在备份配置、迁移升级程序并安装新版本...")
                  : QStringLiteral("正在应用新版本并等待设备重启..."),
        std::nullopt, true);
    co_await ota->apply(ip, manifest, port);
    step(core::FirmwareUpdateStep::reboot);

    // The outcome: a status every poll interval; failed requests are the reboot and are counted;
    // answers that are not final end the run once the limit has passed.
    platform::Stopwatch sinceApply;
    // Counts failures in a row, since an answer sets it back to zero. Were the limit 30, thirty
    // failed polls would be tolerated and the thirty-first would throw.
    int failedPolls = 0;
    while (!outcome) {
      co_await platform::sleepFor(core::kFirmwareStatusPollInterval.get());
      step(core::FirmwareUpdateStep::reboot);
      std::optional<core::DeviceOtaStatus> status;
      try {
        status = co_await ota->fetchStatus(ip, port);
      } catch (const std::exception&) {
        status.reset();
      }
      // A request cut by quitting looks like a failed poll above. This check comes before the
      // counting, so it is not taken for the reboot.
      step(core::FirmwareUpdateStep::reboot);
      if (status) {
        set(QStringLiteral("设备状态：") + core::_formatOtaStateLabel(status->state, true));
        failedPolls = 0;
        // A final state leaves the loop before the time limit is looked at, so an answer that is
        // late but final still counts.
        if (status->isTerminal()) {
          outcome = status;
          break;
        }
      } else {
        set(QStringLiteral("等待设备重启并重新上线..."));
        if (++failedPolls > core::kFirmwareMaxFailedPolls) throw core::FirmwareOtaException(QStringLiteral("等待设备重启超时"));
      }
      // Applies to answered and failed polls alike, so a controller that alternates between the
      // two cannot hold the run open by resetting the counter.
      if (sinceApply.elapsed() >= core::kFirmwareOutcomeLimit.get()) {
        throw core::FirmwareOtaException(QStringLiteral("等待设备完成升级超时"));
      }
    }

    // A reported success is checked: the version the controller now runs is the target, and the
    // controller that answers is the one the update began on.
    if (outcome->state == QLatin1String("success")) {
      step(core::FirmwareUpdateStep::check);
      const auto notTheTarget = [&](const QString& version) {
        return core::FirmwareOtaException(QStringLiteral("设备报告升级成功，但当前版本为 ") + version +
                                          QStringLiteral("，不是目标版本 ") + manifest.targetVersion);
      };
      // The version in the status is compared first, which needs no further request; the device
      // information is the second source.
      if (!sameVersion(outcome->currentVersion, manifest.targetVersion)) throw notTheTarget(outcome->currentVersion);
      set(migration ? QStringLiteral("正在验证迁移后的设备身份和升级程序...")
                    : QStringLiteral("正在校验升级后的版本和设备身份..."));
      std::optional<core::DeviceOtaInfo> after;
      try {
        // Just the migration signal is absorbed: it means the old updater is still answering, and
        // it leaves after empty. Other errors go to the common catch.
        after = co_await ota->fetchDeviceInfo(ip, port);
      } catch (const core::DeviceUpdaterMigrationRequired&) {
        after.reset();
      }
      mounted();
      if (migration) {
        // The controller must report the manifest's version and the id from the handshake, and its
        // updater must be at least 2.0.0: with 1.9.0 the check fails because 2.0.0 is newer, while
        // 2.0.0 itself passes.
        if (!after || after->swVersion != manifest.targetVersion || after->controllerId != handshakeId ||
            core::FirmwareOtaService::isRemoteNewer(after->bootstrapVersion, QStringLiteral("2.0.0"))) {
          throw core::FirmwareOtaException(QStringLiteral("迁移后的设备身份或升级程序校验未通过"));
        }
      } else {
        if (!after) {
          throw core::FirmwareOtaException(QStringLiteral("升级后的设备身份校验未通过：设备不再报告新的升级程序"));
        }
        if (!sameVersion(after->swVersion, manifest.targetVersion)) throw notTheTarget(after->swVersion);
        // Compared as optionals, so a controller that reports no id fails as well; the message
        // then shows a placeholder in its place.
        if (after->controllerId != std::optional<QString>(handshakeId)) {
          throw core::FirmwareOtaException(QStringLiteral("升级后的设备身份校验未通过：控制器 ID 由 ") + handshakeId +
                                           QStringLiteral(" 变为 ") + after->controllerId.value_or(QStringLiteral("（无）")));
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Not left to the end of the frame, because the dialogs below may stay open for a long time.
  file.remove();
  // The run's entry in the log before anything else waits: a way out may end the process soon.
  if (failure && run->halted()) {
    run->stopped();
  } else if (failure) {
    run->failed(failureText(failure), systemTextOf(failure));
  } else if (outcome && outcome->state == QLatin1String("success")) {
    run->succeeded();
  } else if (outcome) {
    // The controller's own report, as its dialog gives it.
    const OutcomeText text = outcomeText(*outcome);
    // Line breaks become blanks, so the entry stays on one line. For rolled_back the title is the
    // general one and the body stands alone; for rollback_failed the title goes in front, since it
    // says more than the body.
    const QString body = QString(text.body).replace(QLatin1Char('\n'), QLatin1Char(' ')).trimmed();
    run->failed(text.title == QLatin1String("固件升级失败") ? body : text.title + QStringLiteral("：") + body,
                QStringLiteral("final state ") + outcome->state);
  } else {
    run->discard();
  }
  // The progress dialog has to be gone before the next one opens. The wait suspends, which is why
  // the page is tested again after it.
  co_await closeProgressDialog(notifier);
  // Quitting stopped it: nobody is asked anything any more.
  if (run->halted() || !page || !page->isMounted()) co_return;
  if (failure) {
    co_await showMessageDialog(page, QStringLiteral("固件升级失败"), failureText(failure), LumaverilTone::danger,
                               QStringLiteral("discovery.firmware.failure"));
    co_return;
  }
  if (outcome) {
    // Starts before the dialog is awaited, so the list can be renewed while the operator is still
    // reading. It also runs after a rollback or a reported failure.
    page->refreshDiscovery();
    co_await page->_showFirmwareResultDialog(*outcome);
  }
}
