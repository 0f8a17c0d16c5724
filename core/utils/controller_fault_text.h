#pragma once

// Chinese one-line texts of controller faults (the reason, fault bits and axis or end-effector
// details of a state frame) and of native diagnostic events. Never fail: a missing or malformed
// value falls to a fixed text.

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>

namespace core {

// The texts of the known fault bits in bit order, "未识别故障位 " + the unknown bits, then the
// whole value in "（…）"; "未提供原始故障位" when nothing is set.
QString describeControllerFaultFlags(std::int64_t flags);

// One line for an arm's fault: an axis that exceeded its tracking tolerance, an end-effector
// driver fault, or the phrase of the reason (the detail's "reason" wins over `reason`), followed
// by the driver bits of the detail when there are any.
QString describeControllerFault(const platform::ordered_json& faultDiagnostic, const QString& reason,
                                std::int64_t flags);

// One line for a native diagnostic event ("code", "layer", "can_id", "arg0", "arg1").
QString describeNativeDiagnostic(const platform::ordered_json& event);

}  // namespace core
