#pragma once

// Small helpers on top of the controller link: one-off requests, bounded replies of short-lived
// exchanges, the controller contract check and the controller's service addresses.

#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

namespace core {

class RobotCommunicator;

// A controller that this application cannot work with. Text form: the message.
class ControllerContractException : public std::runtime_error {
 public:
  ControllerContractException(QString code, QString message);
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }

 private:
  QString code_;
  QString message_;
};

// The JSON object of a received frame whose "type" (in its text form) is one of `types`; none
// for anything else (not JSON, not an object, another type).
std::optional<platform::ordered_json> decodeFrameOfType(const QString& frame, const QStringList& types);

// Sends `request` as compact JSON on `link` and returns the first JSON object received after
// the call started whose "type" (in its text form) is one of `expectedTypes`. Fails with the
// send's error, with the link's stream error (a socket failure), with StateError "Robot
// connection closed before its response" when the link's stream ends, or with a time-out after 6 s.
QCoro::Task<platform::ordered_json> requestRobotResponse(std::shared_ptr<RobotCommunicator> link,
                                                         platform::ordered_json request, QStringList expectedTypes);

// One reply of a short-lived WebSocket exchange as a JSON object, at most 1,048,576 UTF-16
// units and UTF-8 bytes. Format errors "Expected a text WebSocket message", "WebSocket response
// is too large", "Expected a JSON object response" (and the JSON decoder's own).
platform::ordered_json decodeBoundedJsonObjectMessage(const QString& textMessage);
platform::ordered_json decodeBoundedJsonObjectMessage(const QByteArray& binaryMessage);

// Requires "gui_protocol_version" == 1 and "sdk_protocol_version" == 3 (numbers).
void validateControllerContract(const platform::ordered_json& reply);

// "bridge_port" as an integer or decimal text in 1..65535, else the fallback bridge port (8889).
int bridgePortFromSelectAck(const platform::ordered_json& selectAck);

// "http://<trimmed host>:8894". Format errors "Service host must not be empty" and, for a text
// that is no host name or address, "Invalid service host: " + the trimmed host.
QString buildHttpServiceOrigin(const QString& host);

}  // namespace core
