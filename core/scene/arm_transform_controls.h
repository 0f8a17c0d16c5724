#pragma once

// The arm view's gizmo controls: the scene graph's transform controls whose gizmo is placed
// afresh (forced world update) before a drag starts and after a mode or space change, so the
// first drag step and the handles always match the target's current pose.

#include "platform/async/subscription.h"
#include "platform/scene/transform_controls.h"

#include <functional>

namespace core {

class ArmTransformControls : public platform::scene::TransformControls {
 public:
  using TransformControls::TransformControls;

  void pointerDown(const Pointer& pointer) override;
  void setMode(platform::scene::TransformMode mode) override;
  void setSpace(platform::scene::TransformSpace space) override;
};

// Calls `onChanged` for every "objectChange" of `controls` that really moved or turned the
// attached node: its position and quaternion (seven numbers) differ from the baseline, which is
// taken now, at every pointer down on the gizmo ("mouseDown") and after every change. Events
// without an attached node are ignored. Cancelling the subscription ends it.
platform::Subscription listenForGizmoTargetChanges(
    platform::scene::TransformControls& controls,
    std::function<void(const platform::scene::TransformControlsEvent&)> onChanged);

}  // namespace core
