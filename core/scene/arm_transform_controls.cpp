/*
 * Forces a world update of the transform controls at the points where their gizmo could lag behind
 * the target, and filters their change events down to real pose changes. The overrides wrap the
 * base calls: the update precedes a press but follows a mode or space change. The listener
 * compares poses with a baseline that a press resets and a change moves on.
 */
#include "core/scene/arm_transform_controls.h"

#include <array>
#include <cstdint>
#include <memory>

namespace core {

using platform::scene::SceneNode;
using platform::scene::TransformControls;
using platform::scene::TransformControlsEvent;

void ArmTransformControls::pointerDown(const Pointer& pointer) {
  if (object() != nullptr && !dragging() && pointer.button == 0 && axis()) updateMatrixWorld(true);
  TransformControls::pointerDown(pointer);
}

void ArmTransformControls::setMode(platform::scene::TransformMode mode) {
  TransformControls::setMode(mode);
  if (object() != nullptr) updateMatrixWorld(true);
}

void ArmTransformControls::setSpace(platform::scene::TransformSpace space) {
  TransformControls::setSpace(space);
  if (object() != nullptr) updateMatrixWorld(true);
}

namespace {

using PoseKey = std::array<float, 7>;

// Scale is left out, so an event after which nothing but the scale differs counts as no change.
PoseKey poseOf(const SceneNode& node) {
  const auto& q = node.quaternion();
  return {node.position.x, node.position.y, node.position.z, q.x, q.y, q.z, q.w};
}

struct Baseline {
  std::uint64_t object = 0;  // node id; 0: none
  PoseKey pose{};
};

}  // namespace

platform::Subscription listenForGizmoTargetChanges(TransformControls& controls,
                                                   std::function<void(const TransformControlsEvent&)> onChanged) {
  // The listener outlives this call, so it shares ownership of the baseline; `controls` is held by
  // reference and must live as long as the subscription.
  auto baseline = std::make_shared<Baseline>();
  const auto take = [baseline](const TransformControls& c) {
    if (const SceneNode* object = c.object()) {
      *baseline = Baseline{object->id(), poseOf(*object)};
    } else {
      *baseline = Baseline{};
    }
  };
  take(controls);
  return controls.events().listen([&controls, baseline, take, onChanged = std::move(onChanged)](
                                      const TransformControlsEvent& event) {
    if (event.type == QStringLiteral("mouseDown")) {
      // Moves made by other code since the last event are taken in here, so the first step of a
      // drag is not compared with an outdated pose.
      take(controls);
      return;
    }
    if (event.type != QStringLiteral("objectChange")) return;
    const SceneNode* object = controls.object();
    if (object == nullptr) return;
    const PoseKey pose = poseOf(*object);
    const bool changed = object->id() != baseline->object || pose != baseline->pose;
    *baseline = Baseline{object->id(), pose};
    if (changed) onChanged(event);
  });
}

}  // namespace core
