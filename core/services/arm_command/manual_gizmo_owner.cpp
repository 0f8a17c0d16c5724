/*
 * Builds each owner tag from one counter starting at 0; reading the next number does not advance
 * it.
 */
#include "core/services/arm_command/manual_gizmo_owner.h"

namespace core {

namespace {
std::int64_t gizmoOwnerSequence = 0;
}

QString takeManualGizmoOwnerTag() {
  return QString::fromLatin1(kManualGizmoOwnerPrefix) + QString::number(gizmoOwnerSequence++);
}

std::int64_t nextManualGizmoOwnerNumber() { return gizmoOwnerSequence; }

}  // namespace core
