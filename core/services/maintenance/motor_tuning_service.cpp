/*
 * Runs one tuning request and its reply against a robot controller and turns the raw JSON into
 * typed results. Both public calls build a request object and pass it through sendRequest, which
 * resolves the address, runs the send function and rewords timeouts. The reply's type is then
 * checked before other members are read, so a refusal surfaces as an error carrying the
 * controller's reason. Saving also validates the document first. The object holds just the send
 * function and an optional port, so calls share no changing state.
 */
#include "core/services/maintenance/motor_tuning_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/services/maintenance/controller_write_confirmations.h"
#include "platform/async/errors.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <utility>

namespace core {

namespace {

QString timeoutText(const QString& action, const QString& address) {
  return action + QStringLiteral("超时：请确认控制器在线、GUI 连接的是当前设备 IP（") + address +
         QStringLiteral("），并且 8888 端口可访问");
}

// Compares "type" with the one expected value. A reply without the member is reported as "null",
// and one of another type by that member's text form. The reason from peerReasonOf travels in the
// exception, where operatorErrorText later looks for it to tell a refusal from a merely odd reply.
void requireType(const platform::ordered_json& reply, const char* expected) {
  const platform::ordered_json* type = platform::findKey(reply, "type");
  if (type != nullptr && type->is_string() && type->get<std::string>() == expected) return;
  const QString typeText = type == nullptr ? QStringLiteral("null") : platform::textForm(*type);
  throw UnexpectedReplyError(QStringLiteral("Unexpected motor tuning response: ") + typeText, peerReasonOf(reply));
}

// A member that must be an object or missing/null (read as null).
const platform::ordered_json& tuningMember(const platform::ordered_json& reply, const char* key) {
  // The function returns a reference, so the null value for an absent member must outlive the
  // call; a plain local would leave the caller with a dangling reference.
  static const platform::ordered_json null;
  const platform::ordered_json* value = platform::findKey(reply, key);
  if (value == nullptr || value->is_null()) return null;
  // A wrong kind is an error rather than an absent value: "tuning": [] throws a TypeError naming
  // the key, while "tuning": null reads as absent.
  if (!value->is_object()) {
    throw platform::TypeError(QStringLiteral("Expected a map for ") + QString::fromLatin1(key) + QStringLiteral(", got ") +
                              QString::fromLatin1(value->type_name()));
  }
  return *value;
}

}  // namespace

// An empty function object selects the real WebSocket exchange, so send_ is callable from here on.
// The port stays optional instead of being resolved here, which lets sendRequest look up the
// endpoint in force at each call.
MotorTuningService::MotorTuningService(SendFunction send, std::optional<quint16> controllerPort)
    : send_(send ? std::move(send) : SendFunction(&MotorTuningService::sendOverWebSocket)),
      controllerPort_(controllerPort) {}

QCoro::Task<platform::ordered_json> MotorTuningService::sendOverWebSocket(QUrl address, platform::ordered_json request) {
  return sendOneExchangeOverWebSocket(std::move(address), std::move(request),
                                      {kMotorTuningConnectTimeout, kMotorTuningReplyTimeout, kMotorTuningCloseTimeout});
}

QCoro::Task<platform::ordered_json> MotorTuningService::sendRequest(QString controllerAddress,
                                                                    platform::ordered_json request,
                                                                    QString timeoutText) const {
  // This stands outside the try block, so an unusable address fails with its own error and nothing
  // is sent.
  const QUrl address =
      controllerWebSocketUri(controllerAddress, controllerPort_.value_or(controllerEndpoints().controlPort));
  // A copy: the service may be gone when the reply arrives.
  const SendFunction send = send_;
  try {
    QCoro::Task<platform::ordered_json> exchange = send(address, std::move(request));
    // Awaiting inside the try block is what brings the exchange's failures to the handler below;
    // returning the task itself would let a timeout pass by unworded.
    co_return co_await std::move(exchange);
  } catch (const platform::TimeoutError& timeout) {
    // Opening the socket and waiting for the reply both end here with the same wording. The limit
    // that passed is carried over from the original error, and other exceptions leave unchanged.
    throw MessageTimeoutError(timeoutText, timeout.after());
  }
}

QCoro::Task<MotorTuningDocument> MotorTuningService::fetch(QString armModel, QString controllerAddress,
                                                           QString serial) const {
  platform::ordered_json request = platform::ordered_json::object();
  request["type"] = "get_motor_tuning";
  request["sn"] = serial.toStdString();
  request["arm_model"] = armModel.toStdString();
  const platform::ordered_json reply =
      co_await sendRequest(controllerAddress, std::move(request), timeoutText(QStringLiteral("读取调参配置"), controllerAddress));
  requireType(reply, "motor_tuning");
  // The two members are read as arguments of one call, whose evaluation order C++ leaves open:
  // when both are malformed, either key may be the one named.
  co_return MotorTuningDocument::fromJson(tuningMember(reply, "tuning"), tuningMember(reply, "base_tuning"));
}

QCoro::Task<MotorTuningSaveResult> MotorTuningService::save(MotorTuningDocument document, QString controllerAddress,
                                                            QString serial) const {
  const QStringList messages = document.validate();
  if (!messages.isEmpty()) throw StateError(messages.join(QLatin1Char('\n')));
  platform::ordered_json request = platform::ordered_json::object();
  request["type"] = "save_motor_tuning";
  request["sn"] = serial.toStdString();
  request["confirm"] = controllerWriteConfirmations().saveMotorTuning.toStdString();
  request["tuning"] = document.toOverrideJson();
  const platform::ordered_json reply =
      co_await sendRequest(controllerAddress, std::move(request), timeoutText(QStringLiteral("保存调参配置"), controllerAddress));
  requireType(reply, "motor_tuning_saved");
  const platform::ordered_json* restart = platform::findKey(reply, "requires_restart");
  // Only the JSON value true counts. An absent member, false, or the text "true" all give false,
  // and a malformed flag does not turn a confirmed save into a failure.
  co_return MotorTuningSaveResult{restart != nullptr && restart->is_boolean() && restart->get<bool>()};
}

}  // namespace core
