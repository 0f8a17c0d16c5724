#pragma once

// One request and its reply on a controller's control link (port 8888) outside an arm's
// session: the maintenance handshakes and the end-effector configuration.
//
//   GatewayReplyRule rule{.expectedType = "maintenance_ack", .errorFrame = ..., .closed = ..., .limit = 40s};
//   ordered_json ack = co_await requestGatewayReply(link, {{"type", "maintenance_begin"}, ...}, rule);
//
// - Subscribes to the link's frames before the request is sent, so an answer that comes at once
//   is not missed, and cancels that subscription whatever the outcome, before the caller sees it.
// - The first JSON object of the expected "type" (carrying the request's "request_id" where the
//   rule asks for it) is the reply; other frames and JSON that is no object are ignored.
// - An error frame (a "type" among `errorTypes`) ends the request whatever it answers, with
//   `errorFrame(frame)`; the end of the stream with `closed()`; an error on the stream, a frame
//   that is no JSON and a failed send with their own error; `limit` with platform::TimeoutError.

#include "platform/text/json_fwd.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace core {

class RobotCommunicator;

// The error replies of the control port.
QStringList gatewayErrorTypes();

struct GatewayReplyRule {
  QString expectedType;
  // The reply must carry the request's "request_id" (when the request has one that is not null).
  bool matchRequestId = false;
  QStringList errorTypes = gatewayErrorTypes();
  std::function<std::exception_ptr(const platform::ordered_json& errorFrame)> errorFrame;
  std::function<std::exception_ptr()> closed;
  std::chrono::milliseconds limit{0};
};

QCoro::Task<platform::ordered_json> requestGatewayReply(std::shared_ptr<RobotCommunicator> link,
                                                        platform::ordered_json request, GatewayReplyRule rule);

// The text form of an error reply's "reason" (null when it has none): what the services put in
// their failures.
QString gatewayErrorReason(const platform::ordered_json& errorFrame);
// Whether the error reply carries a "reason" that is not null.
bool gatewayErrorHasReason(const platform::ordered_json& errorFrame);

}  // namespace core
