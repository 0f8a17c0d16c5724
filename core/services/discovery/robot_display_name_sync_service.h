#pragma once

// Gives an arm's display name to its controller ("set_display_name") on a short control link of
// its own, so that every computer on the network shows the same name. The controller answers
// with "display_name_ack", or refuses with "display_name_error" / "error" and a reason.

#include "core/services/vision/vision_control_command.h"
#include "platform/providers/provider.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

namespace core {

class RobotCommunicator;

// What the controller acknowledged; an empty name means the arm is back to its default name.
struct RobotDisplayNameSyncResult {
  QString displayName;
  bool isCleared() const { return displayName.trimmed().isEmpty(); }
  bool operator==(const RobotDisplayNameSyncResult&) const = default;
};

// A refusal or an unusable answer of the controller: `message` is the text shown to the
// operator, `reason` a snake_case code ("unsupported_feature", "invalid_sn", "missing_sn",
// "invalid_ack", "timeout", or the controller's own reason). Text form: the message.
class RobotDisplayNameSyncException : public std::runtime_error {
 public:
  RobotDisplayNameSyncException(QString message, QString reason);
  const QString& message() const { return message_; }
  const QString& reason() const { return reason_; }

 private:
  QString message_;
  QString reason_;
};

class RobotDisplayNameSyncService {
 public:
  // Opens a control link to `address` for the arm `serial` (its serial not sent first); the
  // vision clients' default factory unless another is given.
  using CommunicatorFactory = ControlCommunicatorFactory;

  explicit RobotDisplayNameSyncService(CommunicatorFactory factory = _defaultControlCommunicatorFactory);

  // Sends the trimmed `name` for `serial` and waits for the answer (at most the request limit,
  // 6 s). Fails with RobotDisplayNameSyncException for a refusal, an acknowledgement that does
  // not match the request or a time-out; a link that cannot be opened, a failed send or a link
  // that ends before the answer fail with the link's own errors. The link is disposed on every
  // path.
  QCoro::Task<RobotDisplayNameSyncResult> setDisplayName(QString name, QString address, QString serial) const;

  // The result an answer gives for the request of `name` (trimmed) and `serial`, or its
  // RobotDisplayNameSyncException.
  static RobotDisplayNameSyncResult readReply(const platform::ordered_json& reply, const QString& name,
                                              const QString& serial);

 private:
  CommunicatorFactory factory_;
};

extern const platform::Provider<std::shared_ptr<const RobotDisplayNameSyncService>> robotDisplayNameSyncServiceProvider;

}  // namespace core
