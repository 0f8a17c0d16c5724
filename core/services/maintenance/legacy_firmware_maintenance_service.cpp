/*
 * Prepares an older controller for migration by confirming its identity and then stopping the
 * control of each arm in its profile. One link carries the whole sequence: list_arms,
 * get_product_profile, then one shutdown_control per arm. Each answer must pass its checks before
 * the next request goes out, and the first mismatch ends the run. The result is the controller id
 * the device reported, and the link is disposed on success and failure alike.
 */
#include "core/services/maintenance/legacy_firmware_maintenance_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/ws_communicator.h"
#include "core/models/product_profile.h"
#include "core/services/maintenance/firmware_ota_service.h"
#include "core/services/maintenance/gateway_request.h"
#include "platform/text/json.h"

#include <utility>

namespace core {

using platform::ordered_json;

namespace {

const QString kIdentityMismatch = QStringLiteral("设备身份不一致，已停止迁移");
const QString kProfileIncomplete = QStringLiteral("设备缺少完整产品配置，无法自动迁移，请联系技术支持");
const QString kProductMismatch = QStringLiteral("设备产品身份不一致，已停止迁移");
const QString kShutdownUnconfirmed = QStringLiteral("旧设备控制服务未确认停止，已停止迁移");

[[noreturn]] void failLegacyUpdate(const QString& message) { throw FirmwareOtaException(message); }

// A missing key and a value that is no string both read as empty, so the comparisons below need no
// separate check for them.
QString legacyText(const ordered_json& object, const char* key) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

QCoro::Task<ordered_json> request(std::shared_ptr<RobotCommunicator> link, ordered_json message, const char* expectedType) {
  GatewayReplyRule rule;
  rule.expectedType = QString::fromLatin1(expectedType);
  // Narrower than the rule's default list: a maintenance_error or select_error frame does not end
  // these requests, which go on waiting for their reply.
  rule.errorTypes = {QStringLiteral("error"), QStringLiteral("shutdown_error")};
  rule.errorFrame = [](const ordered_json& frame) {
    return std::make_exception_ptr(FirmwareOtaException(QStringLiteral("旧设备维护失败：") + gatewayErrorReason(frame)));
  };
  rule.closed = [] { return std::make_exception_ptr(FirmwareOtaException(QStringLiteral("设备维护连接已断开"))); };
  // The limit applies to each request, not to the whole run: a profile with two arms makes four
  // requests, each with its own limit.
  rule.limit = kLegacyFirmwareMaintenanceReplyLimit.get();
  return requestGatewayReply(std::move(link), std::move(message), std::move(rule));
}

QCoro::Task<QString> runLegacy(std::shared_ptr<RobotCommunicator> link, std::optional<QString> knownId) {
  const ordered_json arms = co_await request(link, ordered_json{{"type", "list_arms"}}, "arms_list");
  const QString controllerId = legacyText(arms, "controller_id");
  // The device must report an id. A known id that is absent or empty accepts whichever id is
  // reported; otherwise the two must be equal, so known "A" against reported "B" stops here,
  // before any arm is touched.
  if (controllerId.isEmpty() || (knownId && !knownId->isEmpty() && *knownId != controllerId)) failLegacyUpdate(kIdentityMismatch);

  const ordered_json reply = co_await request(link, ordered_json{{"type", "get_product_profile"}}, "product_profile");
  const QString status = legacyText(reply, "status");
  if (status == QStringLiteral("unprovisioned")) co_return controllerId;  // nothing runs that needs stopping
  const ordered_json* profileJson = platform::findKey(reply, "profile");
  if (status != QStringLiteral("ready") || profileJson == nullptr || !profileJson->is_object()) failLegacyUpdate(kProfileIncomplete);
  // The profile must name the same controller that answered list_arms, so that the shutdowns below
  // rest on a profile belonging to this device.
  if (legacyText(*profileJson, "product_kind") != QStringLiteral("halvorn") || legacyText(*profileJson, "controller_id") != controllerId) {
    failLegacyUpdate(kProductMismatch);
  }
  ProductProfile profile;
  try {
    // Only format and type errors become the operator's message; other exceptions leave unchanged.
    profile = ProductProfile::fromJson(*profileJson);
  } catch (const platform::FormatException&) {
    failLegacyUpdate(kProfileIncomplete);
  } catch (const platform::TypeError&) {
    failLegacyUpdate(kProfileIncomplete);
  }

  // Arms are stopped one after another. If the second is not confirmed, the run fails with the
  // first already stopped; nothing here starts it again.
  for (const ProductArm& arm : profile.arms) {
    const ordered_json ack = co_await request(
        link, ordered_json{{"type", "shutdown_control"}, {"sn", arm.sn.toStdString()}, {"arm_id", arm.armId.toStdString()}},
        "shutdown_ack");
    const ordered_json* armId = platform::findKey(ack, "arm_id");
    // The acknowledgement may leave arm_id out or send null, but one that is present must be this
    // arm's. The serial has no such leeway: it must be there and match.
    const bool armIdFits = armId == nullptr || armId->is_null() || *armId == ordered_json(arm.armId.toStdString());
    if (legacyText(ack, "status") != QStringLiteral("stopped") || !ack.contains("sn") ||
        ack["sn"] != ordered_json(arm.sn.toStdString()) || !armIdFits) {
      failLegacyUpdate(kShutdownUnconfirmed);
    }
  }
  co_return controllerId;
}

QCoro::Task<QString> runAndDispose(std::shared_ptr<RobotCommunicator> link, std::optional<QString> knownId) {
  std::exception_ptr failure;
  QString controllerId;
  try {
    controllerId = co_await runLegacy(link, std::move(knownId));
  } catch (...) {
    // A handler cannot contain co_await, so the failure is kept until the link has been disposed
    // and is rethrown after that.
    failure = std::current_exception();
  }
  co_await link->dispose();
  if (failure) std::rethrow_exception(failure);
  co_return controllerId;
}

}  // namespace

LegacyFirmwareMaintenanceService::LegacyFirmwareMaintenanceService(std::shared_ptr<RobotCommunicator> link)
    : link_(std::move(link)) {}

// The task gets its own share of the link and does not use the service afterwards. It disposes the
// link at the end, so one service is good for one prepare.
QCoro::Task<QString> LegacyFirmwareMaintenanceService::prepare(std::optional<QString> controllerId) {
  return runAndDispose(link_, std::move(controllerId));
}

QCoro::Task<QString> prepareLegacyFirmwareMaintenance(std::optional<QString> controllerId, QString ip) {
  // controllerId is only copied for the serial here, because prepare still needs it for the
  // identity check; it is moved from in the last step.
  std::shared_ptr<RobotCommunicator> link = co_await createCommunicator(
      TextMap{{QStringLiteral("ip"), ip},
              {QStringLiteral("ws_port"), QString::number(controllerEndpoints().controlPort)},
              {QStringLiteral("serial"), controllerId.value_or(QString())}},
      /*autoSendSerial=*/false);
  LegacyFirmwareMaintenanceService service(std::move(link));
  co_return co_await service.prepare(std::move(controllerId));
}

}  // namespace core
