/*
 * Pre-increments an unlocked static counter, so the first tag ends in 1.
 */
#include "core/scene/manual_gizmo_owner.h"

#include <cstdint>

namespace core {

QString nextManualGizmoOwner() {
  static std::uint64_t counter = 0;
  return QString::fromLatin1(kManualGizmoOwnerPrefix) + QString::number(++counter);
}

}  // namespace core
