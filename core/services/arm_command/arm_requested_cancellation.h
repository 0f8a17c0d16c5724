#pragma once

// The end of an operation that its owner asked to cancel (reason "motion_operation_canceled"):
// the operator's own stop, not a failure of the arm, so the coordinator never reports it as the
// arm's last failure (the banner over the pages). The caller still hears that the operation did
// not end on its own; it catches it as the ArmCommandException it is.

#include "core/services/arm_command/arm_command_result.h"

namespace core {

class ArmRequestedCancellation : public ArmCommandException {
 public:
  ArmRequestedCancellation() : ArmCommandException(QStringLiteral("motion_operation_canceled")) {}
};

}  // namespace core
