#pragma once

// A facet of the 3D arm view: one optional feature (target gizmo, trajectory / VR-frame /
// highlight overlays, stage composition, calibration camera frame, diagnostics snapshot) that
// hooks into the view's life at fixed points. Every hook does nothing by default; a facet that a
// page switches off is simply not made (makeArm3DViewFacets decides from the parameters).
//
// The hooks, in the order the view calls them:
//   attach              start-up, after the view's own listens (the view has no viewer yet)
//   build               every build, before the layout pass
//   installMarkers      model install, after the halos: frame markers, the gizmo itself
//   installControls     model install, after the orbit controls: gizmo wiring, trajectory
//   afterModelLoaded    after install, while the viewer is still current (may await)
//   frameInputs         per frame, after the joints were posed: VR marker, calibration frame
//   frameSettle         per frame while a redraw is due or a facet is settling; true: still
//                       settling (the ticker keeps running)
//   highlightChanged    the highlighted joint changed (halos already switched)
//   mountPoseChanged    the mount pose turned the model
//   viewportTap         a tap on the scene (only when the page gave onJointTap)
//   parametersChanged   the page rebuilt the view with other parameters
//   stopTargets         before a viewer is torn down and at disposal: stop streaming targets
//   teardown            a viewer is torn down: release what the facet put into its scene
//   resetBindings       the model is dropped: forget every node of it
//   publishGuiDiagnostics  every 200 ms while a GUI diagnostics recorder runs
//   dispose             the view goes (after teardown and reset)
// All on the UI event loop; a facet keeps its own state and reaches the view's through the
// Arm3DViewState it is given.

#include <QCoro/QCoroTask>
#include <QPointF>
#include <QSizeF>

#include <memory>
#include <vector>

class QWidget;

namespace platform::scene {
class SceneViewer;
}

namespace core {

class Arm3DViewState;
struct Arm3DViewParams;

class Arm3DViewFacet {
 public:
  virtual ~Arm3DViewFacet() = default;

  virtual void attach(Arm3DViewState&) {}
  virtual void build(Arm3DViewState&) {}
  virtual void installMarkers(Arm3DViewState&, platform::scene::SceneViewer&) {}
  virtual void installControls(Arm3DViewState&, platform::scene::SceneViewer&) {}
  virtual QCoro::Task<void> afterModelLoaded(Arm3DViewState&, std::shared_ptr<platform::scene::SceneViewer>) {
    co_return;
  }
  virtual void frameInputs(Arm3DViewState&, double /*delta*/) {}
  virtual bool frameSettle(Arm3DViewState&, double /*delta*/) { return false; }
  virtual void highlightChanged(Arm3DViewState&) {}
  // The mount pose turned the model (a drawn trajectory is projected again).
  virtual void mountPoseChanged(Arm3DViewState&) {}
  // True when the tap was taken (the joint picked and onJointTap called).
  virtual bool viewportTap(Arm3DViewState&, QPointF /*position*/, QSizeF /*size*/) { return false; }
  // A widget stacked over the scene (the view owns and sizes it), or null.
  virtual QWidget* overlay(Arm3DViewState&, QWidget* /*parent*/) { return nullptr; }
  virtual void parametersChanged(Arm3DViewState&, const Arm3DViewParams& /*old*/) {}
  virtual void stopTargets(Arm3DViewState&) {}
  virtual void teardown(Arm3DViewState&, platform::scene::SceneViewer* /*viewer, may be null*/) {}
  virtual void resetBindings(Arm3DViewState&) {}
  virtual void publishGuiDiagnostics(Arm3DViewState&) {}
  virtual void dispose(Arm3DViewState&) {}
};

// The facets of a view with these parameters, in the order their hooks run.
std::vector<std::unique_ptr<Arm3DViewFacet>> makeArm3DViewFacets(const Arm3DViewParams& params);

}  // namespace core
