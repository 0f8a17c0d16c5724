#pragma once

// The one Chinese sentence an operator sees for a failed arm command. Every reason, whoever
// raised it (the coordinator, local validation, the controller, the disconnect steps), is looked
// up in one table; a reason the table does not know is shown as received after a fixed prefix.

#include "core/services/arm_command/arm_command_result.h"

#include <QString>

#include <optional>

namespace core {

// Shown before a reason that has no text of its own.
inline constexpr const char* kUnknownArmCommandReasonPrefix = "命令被拒绝或未确认：";
// Added before the controller's own reason for a failed operation.
inline constexpr const char* kArmCommandDeviceReasonPrefix = " 设备原因：";
// Added when a refused target left the target accepted before in force.
inline constexpr const char* kArmCommandTargetRetainedSuffix = " 原已接受的运动目标保持不变。";

// The text of a reason code (exact, case-sensitive match). Never fails.
QString describeArmCommandError(const QString& reason);

// The table's own text of a reason code (the set-up refusals' texts after the table's rows), or
// none for a code it does not know: for the flows whose texts of unknown codes differ.
std::optional<QString> armReasonText(const QString& reason);

// The reason's text, then the controller's reason (described the same way), then, for a refused
// target whose earlier target stays in force, a note saying so; a runtime restart's text alone
// when either reason names one. Never fails.
QString describeArmCommandException(const ArmCommandException& error);

// What is said of an arm while its stop-and-disable waits for its confirmation (its inputs fenced
// meanwhile): its state fresh, yet it does not show itself stopped and disabled; or its state lost.
QString describeStopDisablePending(bool stateFresh);
// The reasons of a stop-and-disable that waits for its confirmation (its failure, and the refusal
// of a command meanwhile): while it waits, describeStopDisablePending says what they would.
bool isStopDisablePendingReason(const QString& reason);

}  // namespace core
