/*
 * Performs one request and one answer over a link opened for that call alone. The exchange leaves
 * either a reply or a stored failure, the link is disposed, and only then is the failure rethrown
 * or the reply judged. Judging needs no link: it accepts an acknowledgement only when it matches
 * the request, and turns any other answer into an exception carrying operator text and a reason
 * code.
 */
#include "core/services/discovery/robot_display_name_sync_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "platform/async/errors.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

namespace core {

using platform::ordered_json;

// The base class is initialised before the members, so the message is converted for what() before
// it is moved from.
RobotDisplayNameSyncException::RobotDisplayNameSyncException(QString message, QString reason)
    : std::runtime_error(message.toStdString()), message_(std::move(message)), reason_(std::move(reason)) {}

RobotDisplayNameSyncService::RobotDisplayNameSyncService(CommunicatorFactory factory) : factory_(std::move(factory)) {}

namespace {

// The member's text form; none when it is absent or null.
std::optional<QString> memberText(const ordered_json& reply, const char* key) {
  // On a value that is not an object, find returns end(), so such a reply simply has no members
  // here.
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  return platform::textForm(*it);
}

}  // namespace

RobotDisplayNameSyncResult RobotDisplayNameSyncService::readReply(const ordered_json& reply, const QString& name,
                                                                  const QString& serial) {
  const QString trimmed = name.trimmed();
  if (memberText(reply, "type") == QStringLiteral("display_name_ack")) {
    const auto sn = reply.find("sn");
    const auto shown = reply.find("display_name");
    // The type is tested before the text is read, so a numeric sn never matches. The serial is
    // compared exactly as given, without trimming.
    const bool sameSerial = sn != reply.end() && sn->is_string() && platform::fromJsonString(*sn) == serial;
    const bool sameName = shown != reply.end() && shown->is_string() && platform::fromJsonString(*shown) == trimmed;
    // The expected status follows from the requested name: "  " trims to empty and needs
    // "cleared", while "Arm A" needs "updated".
    const QString expectedStatus = trimmed.isEmpty() ? QStringLiteral("cleared") : QStringLiteral("updated");
    const auto status = reply.find("status");
    const bool sameStatus = status != reply.end() && status->is_string() && platform::fromJsonString(*status) == expectedStatus;
    if (sameSerial && sameName && sameStatus) return RobotDisplayNameSyncResult{platform::fromJsonString(*shown)};
    throw RobotDisplayNameSyncException(QStringLiteral("设备名称回执与请求不一致"), QStringLiteral("invalid_ack"));
  }
  // Every reply type other than the acknowledgement ends up here and throws. One without a reason
  // is treated as "unknown".
  const QString reason = memberText(reply, "reason").value_or(QStringLiteral("unknown"));
  // This is the one branch that replaces the controller's code with another; the branches below
  // pass its reason on unchanged.
  if (reason == QLatin1String("unknown_message_type")) {
    throw RobotDisplayNameSyncException(QStringLiteral("当前设备还不支持同步命名，请先升级设备"),
                                        QStringLiteral("unsupported_feature"));
  }
  if (reason == QLatin1String("invalid_sn")) {
    throw RobotDisplayNameSyncException(QStringLiteral("没有找到这台机械臂，请刷新后重试"), reason);
  }
  if (reason == QLatin1String("missing_sn")) throw RobotDisplayNameSyncException(QStringLiteral("机械臂编号无效"), reason);
  // Another refusal of the controller's vocabulary ("invalid_display_name") in its own words.
  if (std::optional<QString> text = armReasonText(reason)) {
    throw RobotDisplayNameSyncException(QStringLiteral("保存名称失败：") + *text, reason);
  }
  throw RobotDisplayNameSyncException(QStringLiteral("保存名称失败，请稍后重试"), reason);
}

QCoro::Task<RobotDisplayNameSyncResult> RobotDisplayNameSyncService::setDisplayName(QString name, QString address,
                                                                                    QString serial) const {
  // Copied before the first suspension, and the other inputs are taken by value, so nothing after
  // an await depends on the service still existing.
  const CommunicatorFactory factory = factory_;
  const QString trimmed = name.trimmed();
  // A failure to open the link is the link's own.
  std::shared_ptr<RobotCommunicator> link = co_await factory(address, serial);
  // The failure is stored because co_await is not allowed inside a catch handler, and the link
  // must be disposed after success and failure alike.
  std::exception_ptr failure;
  ordered_json reply;
  try {
    const ordered_json request{{"type", "set_display_name"}, {"sn", serial.toStdString()}, {"display_name", trimmed.toStdString()}};
    QCoro::Task<ordered_json> exchange = requestRobotResponse(
        link, request,
        {QStringLiteral("display_name_ack"), QStringLiteral("display_name_error"), QStringLiteral("error")});
    reply = co_await std::move(exchange);
  } catch (const platform::TimeoutError&) {
    // Only a time-out is translated into the operator's exception; other errors of the exchange
    // keep their own type.
    failure = std::make_exception_ptr(
        RobotDisplayNameSyncException(QStringLiteral("保存名称超时，请稍后重试"), QStringLiteral("timeout")));
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await link->dispose();
  } catch (...) {
    // The outcome of the exchange stands.
  }
  // This must precede readReply: after a failure the reply is still null and would be reported as
  // an "unknown" refusal, hiding the real error.
  if (failure) std::rethrow_exception(failure);
  co_return readReply(reply, trimmed, serial);
}

// The service is built with the default link factory and watches no other provider, so no change
// elsewhere rebuilds it.
const platform::Provider<std::shared_ptr<const RobotDisplayNameSyncService>> robotDisplayNameSyncServiceProvider{
    [](platform::Ref&) { return std::make_shared<const RobotDisplayNameSyncService>(); }};

}  // namespace core
