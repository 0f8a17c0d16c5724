/*
 * Turns one control-link exchange into a single awaited result. A one-shot is settled by a
 * matching frame, an error frame, the end or error of the stream, a failed send or the limit. The
 * order matters: listen, start the limit, send, then await the reply. The small helpers read error
 * and type fields without throwing when a key is missing.
 */
#include "core/services/maintenance/gateway_request.h"

#include "core/communication/robot_communicator.h"
#include "platform/async/first_of.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <utility>

namespace core {

using platform::ordered_json;

QStringList gatewayErrorTypes() {
  return {QStringLiteral("error"), QStringLiteral("maintenance_error"), QStringLiteral("shutdown_error"),
          QStringLiteral("select_error")};
}

bool gatewayErrorHasReason(const ordered_json& errorFrame) {
  const auto it = errorFrame.find("reason");
  return it != errorFrame.end() && !it->is_null();
}

// The check must come first: the frame is const, so operator[] cannot add a missing key and must
// not be used on one.
QString gatewayErrorReason(const ordered_json& errorFrame) {
  return gatewayErrorHasReason(errorFrame) ? platform::textForm(errorFrame["reason"]) : QStringLiteral("null");
}

namespace {

QString frameType(const ordered_json& frame) {
  const auto it = frame.find("type");
  return it != frame.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

QCoro::Task<ordered_json> requestGatewayReply(std::shared_ptr<RobotCommunicator> link, ordered_json request,
                                              GatewayReplyRule rule) {
  // Waiters resume on a later turn: the caller may dispose the link right after its reply, which
  // must not happen inside the link's own delivery.
  auto shot = std::make_shared<platform::OneShot<ordered_json>>(
      "the " + rule.expectedType.toStdString() + " reply", platform::Resume::NextTurn);
  const auto idIt = request.find("request_id");
  // Stays empty when the rule does not ask for a match or the request's id is missing or null; the
  // first frame of the expected type is then accepted.
  const std::optional<ordered_json> requestId =
      rule.matchRequestId && idIt != request.end() && !idIt->is_null() ? std::optional<ordered_json>(*idIt) : std::nullopt;
  // The shot owns the subscription, so a listener holding the shot strongly would form a cycle and
  // keep both alive.
  const std::weak_ptr<platform::OneShot<ordered_json>> weak = shot;
  shot->addSubscription(link->rawMessageStream().listen(
      [weak, rule, requestId](const QString& text) {
        const auto shot = weak.lock();
        if (!shot || shot->isDone()) return;
        ordered_json frame;
        try {
          frame = platform::decodeJson(text);
        } catch (...) {
          shot->fail(std::current_exception());
          return;
        }
        if (!frame.is_object()) return;
        const QString type = frameType(frame);
        // A frame of the expected type with another id falls through to the error check. With
        // request id 7, an answer carrying 6 or none leaves the wait running, unless its type is
        // also in errorTypes.
        if (type == rule.expectedType) {
          const auto id = frame.find("request_id");
          if (!requestId || (id != frame.end() && *id == *requestId)) {
            shot->complete(std::move(frame));
            return;
          }
        }
        if (rule.errorTypes.contains(type)) shot->fail(rule.errorFrame(frame));
      },
      [weak, rule] {
        if (const auto shot = weak.lock()) shot->fail(rule.closed());
      },
      [weak](std::exception_ptr error) {
        if (const auto shot = weak.lock()) shot->fail(std::move(error));
      }));
  // The limit runs from before the send.
  QCoro::Task<ordered_json> reply = shot->wait(rule.limit);
  std::exception_ptr sendFailure;
  try {
    co_await link->sendRawText(QString::fromStdString(request.dump()));
  } catch (...) {
    sendFailure = std::current_exception();
  }
  // The send's failure goes through the shot, so the caller gets every outcome from the one await
  // below.
  if (sendFailure) shot->fail(sendFailure);
  co_return co_await std::move(reply);
}

}  // namespace core
