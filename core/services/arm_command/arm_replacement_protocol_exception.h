#pragma once

// The failure of single-arm setup and of the arm model file transfer, the Chinese texts of the
// controller's setup reasons, and the check that a controller sees only the arm being set up.

#include "platform/text/json_fwd.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace core {

// The longest details an ArmReplacementProtocolException keeps, in UTF-16 code units.
inline constexpr qsizetype kArmReplacementDetailsMaxLength = 4000;

// reason: a snake_case code; message: the user text; details: empty when there are none, cut to
// 4000 UTF-16 code units (never inside a surrogate pair). Text form: message + "（" + reason + "）".
class ArmReplacementProtocolException : public std::runtime_error {
 public:
  ArmReplacementProtocolException(QString reason, QString message, QString details = {});

  const QString& reason() const { return reason_; }
  const QString& message() const { return message_; }
  const QString& details() const { return details_; }

 private:
  QString reason_;
  QString message_;
  QString details_;
};

// The user text of a setup reason the controller reports (or "urdf_not_published"); another
// reason of the arm commands' table (arm_command_error_text.h) has that table's text; an unknown
// reason gives "更换机械臂失败（" + reason + "），请检查连接后重试。".
QString describeArmReplacementError(const QString& reason);

// The set-up table's own text of `reason`, or none.
std::optional<QString> armReplacementReasonText(const QString& reason);

// Whether the arms-list reply's "available_sns" is a list of exactly one element that equals
// `serial`.
bool hasExactlyOneReplacementArm(const platform::ordered_json& armsList, const QString& serial);

}  // namespace core
