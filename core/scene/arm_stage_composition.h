#pragma once

// The live arm view's stage composition: on every frame with a redraw pending (or while it is
// settling) it projects the arm, finds the clear stage beside the page's panels, fits the camera's
// zoom and view window so that the arm fills it, and publishes the arm's on-screen rectangles.
// The view owns one composer and calls `update` from its per-frame hook; `reset` when its model
// bindings are reset.

#include "core/models/motor_state.h"
#include "core/scene/arm_physical_projection.h"
#include "core/scene/arm_stage_fit.h"

#include <QMarginsF>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace platform::scene {
class PerspectiveCamera;
class SceneNode;
}  // namespace platform::scene

namespace core {

struct ArmStageInputs {
  bool composeStage = false;
  // The view has a scene-projection callback.
  bool publishes = false;
  QMarginsF overlayInsets;
  // Panels over the view, pixels from its top-left corner.
  std::vector<QRectF> obstacles;
  // Decorations that are no part of the arm (floor discs, markers, halos).
  ArmPhysicalProjection::Excluded excluded;
  // The node of the highlighted joint, when one is highlighted and bound.
  platform::scene::SceneNode* highlightedJointNode = nullptr;
  // An orbit gesture runs: the fit is frozen.
  bool orbitInteracting = false;
};

class ArmStageComposer {
 public:
  using Publish = std::function<void(const ArmSceneProjection&)>;

  // One composition step; true while the arm moves or the fit is still changing. Nothing without
  // a model root, without composition or callback, or on a viewport under 80 × 80. `userFramed`
  // (the user orbited or zoomed since the last reason to re-frame: the fit may shrink, not grow)
  // is the view's; a motion of the arm outside an orbit gesture clears it.
  bool update(platform::scene::PerspectiveCamera& camera, platform::scene::SceneNode* modelRoot,
              const JointStates& joints, double dt, std::optional<QSizeF> viewport, const ArmStageInputs& inputs,
              bool& userFramed, const Publish& publish);

  // Puts the fit in effect on the camera: zoom and a view window of the full viewport.
  void applyFit(platform::scene::PerspectiveCamera& camera, QSizeF viewport) const;

  // A model load or reload: forget the supports, the fit, the projection and the motion.
  void reset();

  const ArmProjectionFit& fit() const { return fit_; }
  const std::optional<ArmSceneProjection>& sceneProjection() const { return sceneProjection_; }
  ArmPhysicalProjection& physicalProjection() { return physical_; }

 private:
  ArmPhysicalProjection physical_;
  ArmProjectionFit fit_;
  std::optional<ArmSceneProjection> sceneProjection_;
  double clock_ = 0;
  double lastMotionAt_ = -1;
  std::optional<std::array<double, 10>> motionSignature_;
};

}  // namespace core
