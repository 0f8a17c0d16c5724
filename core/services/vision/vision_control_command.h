#pragma once

// The control exchange that every vision runtime client shares: a command sent on a control
// link opened for it alone, the wait for its acknowledgement (or "error"), and the link closed
// again on every path. The preview, capture and hand-eye calibration clients differ only in
// the acknowledgement they wait for, their time-out text, their exception and their reason
// table.

#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace core {

class RobotCommunicator;

// Opens a control link to the arm at `ip` (for the arm `serial`) and gives it open.
using ControlCommunicatorFactory =
    std::function<QCoro::Task<std::shared_ptr<RobotCommunicator>>(QString ip, QString serial)>;

// createCommunicator with {"ip": ip, "ws_port": the control port, "serial": serial} and nothing
// sent before the command (no serial first).
QCoro::Task<std::shared_ptr<RobotCommunicator>> _defaultControlCommunicatorFactory(QString ip, QString serial);

// Longest wait for the acknowledgement, counted from the end of the send.
inline constexpr platform::NamedDuration kVisionControlAckTimeout{"vision.control_ack", std::chrono::milliseconds(8000)};

// A failure of a vision runtime client whose `message` is shown to the operator as it is. Text
// form: the message alone.
class VisionRuntimeException : public std::runtime_error {
 public:
  explicit VisionRuntimeException(QString message);
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// What tells one client's exchange from another's.
struct ControlCommandTexts {
  QString ackType;         // the acknowledgement awaited besides "error"
  QString timeoutMessage;  // the text of the time-out failure
  // The client's reason table: the text of an "error" reply's reason (none when absent).
  std::function<QString(const std::optional<QString>& reason)> reasonText;
  // The client's own exception with a text.
  std::function<std::exception_ptr(const QString& message)> failure;
};

// Opens a link through `factory` (its failures pass unchanged), listens before sending, sends
// `command` as one text frame and waits at most kVisionControlAckTimeout after the send for the
// first frame whose "type" is the acknowledgement or "error"; every other frame is skipped. An
// "error" reply fails with the reason table's text, a time-out with the time-out text. The
// subscription is cancelled and the link disposed on every path (a failing disposal is
// ignored). Returns the acknowledgement object.
QCoro::Task<platform::ordered_json> _sendControlCommand(ControlCommunicatorFactory factory, QString ip, QString serial,
                                                        platform::ordered_json command, ControlCommandTexts texts);

}  // namespace core
