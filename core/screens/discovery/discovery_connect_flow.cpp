// The connection page's connect flow: one arm of a controller whose address is known, from the
// control link's preparation (contract, product profile, single-arm setup, end effector, select)
// over the arm's bridge link to an operational session, handed to the arm-state providers.

#include "core/providers/robot_latency_provider.h"
#include "core/communication/controller_endpoints.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/operator_error_text.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/connected_arm_names.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/arm_connect_attempt.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/discovery/arm_connects_in_progress.h"
#include "core/services/discovery/arm_side_claim.h"
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/discovery/connect_failure_text.h"
#include "core/services/maintenance/end_effector_configuration_service.h"
#include "core/services/maintenance/firmware_maintenance_runtime.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/services/discovery/single_arm_setup_service.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/with_timeout.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QDebug>

#include <map>
#include <utility>

namespace {

using core::ArmConnectAttempt;
using core::ArmReplacementCancelled;
using core::ControllerContractException;
using Json = platform::ordered_json;

// The canceller looks for this exact text in connectionStatusProvider before it puts the earlier
// text back, so the two must stay the same.
const QString kConnectingText = QStringLiteral("连接中");

// Which attempt's connecting status each slot of a container holds: an equal status written by a
// later attempt is not this attempt's own.
std::map<std::pair<const platform::ProviderContainer*, core::ArmSlot>, std::uint64_t>& connectingOwners() {
  // One map for the whole process, so that attempts running at the same time see each other. It
  // has no lock, so its users must share one thread.
  static std::map<std::pair<const platform::ProviderContainer*, core::ArmSlot>, std::uint64_t> owners;
  return owners;
}
std::uint64_t nextConnectingToken() {
  // The first token is 1, and each attempt gets a higher one than the attempts before it.
  static std::uint64_t counter = 0;
  return ++counter;
}

// Compares addresses only and does not read through the pointer, so it can be asked about a
// container that is already gone.
bool containerAlive(const platform::ProviderContainer* container) {
  return platform::hasRootContainer() && &platform::rootContainer() == container;
}

// Whether the slot's status is still the attempt's own: no later attempt took the slot.
bool ownsSlotStatus(const platform::ProviderContainer* container, const ArmConnectAttempt& attempt) {
  // A slot without an entry belongs to no attempt, so the answer is false after a release or a
  // hand-over too.
  const auto& owners = connectingOwners();
  const auto owner = owners.find({container, attempt.slot});
  return owner != owners.end() && owner->second == attempt.connectingToken;
}

// An attempt that ends without its arm gives the slot's status back, and only the status it wrote
// itself: an arm still connected in the slot (the attempt was for another arm of the same slot)
// gets its own status again, else the entry goes. A status written since by someone else (the
// connected arm's state, a later attempt) stays.
void releaseSlotStatus(platform::ProviderContainer& c, const ArmConnectAttempt& attempt) {
  // If attempt 1 and then attempt 2 take the same slot, the map holds token 2. Attempt 1 then
  // stops here, even though both wrote an equal status.
  if (!ownsSlotStatus(&c, attempt)) return;
  // The entry goes even when the status below turns out to be someone else's, so a second release
  // of the same attempt does nothing.
  connectingOwners().erase({&c, attempt.slot});
  const core::BySlot<core::ArmSessionStatus> statuses = c.read(core::armSessionStatusBySlotProvider);
  const std::optional<core::ArmSessionStatus> current = statuses.value(attempt.slot);
  if (!current || !(*current == attempt.connectingStatus)) return;
  std::optional<core::ArmSessionStatus> restored;
  // The status kept under the arm's id is preferred, since it may have moved on during the
  // attempt; the one remembered from before the attempt is the fallback. Without either, the
  // slot's entry is removed.
  if (const std::optional<core::ArmConnection> arm = c.read(core::connectedArmsProvider).value(attempt.slot)) {
    if (!arm->armId.isEmpty()) restored = c.read(core::armSessionStatusByArmIdProvider).value(arm->armId);
    if (!restored) restored = attempt.slotStatusBefore;
  }
  c.notifier(core::armSessionStatusBySlotProvider)
      .set(restored ? statuses.with(attempt.slot, *restored) : statuses.without(attempt.slot));
}

// An absent member and a null one give the same empty result; a value that is not a string is
// turned into text instead of failing.
std::optional<QString> flowTextMember(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  return platform::textForm(*it);
}

// Only a real JSON true counts. A missing object, a missing key or a value such as 1 or \"true\"
// reads as unsupported.
bool capability(const Json& armsList, const char* key) {
  const auto caps = armsList.find("capabilities");
  if (caps == armsList.end() || !caps->is_object()) return false;
  const auto it = caps->find(key);
  return it != caps->end() && it->is_boolean() && it->get<bool>();
}

QString jsonText(const Json& value) { return QString::fromStdString(value.dump()); }

// Opens a link of the attempt and keeps it in `slot` at once, so that a cancellation closes it;
// a link that opens after the attempt was cancelled is closed on arrival.
QCoro::Task<core::RobotCommunicatorPtr> openAttemptLink(std::shared_ptr<ArmConnectAttempt> attempt,
                                                        core::RobotCommunicatorPtr ArmConnectAttempt::*slot,
                                                        QString port, bool autoSendSerial) {
  // `slot` names the member of the attempt that receives the link: the control link, the second
  // control link or the bridge link. The attempt is taken as a shared pointer by value, so it
  // lives through the wait.
  core::RobotCommunicatorPtr link = co_await core::createCommunicator(
      core::TextMap{{QStringLiteral("ip"), attempt->ip},
                    {QStringLiteral("ws_port"), port},
                    {QStringLiteral("serial"), attempt->serial}},
      autoSendSerial);
  // A cancellation during the wait could not close this link, because the attempt did not hold it
  // yet. It is therefore closed here before the cancellation is raised.
  if (attempt->cancelled) {
    co_await link->dispose();
    throw ArmReplacementCancelled();
  }
  (*attempt).*slot = link;
  co_return link;
}

// The longest the hand-back of a selected arm may take (the link, the request and its answer).
constexpr std::chrono::milliseconds kHandBackLimit{3000};

// An attempt that selected its arm ("select_sn" started the arm's runtime, which enables it) and
// does not hand it over leaves it as it found it: over a control link of its own, the controller
// is asked to stop that runtime ("shutdown_control"), which disables the arm. Fails with why that
// could not be done.
QCoro::Task<void> handBackSelectedArm(QString ip, QString serial, QString armId, QString controllerId) {
  // The arguments are values because the coroutine outlives its caller's expressions.
  // kHandBackLimit applies to opening the link and again to waiting for the reply, so these two
  // waits together can reach 6 seconds.
  const core::RobotCommunicatorPtr link = co_await platform::withTimeout(
      core::createCommunicator(core::TextMap{{QStringLiteral("ip"), ip},
                                             {QStringLiteral("ws_port"), QString::number(core::controllerEndpoints().controlPort)},
                                             {QStringLiteral("serial"), serial}},
                               false),
      kHandBackLimit, "the control link for the hand-back");
  auto answered = std::make_shared<platform::OneShot<Json>>("shutdown_ack", platform::Resume::NextTurn);
  // Listens before the request is sent, so a quick reply is not missed.
  platform::Subscription replies = link->rawMessageStream().listen([answered, serial](const QString& frame) {
    const std::optional<Json> m = platform::tryDecodeJsonObject(frame.toStdString());
    // Frames that are not JSON objects are skipped, and after the first match later ones are
    // ignored.
    if (!m || answered->isDone()) return;
    const std::optional<QString> type = flowTextMember(*m, "type");
    // The serial has to match as well, so a reply about another arm of the controller does not
    // count.
    if ((type == QStringLiteral("shutdown_ack") || type == QStringLiteral("shutdown_error")) &&
        flowTextMember(*m, "sn") == serial) {
      answered->complete(*m);
    }
  });
  // C++ allows no co_await inside a catch block. The error is stored, the subscription and the
  // link are closed, and only then is it thrown again.
  std::exception_ptr failure;
  std::optional<Json> reply;
  try {
    co_await link->sendRawText(jsonText(Json{{"type", "shutdown_control"},
                                             {"controller_id", controllerId.toStdString()},
                                             {"sn", serial.toStdString()},
                                             {"arm_id", armId.toStdString()}}));
    reply = co_await answered->wait(kHandBackLimit);
  } catch (...) {
    failure = std::current_exception();
  }
  replies.cancel();
  co_await link->dispose();
  if (failure) std::rethrow_exception(failure);
  // Only an acknowledgement with the status \"stopped\" is a success; an acknowledgement with
  // another status fails like a refusal.
  if (flowTextMember(*reply, "type") != QStringLiteral("shutdown_ack") ||
      flowTextMember(*reply, "status") != QStringLiteral("stopped")) {
    throw core::ArmCommandException(flowTextMember(*reply, "reason").value_or(QStringLiteral("shutdown_refused")));
  }
}

// What the failure handler makes of an error.
struct FailureReport {
  bool cancelled = false;
  QString logMessage;
  QString userText;
  // Set only for a replacement protocol error; its presence makes the failure handler open the
  // dialog instead of showing a toast.
  std::optional<core::ArmReplacementProtocolException> replacement;
};

// Sorts the error by throwing it again and catching it by type, so `failure` must not be null. The
// specific types stand before std::exception, which could otherwise catch them first.
FailureReport classifyFailure(const std::exception_ptr& failure) {
  FailureReport report;
  try {
    std::rethrow_exception(failure);
  } catch (const ArmReplacementCancelled&) {
    report.cancelled = true;
  } catch (const core::ArmReplacementProtocolException& error) {
    report.replacement = error;
    report.logMessage = error.message();
    report.userText = platform::errorText(error);
  } catch (const core::ArmSessionReadinessException& error) {
    report.userText = core::describeArmSessionReadinessError(error);
  } catch (const ControllerContractException& error) {
    report.userText = error.message();
  } catch (const std::exception& error) {
    // A network failure or a refusal in the operator's words; the log entry keeps the stack's own.
    report.userText = core::operatorErrorText(error);
  } catch (...) {
    report.userText = QStringLiteral("未知错误");
  }
  // The log gets this general line for every other kind of error; the particular cause goes into
  // the entry's error field.
  if (!report.replacement) report.logMessage = QStringLiteral("机械臂连接失败");
  return report;
}

// The "机械臂绑定失败" dialog of a failed single-arm setup or model transfer.
QCoro::Task<void> showArmBindingFailureDialog(QWidget* context, QString text) {
  // Ends only when the dialog has closed, whichever way that happens; the result is ignored.
  LumaverilDialogOptions options;
  options.barrierDismissible = true;
  co_await showLumaverilDialog<bool>(
      context,
      [text](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions frame;
        frame.title = QStringLiteral("机械臂绑定失败");
        frame.tone = LumaverilTone::danger;
        frame.showToneIcon = true;
        frame.maxWidth = 460;
        auto* paragraph = new LumaverilLabel(text, lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::primary());
        paragraph->setWordWrap(true);
        paragraph->setObjectName(QStringLiteral("discovery.bind-failure.text"));
        paragraph->setTextInteractionFlags(Qt::TextSelectableByMouse);
        frame.body = new LumaverilInsetBox(paragraph);
        LumaverilDialogButton::PrimaryOptions close;
        close.key = QStringLiteral("discovery.bind-failure.close");
        close.autofocus = true;
        frame.actions.append(LumaverilDialogButton::primary(QStringLiteral("关闭"), [&route] { route.close(true); }, close));
        frame.key = QStringLiteral("discovery.bind-failure");
        return new LumaverilDialogFrame(frame);
      },
      options);
}

// The success notice, recorded while a diagnostics run is on. `shownName` is the display name as
// the status bar shows it (told apart from another connected arm of that name).
void showConnectionNotice(QWidget* page, const QString& displayName, const QString& shownName, const QString& serial,
                          const QString& noticeId) {
  // Without a toast host for the page, neither the notice nor its diagnostics records are made.
  LumaverilToastHost* host = LumaverilToastHost::of(page);
  if (host == nullptr) return;
  // A display name equal to the serial means the arm has no name of its own, so the text leaves it
  // out.
  const QString text = displayName == serial ? QStringLiteral("已连接机械臂，开始控制吧")
                                             : QStringLiteral("已连接 ") + shownName + QStringLiteral("，开始控制吧");
  // Taken once and held by both callbacks, so the closing is recorded with the same recorder as
  // the showing. It is null when no diagnostics run is on.
  const std::shared_ptr<core::GuiDiagnostics> recorder = core::GuiDiagnostics::current();
  LumaverilToastOptions options;
  options.tone = LumaverilTone::success;
  options.key = QStringLiteral("discovery.connection-notice");
  options.onVisible = [recorder, noticeId, serial] {
    if (recorder) {
      recorder->record(QStringLiteral("snackbar_visible"),
                       Json{{"control_id", "discovery.connection-notice.dismiss"},
                            {"notice_id", noticeId.toStdString()},
                            {"serial", serial.toStdString()}});
    }
  };
  QPointer<LumaverilSnackBarController> controller = host->show(buildLumaverilToastSnackBar(page, text, options));
  if (controller && recorder) {
    QObject::connect(controller, &LumaverilSnackBarController::closedWithReason, controller,
                     [recorder, noticeId, serial](const QString& reason) {
                       recorder->record(QStringLiteral("snackbar_closed"),
                                        Json{{"control_id", "discovery.connection-notice.dismiss"},
                                             {"notice_id", noticeId.toStdString()},
                                             {"reason", reason.toStdString()},
                                             {"serial", serial.toStdString()}});
                     });
  }
}

// The key the arm is known by among the connected arms: its controller's arm id, unless an arm
// of another controller holds that id already (single-arm controllers all name their arm
// "left_arm"); then the id with the arm's serial, else its address.
QString connectedArmKey(const core::ByArmId<core::ArmConnection>& connected, const QString& armId,
                        const QString& serial, const QString& ip) {
  // If \"left_arm\" is held by serial A1, an arm with serial B2 becomes \"left_arm@B2\". The same
  // serial keeps the plain id, so an arm that comes back is found under its old key, and an empty
  // id stays empty.
  const std::optional<core::ArmConnection> holder = connected.value(armId);
  if (armId.isEmpty() || !holder || holder->serial == serial) return armId;
  return armId + QStringLiteral("@") + (serial.isEmpty() ? ip : serial);
}

}  // namespace

std::optional<core::ProductProfile> DiscoveryScreen::_profileFromArmsList(const platform::ordered_json& message) {
  return core::profileFromArmsList(message);
}

QCoro::Task<void> DiscoveryScreen::_connectToArm(QString ip, QString serial, QString controllerId,
                                                 std::optional<QString> displayName, ArmConnectOptions options) {
  // The page goes in as a guarded pointer because the flow can outlast it. The arguments are moved
  // into the coroutine, which then owns them.
  return runArmConnect(QPointer<DiscoveryScreen>(this), std::move(ip), std::move(serial), std::move(controllerId),
                       std::move(displayName), std::move(options));
}

// Runs in four parts. The early checks return before anything is written or opened. The numbered
// steps then run in one try block, with a cancellation check after nearly every wait. A failure is
// stored, the arm is handed back if it was selected, and the error is reported. The final clean-up
// follows every outcome. The caller learns of a failed connect from the screen and the log, not
// from the task.
QCoro::Task<void> DiscoveryScreen::runArmConnect(QPointer<DiscoveryScreen> page, QString ip, QString serial,
                                                 QString controllerId, std::optional<QString> displayNameArg,
                                                 ArmConnectOptions options) {
  using namespace core;
  if (!page || page->_isDisposed) co_return;
  platform::ProviderContainer* container = &platform::rootContainer();
  platform::ProviderContainer& c = *container;

  // 1-2: an arm with this serial that is already connected only gets the notice.
  const DeviceConfig initialConfig = c.notifier(robotDeviceConfigsProvider)->configForSerial(serial);
  // Read before the connecting status is written, since a cancellation puts this text back.
  const QString previousStatusText = c.read(connectionStatusProvider);
  // Matched by serial, not by key, because a connected arm's key may carry a suffix (see
  // connectedArmKey).
  for (const auto& [key, connection] : c.read(connectedArmInstancesProvider)) {
    if (connection.serial != serial) continue;
    const QString text = serial + QStringLiteral(" 已作为 ") + connection.controllerArmIdOrKey() + QStringLiteral(" 连接");
    LumaverilToastOptions tone;
    tone.tone = LumaverilTone::warning;
    showDiagnosticSnackBar(page, QStringLiteral("discovery.duplicate-notice"), text,
                           lumaverilToastNoticeBuilder(page, text, tone));
    co_return;
  }
  // A side holds one arm: an arm of another serial in this arm's side (another controller's
  // "left_arm", both left by default) refuses the connect before anything of either is touched.
  if (const std::optional<ArmSideRefusal> refusal = armSideRefusal(c, initialConfig.armSlot, serial)) {
    const QString& text = refusal->text;
    if (const std::shared_ptr<AppLogService> log = c.read(appLogServiceProvider)) {
      log->warning(QStringLiteral("connection"), QStringLiteral("机械臂位置已被占用，未连接"),
                   {{QStringLiteral("serial"), serial.toStdString()},
                    {QStringLiteral("host"), ip.toStdString()},
                    {QStringLiteral("arm_slot"), name(initialConfig.armSlot).toStdString()},
                    {QStringLiteral("holder_serial"), refusal->holder.serial.toStdString()},
                    {QStringLiteral("holder_arm_id"), refusal->holder.armId.toStdString()}});
    }
    LumaverilToastOptions tone;
    tone.tone = LumaverilTone::warning;
    tone.durationMs = 10000;
    showDiagnosticSnackBar(page, QStringLiteral("discovery.side-taken-notice"), text,
                           lumaverilToastNoticeBuilder(page, text, tone));
    co_return;
  }
  // 3
  const QString displayName =
      displayNameArg ? *displayNameArg : c.notifier(robotAliasesProvider)->displayNameFor(options.remoteDisplayName, serial);
  // 4: a gripper needs its model before anything is opened.
  if (initialConfig.endEffectorType == EndEffectorType::gripper && !initialConfig.gripperModel) {
    // Returns before the connecting dialog, the slot's status and the attempt exist, so there is
    // nothing to undo.
    showLumaverilToast(page, QStringLiteral("请先在设备配置中选择夹爪型号"), LumaverilTone::warning);
    co_return;
  }
  // 5
  if (!options.connectingDialogAlreadyShown) page->_showConnectingDialog(displayName, serial);
  // 6: the slot's live state of an earlier arm is forgotten.
  const ArmSlot slot = initialConfig.armSlot;
  {
    platform::ProviderBatch batch(c);
    c.notifier(jointStatesBySlotProvider)->removeSlot(slot);
    c.notifier(endEffectorPoseBySlotProvider).set(c.read(endEffectorPoseBySlotProvider).without(slot));
    c.notifier(stateHzBySlotProvider).set(c.read(stateHzBySlotProvider).without(slot));
    c.notifier(gripperStateBySlotProvider).set(c.read(gripperStateBySlotProvider).without(slot));
    c.notifier(endEffectorStateBySlotProvider).set(c.read(endEffectorStateBySlotProvider).without(slot));
  }
  // 7-8
  const std::optional<ArmSessionStatus> slotStatusBefore = c.read(armSessionStatusBySlotProvider).value(slot);
  // The slot's previous status has to be read above this line, because the write replaces it.
  writeArmConnecting(c, slot);

  // 9: the attempt, its model transfer and its canceller.
  auto a = std::make_shared<ArmConnectAttempt>();
  a->ip = ip;
  a->serial = serial;
  a->controllerId = controllerId;
  a->deviceConfig = initialConfig;
  a->slot = slot;
  a->previousStatusText = previousStatusText;
  // Reads back the value that was really stored: releaseSlotStatus() compares against it and would
  // leave a differing status in place.
  a->connectingStatus = c.read(armSessionStatusBySlotProvider).value(slot).value_or(connectingArmSessionStatus());
  a->slotStatusBefore = slotStatusBefore;
  a->connectingToken = nextConnectingToken();
  // Takes the slot over from any earlier attempt; from now on that attempt's release finds a
  // foreign token and leaves the status alone.
  connectingOwners()[{container, slot}] = a->connectingToken;
  // Disposed by the canceller and again in the final clean-up, so its dispose() has to bear
  // repeated calls.
  a->modelTransfer = page->createUrdfTransferService();
  const std::shared_ptr<AppLogService> log = c.read(appLogServiceProvider);
  std::weak_ptr<ArmConnectAttempt> weak = a;
  // Shared by the page and the list of running connects. It holds the attempt weakly, so neither
  // of them keeps a finished attempt alive, and a late call does nothing.
  const auto cancelAttempt = [weak, container] {
    const std::shared_ptr<ArmConnectAttempt> attempt = weak.lock();
    if (!attempt) return;
    // The flag is set before the signal, so code woken by the signal already sees the attempt as
    // cancelled.
    attempt->cancelled = true;
    attempt->signalCancel();
    if (attempt->modelTransfer) attempt->modelTransfer->dispose();
    // The canceller is a plain function and cannot wait, so the links close in the background.
    platform::detach(attempt->closePendingCommunicators(), QStringLiteral("connect attempt cancel"));
    // The status is given back one turn later. By then the container may be gone or another
    // attempt may own the slot, so both are checked before anything is read.
    platform::postToNextTurn([attempt, container] {
      if (!containerAlive(container)) return;
      if (!ownsSlotStatus(container, *attempt)) return;
      const std::optional<ArmSessionStatus> status = container->read(armSessionStatusBySlotProvider).value(attempt->slot);
      if (!status || !(*status == attempt->connectingStatus)) return;
      releaseSlotStatus(*container, *attempt);
      // Restores the text only while it still shows this state; a text written since by something
      // else stays.
      if (container->read(connectionStatusProvider) == kConnectingText) {
        container->notifier(connectionStatusProvider).set(attempt->previousStatusText);
      }
    });
  };
  const int cancellerHandle = page->addConnectionCanceller(cancelAttempt);
  // An exit ends the attempt before it takes its list of arms.
  const std::shared_ptr<core::ArmConnectsInProgress> connects = c.read(core::armConnectsInProgressProvider);
  core::ArmConnection named;
  named.slot = slot;
  named.ip = ip;
  named.serial = serial;
  named.displayName = displayName;
  const std::uint64_t connectId = connects->begin(named, cancelAttempt);

  // Whether the attempt is still wanted; ends it with the cancellation signal otherwise.
  auto checkActive = [page, a] {
    // Called after the waits, because the page can close during any of them. The thrown type is
    // the one classifyFailure() treats as a cancellation, so the operator sees no error.
    if (a->cancelled || !page || page->_isDisposed) throw ArmReplacementCancelled();
  };
  // The side is still this arm's to take: an attempt of another arm for the same side may have
  // handed its arm over while this one ran. Checked before the side's status is written again.
  auto checkSideFree = [container, slot, serial] {
    if (std::optional<ArmSideRefusal> refusal = armSideRefusal(*container, slot, serial)) {
      throw ControllerContractException(QStringLiteral("arm_side_taken"), std::move(refusal->text));
    }
  };
  // The captures live in the lambda object, not in the coroutine it starts, so that object must
  // outlive each call. Here it does, because the calls are awaited while it is in scope.
  auto send = [a](const Json& message) -> QCoro::Task<void> {
    // The local copy keeps the link alive during the send. An empty link means it was closed or
    // already given up, which counts as a cancellation.
    const RobotCommunicatorPtr link = a->controlLink;
    if (!link) throw ArmReplacementCancelled();
    co_await a->unlessCancelled(link->sendRawText(jsonText(message)));
  };
  // One request on the control link answered by its request id, the first of reply and cancel.
  auto exchangeEndEffector = [a, send, checkActive](QString type) -> QCoro::Task<Json> {
    // The id and the waiting reply are set before the request goes out, so the answer can be
    // matched as soon as it arrives.
    a->pendingRequestId = QStringLiteral("custom-") + QString::number(platform::clock().wallMicros());
    a->pendingReply = std::make_shared<platform::OneShot<Json>>("end_effector_config");
    // Waits on its own copy, which stays valid if the attempt's member is replaced or cleared
    // meanwhile.
    const std::shared_ptr<platform::OneShot<Json>> pending = a->pendingReply;
    co_await send(Json{{"type", type.toStdString()},
                       {"request_id", a->pendingRequestId->toStdString()},
                       {"controller_id", a->controllerId.toStdString()},
                       {"arm_id", a->profileArm->armId.toStdString()},
                       {"sn", a->serial.toStdString()}});
    checkActive();
    const Json reply =
        co_await a->unlessCancelled(pending->wait(), kConnectEndEffectorReplyLimit.get(), "end_effector_config");
    checkActive();
    // The reply must be ready and name this controller and this arm. A ready reply about another
    // arm is treated as a failure, not ignored.
    if (flowTextMember(reply, "status") == QStringLiteral("ready") &&
        flowTextMember(reply, "controller_id") == a->controllerId && flowTextMember(reply, "sn") == a->serial) {
      const auto e = reply.find("end_effector");
      // A missing description becomes an empty object, so its type reads as absent in step 18 and
      // matches neither \"custom\" nor \"none\".
      co_return e != reply.end() && e->is_object() ? *e : Json::object();
    }
    // Prefers the known wording for a reason code, then the raw code, then a general text.
    const std::optional<QString> reason = flowTextMember(reply, "reason");
    throw ControllerContractException(QStringLiteral("custom_end_effector_config_failed"),
                                      QStringLiteral("末端配置读取失败：") +
                                          (reason ? core::armReasonText(*reason).value_or(*reason) : QStringLiteral("未知原因")));
  };

  // Everything after the try block may have to wait, which a catch block cannot do, so the error
  // is carried out in this variable.
  std::exception_ptr failure;
  try {
    // 10
    co_await a->unlessCancelled(
        openAttemptLink(a, &ArmConnectAttempt::controlLink, QString::number(controllerEndpoints().controlPort), false));
    checkActive();
    // 11
    a->messageSubscription = a->controlLink->rawMessageStream().listen([weak](const QString& frame) {
      // The attempt owns this subscription; a strong pointer here would make the two keep each
      // other alive.
      if (const auto attempt = weak.lock()) attempt->handleControlMessage(frame);
    });
    // Sent only after the listener is in place, so the reply cannot slip past.
    co_await send(Json{{"type", "list_arms"}});
    checkActive();
    try {
      co_await a->unlessCancelled(a->armsListReceived->wait(), kConnectArmsListLimit.get(), "arms_list");
    } catch (const platform::TimeoutError&) {
      // A silent controller is reported as a contract failure, so the operator reads this text and
      // not a bare timeout.
      throw ControllerContractException(QStringLiteral("controller_contract_missing"),
                                        QStringLiteral("控制器没有返回协议与固件信息，已拒绝进入控制状态。"));
    }
    checkActive();
    // 12
    const Json armsList = *a->armsListReply;
    validateControllerContract(armsList);
    const std::optional<QString> softwareVersion = flowTextMember(armsList, "sw_version");
    checkActive();
    // 13
    if (!a->productProfile) {
      // Asked for only when no profile has arrived by this point. Even after the answer the
      // profile can be empty, which step 15 deals with.
      co_await send(Json{{"type", "get_product_profile"}});
      checkActive();
      try {
        co_await a->unlessCancelled(a->profileReceived->wait(), kConnectProductProfileLimit.get(), "product_profile");
      } catch (const platform::TimeoutError&) {
        throw ControllerContractException(QStringLiteral("product_profile_timeout"),
                                          QStringLiteral("控制器没有返回 Product Profile，已拒绝进入控制状态。"));
      }
      checkActive();
    }
    // 14
    const ProductAppSpec appSpec = c.read(productAppSpecProvider);
    // Only a profile of the wrong product is refused here; a missing one passes on to the setup
    // decision.
    if (a->productProfile && a->productProfile->productKind != appSpec.productKind) {
      throw ControllerContractException(QStringLiteral("product_incompatible"), QStringLiteral("控制器与当前应用产品不匹配。"));
    }
    // 15: the profile as it is, or single-arm setup.
    const std::optional<ProductArm> listedArm =
        a->productProfile ? a->productProfile->armBySerial(serial) : std::optional<ProductArm>();
    // The profile is used as it stands only if it lists this serial and the controller does not
    // ask for setup. A listed arm with \"single_arm_setup_required\" still goes through setup.
    if (!(a->productProfile && listedArm && !capability(armsList, "single_arm_setup_required"))) {
      const auto summary = armsList.find("product_summary");
      const bool notProvisioned = summary != armsList.end() && summary->is_object() &&
                                  flowTextMember(*summary, "reason") == QStringLiteral("profile_not_provisioned");
      // Setup may overwrite a profile only where just one arm is concerned: a profile with exactly
      // one arm, or none because it was not provisioned. A two-arm profile without this serial is
      // refused.
      const bool possible = capability(armsList, "single_arm_setup_v1") &&
                            ((a->productProfile && a->productProfile->arms.size() == 1) ||
                             (!a->productProfile && notProvisioned));
      if (!possible) {
        throw ControllerContractException(
            QStringLiteral("single_arm_setup_not_supported"),
            a->profileProblem.value_or(QStringLiteral("当前控制器不能自动准备单臂配置，请检查档案或升级固件。")));
      }
      // Setup binds the profile to the arm it finds, so the controller must report this arm and no
      // other.
      if (!hasExactlyOneReplacementArm(armsList, serial)) {
        throw ControllerContractException(QStringLiteral("replacement_arm_detection_mismatch"),
                                          QStringLiteral("请只连接当前要测试的一台机械臂。"));
      }
      // The connecting dialog closes and gets a turn to go before the choice opens; it is shown
      // again once the configuration is settled.
      page->_dismissConnectingDialog();
      co_await a->unlessCancelled(platform::nextTurn());
      checkActive();
      ArmSetupConfiguration choice;
      if (listedArm) {
        // An arm already in the profile keeps its model and mount without a question. Any role
        // other than \"right\" counts as left.
        choice = ArmSetupConfiguration{listedArm->model, listedArm->mount,
                                       listedArm->role == QStringLiteral("right") ? QStringLiteral("right")
                                                                                  : QStringLiteral("left")};
      } else {
        const std::optional<ArmSetupConfiguration> chosen =
            co_await a->unlessCancelled(page->_chooseSingleArmSetup(serial));
        checkActive();
        // Closing the choice without an answer ends the attempt as a cancellation, without an
        // error message.
        if (!chosen) throw ArmReplacementCancelled();
        choice = *chosen;
      }
      page->_showConnectingDialog(displayName, serial);
      // The channel of the setup: one request and the reply with its request id.
      SingleArmSetupSend setupSend = [a, send, checkActive](Json request) -> QCoro::Task<Json> {
        checkActive();
        a->pendingReply = std::make_shared<platform::OneShot<Json>>("single_arm_setup");
        const std::shared_ptr<platform::OneShot<Json>> pending = a->pendingReply;
        a->pendingRequestId = flowTextMember(request, "request_id").value_or(QString());
        co_await send(request);
        // This wait has no time limit of its own, so only a reply, a cancellation or the setup
        // service ends it.
        const Json reply = co_await a->unlessCancelled(pending->wait());
        checkActive();
        co_return reply;
      };
      auto progress = [page](const QString& text) {
        // The service may report progress after the page has closed, hence the check on each call.
        if (page) page->_updateConnectingDialogMessage(text);
      };
      a->productProfile = co_await a->unlessCancelled(SingleArmSetupService::setup(
          controllerId, choice.model, choice.mount, progress, setupSend, serial, choice.side, a->modelTransfer));
      checkActive();
    }
    // 16
    a->profileArm = a->productProfile->armBySerial(serial);
    // Also checked after setup. From here on `profileArm` is set, which the end effector request,
    // the select and the hand-back rely on.
    if (!a->profileArm) {
      throw ControllerContractException(QStringLiteral("arm_not_in_product_profile"), QStringLiteral("配置与当前机械臂不匹配。"));
    }
    // 17: the profile and the controller's address are written with the hand-over (24): until
    // then the providers keep naming the controller of the arms already connected.
    checkActive();

    // 18: the end effector.
    const bool custom = a->deviceConfig.endEffectorType == EndEffectorType::custom4310 ||
                        a->deviceConfig.endEffectorType == EndEffectorType::custom4340;
    // Without this capability only custom end effectors are refused. The other types go on
    // unchecked, and a pending configuration stays pending.
    if (!capability(armsList, "custom_mit_end_effector")) {
      if (custom) {
        throw ControllerContractException(QStringLiteral("custom_end_effector_unsupported"),
                                          QStringLiteral("控制器尚不支持自定义末端，请升级固件。"));
      }
    } else if (a->deviceConfig.endEffectorConfigPending) {
      page->_updateConnectingDialogMessage(QStringLiteral("正在核对并应用末端配置..."));
      const RobotCommunicatorPtr second = co_await a->unlessCancelled(openAttemptLink(
          a, &ArmConnectAttempt::secondControlLink, QString::number(controllerEndpoints().controlPort), false));
      std::exception_ptr applyFailure;
      try {
        checkActive();
        const Json payload = a->deviceConfig.buildPayload();
        const auto endEffector = payload.find("end_effector");
        // A payload without an end effector asks for none explicitly, so one configured earlier is
        // taken off.
        const Json desired = endEffector != payload.end() ? *endEffector : Json{{"type", "none"}};
        EndEffectorConfigurationService service(second);
        MaintenanceRuntimeConnector connect = [ip](ProductArm arm) { return connectMaintenanceRuntime(std::move(arm), ip); };
        co_await a->unlessCancelled(service.applyBeforeConnect(*a->profileArm, desired, connect, controllerId));
        checkActive();
      } catch (...) {
        // Stored so that the second link is closed on failure as well as on success before the
        // error goes on.
        applyFailure = std::current_exception();
      }
      // Cleared only if it is still this link, so the general clean-up does not find a link that
      // is closed here.
      if (a->secondControlLink == second) a->secondControlLink = nullptr;
      co_await second->dispose();
      if (applyFailure) std::rethrow_exception(applyFailure);
      checkActive();
      // The mark goes only after the controller has taken the configuration. If applying fails,
      // the saved one stays pending and the next connect tries again.
      a->deviceConfig = a->deviceConfig.copyWith({.endEffectorConfigPending = false});
      co_await a->unlessCancelled(c.notifier(robotDeviceConfigsProvider)->saveConfigForSerial(a->deviceConfig, serial));
      checkActive();
    } else {
      // With nothing pending, the controller's answer counts: a stored DM4310 becomes custom4340
      // if the controller reports a custom DM4340.
      const Json e = co_await exchangeEndEffector(QStringLiteral("get_end_effector_config"));
      const std::optional<QString> type = flowTextMember(e, "type");
      if (type == QStringLiteral("custom")) {
        const std::optional<QString> model = flowTextMember(e, "model");
        if (model != QStringLiteral("DM4310") && model != QStringLiteral("DM4340")) {
          throw ControllerContractException(QStringLiteral("custom_end_effector_model_invalid"),
                                            QStringLiteral("末端型号不受支持。"));
        }
        a->deviceConfig = a->deviceConfig.copyWith(
            {.endEffectorType = model == QStringLiteral("DM4340") ? EndEffectorType::custom4340 : EndEffectorType::custom4310,
             .customEndEffector = CustomEndEffectorConfig::fromJson(e)});
        c.notifier(robotDeviceConfigsProvider)->observeConfigForSerial(a->deviceConfig, serial);
      } else if (custom && type == QStringLiteral("none")) {
        // The controller reports no end effector although a custom one is stored, so the stored
        // type gives way.
        a->deviceConfig = a->deviceConfig.copyWith({.endEffectorType = EndEffectorType::none});
        c.notifier(robotDeviceConfigsProvider)->observeConfigForSerial(a->deviceConfig, serial);
      } else if (custom) {
        // A custom type is stored but the controller names neither custom nor none; the operator
        // has to choose again. A stored type that is not custom is left as it is.
        throw ControllerContractException(QStringLiteral("end_effector_configuration_changed"),
                                          QStringLiteral("设备末端配置已变化，请重新选择末端类型。"));
      }
    }

    // 19: select the arm; its runtime starts and names its bridge port. From here on the attempt
    // hands the arm back unless it hands it over.
    connects->selected(connectId);
    // Set before the send: if the send fails halfway, the controller may still have received it,
    // and the arm must then be handed back.
    a->selectRequested = true;
    co_await send(Json{{"type", "select_sn"}, {"sn", serial.toStdString()}, {"arm_id", a->profileArm->armId.toStdString()}});
    checkActive();
    try {
      co_await a->unlessCancelled(a->selectAnswered->wait(), kConnectSelectLimit.get(), "select");
    } catch (const platform::TimeoutError&) {
      // A timeout is noted, not thrown, so it takes the same way out as a refusal. It does not set
      // `selectRefused`, so the arm is still handed back.
      a->failureReason = QStringLiteral("timeout");
    }
    checkActive();
    a->messageSubscription.cancel();
    if (!a->selectAcknowledged) {
      throw std::runtime_error(
          describeConnectFailure(a->failureReason.value_or(QStringLiteral("timeout")), a->failureDetails).toStdString());
    }
    // 20
    {
      // The member is emptied before the wait, so a cancellation during it does not find a link
      // that is already closing.
      const RobotCommunicatorPtr control = std::exchange(a->controlLink, nullptr);
      co_await control->dispose();
    }
    checkActive();
    // 21
    co_await a->unlessCancelled(openAttemptLink(a, &ArmConnectAttempt::bridgeLink, QString::number(a->bridgePort), true));
    checkActive();
    // 22
    checkSideFree();
    writeArmStateSyncing(c, slot);
    // The status has just been rewritten, so the remembered one must follow. Otherwise a failure
    // in the next step would take it for someone else's and leave the slot syncing. An attempt
    // that has lost the slot does not claim the new status.
    if (ownsSlotStatus(container, *a)) {
      a->connectingStatus = c.read(armSessionStatusBySlotProvider).value(slot).value_or(ArmSessionStatus::waitingForFreshState());
    }
    // 23
    const ArmOperationalSession session = co_await a->unlessCancelled(
        waitForOperationalArmSession(a->bridgeLink, std::nullopt, serial, kArmSessionConnectTimeout.get()));
    checkActive();
    // There is no wait between this check and the hand-over, so no other attempt can take the side
    // in between.
    checkSideFree();

    // 24: the hand-over.
    ArmConnection base;
    base.slot = slot;
    base.ip = ip;
    base.serial = serial;
    base.wsPort = a->bridgePort;
    base.armModel = armModelFromName(a->profileArm->model);
    base.mountMode = mountModeFromName(a->profileArm->mount);
    base.cameraConnectionMode = a->deviceConfig.cameraConnectionMode;
    base.displayName = displayName;
    // Taken again at the hand-over: an arm connected meanwhile may hold the arm id by now.
    base.armId = connectedArmKey(c.read(connectedArmInstancesProvider), a->profileArm->armId, serial, ip);
    // Kept only when the key differs: for \"left_arm@B2\" the controller still knows the arm as
    // \"left_arm\".
    if (base.armId != a->profileArm->armId) base.controllerArmId = a->profileArm->armId;
    if (const auto camera = a->productProfile->rgbCameraForArm(a->profileArm->armId)) base.cameraId = camera->peripheralId;
    base.remoteDisplayName = options.remoteDisplayName;
    base.hostDisplayName = options.hostDisplayName;
    base.softwareVersion = softwareVersion;
    const ArmConnection connection = armConnectionWithSession(base, session);
    // Ownership ends before the operational status is written, so a late cancellation or release
    // leaves the connected arm's status alone.
    connectingOwners().erase({container, slot});
    {
      // The profile, the controller's address and the arm change in one batch, as they describe
      // the same connection.
      platform::ProviderBatch batch(c);
      c.notifier(connectedProductProfileProvider).set(a->productProfile);
      c.notifier(connectedControllerIpProvider).set(std::optional<QString>(ip));
      if (!connection.armId.isEmpty()) {
        c.notifier(productProfileByArmIdProvider)
            .set(c.read(productProfileByArmIdProvider).with(connection.armId, *a->productProfile));
      }
      writeOperationalArm(c, connection, a->bridgeLink);
    }
    // From here on an exception no longer causes a hand-back, because the arm is in use.
    a->handedOver = true;
    connects->handedOver(connectId);

    // 25: the last connected arm. The arm is connected whatever the save does: a failed save is
    // logged and the flow goes on.
    if (page && !page->_isDisposed) {
      std::exception_ptr saveFailure;
      try {
        co_await page->_markLastConnected(serial, controllerId);
      } catch (...) {
        // Kept away from `failure`, which would report a connected arm as failed.
        saveFailure = std::current_exception();
      }
      if (saveFailure) {
        const QString text = platform::errorText(saveFailure);
        AppLogService::ErrorOptions entry;
        entry.details = {{QStringLiteral("serial"), serial.toStdString()},
                         {QStringLiteral("controller_id"), controllerId.toStdString()},
                         {QStringLiteral("host"), ip.toStdString()}};
        entry.error = AppLogError::of(saveFailure);
        if (log) log->error(QStringLiteral("connection"), QStringLiteral("保存最近连接的机械臂失败"), entry);
        qDebug().noquote() << QStringLiteral("[ERROR] Quick access save failed for ") + serial + QStringLiteral(": ") + text;
      }
    }
    // 26
    if (page && !page->_isDisposed) {
      startLinkHeartbeat(*a->bridgeLink, ip, c);
      a->noticeId = QString::number(platform::clock().wallMicros());
      // Passes the connected arms, this one included by now, so that two arms with the same name
      // can be told apart in the notice.
      showConnectionNotice(page, displayName,
                           distinctArmName(connection, connectedArmList(c.read(connectedArmInstancesProvider),
                                                                        c.read(connectedArmsProvider))),
                           serial, a->noticeId);
      page->_dismissConnectingDialog();
      page->armConnected();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // The arm this attempt selected and does not hand over is handed back first.
  std::exception_ptr handBackFailure;
  // A cancellation counts here too. A failure in step 18 comes before the select and needs no
  // hand-back; a select timeout does, since the runtime may have started; a refused select has
  // started nothing.
  if (failure && a->profileArm && a->selectRequested && !a->selectRefused && !a->handedOver) {
    co_await a->closePendingCommunicators();
    try {
      // Not bound to the attempt's cancellation, so a cancelled attempt still stops the arm.
      co_await handBackSelectedArm(ip, serial, a->profileArm->armId, controllerId);
      if (log) {
        log->warning(QStringLiteral("connection"), QStringLiteral("连接未完成，已请控制器停止该机械臂的运行时"),
                     {{QStringLiteral("serial"), serial.toStdString()}, {QStringLiteral("host"), ip.toStdString()}});
      }
    } catch (...) {
      // Goes to the log and to the list of running connects; the operator is still told about the
      // original failure.
      handBackFailure = std::current_exception();
      AppLogService::ErrorOptions entry;
      entry.details = {{QStringLiteral("serial"), serial.toStdString()}, {QStringLiteral("host"), ip.toStdString()}};
      entry.error = AppLogError::of(handBackFailure);
      if (log) log->error(QStringLiteral("connection"), QStringLiteral("连接未完成，未能停止机械臂的运行时"), entry);
    }
  }

  std::exception_ptr reportFailure;
  if (failure) {
    // An error while reporting is held back, so the final clean-up still runs.
    try {
      co_await a->closePendingCommunicators();
      const FailureReport report = classifyFailure(failure);
      const bool mounted = page && !page->_isDisposed;
      if (report.cancelled) {
        // With the page gone nothing is written here; the slot is then given back by the
        // canceller's postponed step.
        if (mounted) {
          releaseSlotStatus(c, *a);
          // The overall text says disconnected only when no arm is left; otherwise it returns to
          // the active arm's status.
          c.notifier(connectionStatusProvider)
              .set(c.read(connectedArmsProvider).empty() ? QStringLiteral("未连接")
                                                        : c.read(activeArmConnectionStatusProvider));
        }
      } else if (mounted) {
        AppLogService::ErrorOptions entry;
        entry.details = {{QStringLiteral("serial"), serial.toStdString()},
                         {QStringLiteral("controller_id"), controllerId.toStdString()},
                         {QStringLiteral("host"), ip.toStdString()}};
        if (report.replacement) {
          entry.details.emplace_back(QStringLiteral("reason"), report.replacement->reason().toStdString());
          entry.details.emplace_back(QStringLiteral("controller_details"), report.replacement->details().toStdString());
        }
        entry.error = AppLogError::of(failure);
        // The entry is null when there is no log service, and the dialog text below is prepared
        // for that.
        if (log) a->failureEntry = log->error(QStringLiteral("connection"), report.logMessage, entry);
        releaseSlotStatus(c, *a);
        qDebug().noquote() << QStringLiteral("Arm connection failed for ") + serial + QStringLiteral(" at ") + ip +
                                  QStringLiteral(": ") + report.userText + QStringLiteral(" (") +
                                  platform::errorText(failure) + QStringLiteral(")");
        c.notifier(connectionStatusProvider)
            .set(c.read(connectedArmsProvider).empty() ? QStringLiteral("连接失败")
                                                      : c.read(activeArmConnectionStatusProvider));
        if (report.replacement) {
          page->_dismissConnectingDialog();
          // Used as it stands only without a log entry.
          QString text = report.logMessage + QStringLiteral("\n\n错误代码：") + report.replacement->reason() +
                         QStringLiteral("\n") + report.replacement->details() +
                         QStringLiteral("\n\n详情已记录到日志中心，可复制或导出后排查。");
          if (a->failureEntry) {
            // What the log kept (cut to its limits) is what the dialog shows.
            const core::TextMap& details = a->failureEntry->details;
            text = a->failureEntry->message + QStringLiteral("\n\n错误代码：") +
                   core::textMapValue(details, QStringLiteral("reason")).value_or(QString()) + QStringLiteral("\n") +
                   core::textMapValue(details, QStringLiteral("controller_details")).value_or(QString()) +
                   QStringLiteral("\n\n详情已记录到日志中心，可复制或导出后排查。");
          }
          // The clean-up below waits until the operator closes this dialog, so the attempt stays
          // registered as running for that long.
          co_await showArmBindingFailureDialog(page, text);
        } else {
          LumaverilShowToastOptions toast;
          toast.durationMs = 6000;
          showLumaverilToast(page, report.userText, LumaverilTone::danger, toast);
        }
      }
    } catch (...) {
      reportFailure = std::current_exception();
    }
  }

  // Final clean-up, after every outcome.
  if (page) page->removeConnectionCanceller(cancellerHandle);
  if (a->modelTransfer) a->modelTransfer->dispose();
  // Comes after every outcome, so it may find the links already closed by the failure path.
  co_await a->closePendingCommunicators();
  if (page) page->_dismissConnectingDialog();
  // Reported after the links are closed, together with the reason if the arm could not be handed
  // back.
  connects->ended(connectId, handBackFailure);
  // Only an error from the reporting itself reaches the caller; the connect failure has been shown
  // and logged, and the task then ends normally.
  if (reportFailure) std::rethrow_exception(reportFailure);
}
