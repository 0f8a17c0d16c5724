#pragma once

// Owner tags of the gizmo control: the interactive page sends its hold, release and return under
// one tag, and each 3D view streams the gizmo's targets under a tag of its own. Both kinds share
// the prefix "tessel_gui:manual_3d_gizmo:" and draw their numbers from this one counter of the
// process, so no two tags are ever equal and releasing one owner never cancels another's work.
//
//   const QString owner = core::takeManualGizmoOwnerTag();   // "tessel_gui:manual_3d_gizmo:7"

#include <QString>

#include <cstdint>

namespace core {

inline constexpr const char* kManualGizmoOwnerPrefix = "tessel_gui:manual_3d_gizmo:";

// The prefix followed by the counter's next number; the counter moves on. UI event loop only.
QString takeManualGizmoOwnerTag();
// The number that the next tag will carry.
std::int64_t nextManualGizmoOwnerNumber();

}  // namespace core
