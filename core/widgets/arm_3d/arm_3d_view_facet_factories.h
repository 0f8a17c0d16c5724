#pragma once

// The facets of the 3D arm view beyond its own life (see arm_3d_view_facet.h), each in a source
// of its own, and the public operations the pages reach through them:
//   stage        arm_3d_stage_facet.cpp       composition of the arm into the clear stage
//   gizmo        arm_3d_gizmo_facet.cpp       the target gizmo and its streaming
//   overlays     arm_3d_overlays_facet.cpp    VR and calibration frames, the calibration toggle,
//                                             the highlighted joint's projection, tap picking
//   trajectory   arm_3d_trajectory_facet.cpp  the selected joint trajectory's tool path
//   diagnostics  arm_3d_diagnostics_facet.cpp the GUI diagnostics snapshot entries

#include "core/widgets/arm_3d/arm_3d_view_facet.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace platform::scene {
class Line;
}

namespace core {

class Arm3DView;
class Arm3DViewState;
class ArmGizmo;
class ArmStageComposer;

std::unique_ptr<Arm3DViewFacet> makeArm3DStageFacet();
std::unique_ptr<Arm3DViewFacet> makeArm3DGizmoFacet();
std::unique_ptr<Arm3DViewFacet> makeArm3DOverlaysFacet();
std::unique_ptr<Arm3DViewFacet> makeArm3DTrajectoryFacet();
std::unique_ptr<Arm3DViewFacet> makeArm3DDiagnosticsFacet();

// The view's gizmo while one exists (showGizmo and a model installed), else null.
ArmGizmo* arm3DViewGizmo(Arm3DViewState& state);
// The view's stage composer, or null when the view has no stage facet.
ArmStageComposer* arm3DViewStageComposer(Arm3DViewState& state);

// The interactive page's mode buttons: "translate", "rotate" (anything else: scale). Nothing
// without a gizmo.
void switchGizmoMode(Arm3DView& view, const QString& mode);
// Stops the gizmo's streaming (single-flight; done at once without a gizmo or a session). A
// stop failure other than a lost runtime or link reaches the caller.
QCoro::Task<void> stopGizmoMotion(Arm3DView& view);

// The teaching page leaves: the drawing goes and the selection is reset to none.
void clearTrajectory(Arm3DView& view);
// The drawn trajectory line, or null.
std::shared_ptr<platform::scene::Line> arm3DViewTrajectoryLine(Arm3DViewState& state);

}  // namespace core
