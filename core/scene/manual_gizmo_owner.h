#pragma once

// Owner tags of the 3D gizmo. Every gizmo of the process (the arm view's and the interactive
// page's) takes its tag here, so no two of them ever share one.

#include <QString>

namespace core {

inline constexpr const char* kManualGizmoOwnerPrefix = "tessel_gui:manual_3d_gizmo:";

// "tessel_gui:manual_3d_gizmo:" followed by the next number of one process-wide counter
// (1, 2, ...). UI thread only.
QString nextManualGizmoOwner();

}  // namespace core
