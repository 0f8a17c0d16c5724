#pragma once

// What the live arm view adds to the GUI diagnostics snapshots: its viewport (bounds, camera,
// calibration frame, gizmo target and space) and, while the gizmo is shown and enabled, one entry
// per X / Y / Z handle with a screen point verified by ray casts to hit that handle, and the
// screen direction in which dragging there moves the gizmo. A test run drags at that point.
//
// Screen rectangles and points are global logical pixels; `viewRect` is the viewer's display.

#include "platform/scene/scene_math.h"
#include "platform/text/json.h"

#include <QPointF>
#include <QRectF>

#include <optional>
#include <vector>

namespace platform::scene {
class PerspectiveCamera;
class SceneNode;
class TransformControls;
}  // namespace platform::scene

namespace core {

// {"target_position": [x, y, z], "target_quaternion": [x, y, z, w]} of the node's own pose.
platform::ordered_json describeGizmoTarget(const platform::scene::SceneNode& target);

// The handle entries ("key:3d.gizmo.<mode>.<axis>"), empty unless the view is not empty,
// `enabled`, the controls visible with an object attached, what the screen shows is the current
// transform of object and camera, and the controls were updated for those poses.
std::vector<platform::ordered_json> describeGizmoControls(platform::scene::PerspectiveCamera& camera,
                                                          platform::scene::TransformControls& controls,
                                                          const QRectF& viewRect, bool enabled);

struct ArmViewportDiagnostics {
  QRectF bounds;
  bool calibrationFrameVisible = false;
  const platform::scene::SceneNode* gizmoTarget = nullptr;       // none: no target keys
  const platform::scene::TransformControls* gizmoControls = nullptr;  // none: no "transform_space"
};

// The viewport entry ("key:3d.viewport").
platform::ordered_json describeArmViewport(const platform::scene::PerspectiveCamera& camera,
                                           const ArmViewportDiagnostics& viewport);

// {"x", "y", "width", "height"} of a rectangle.
platform::ordered_json _rect(const QRectF& r);
// The screen point of a world point, or none outside the view volume (ndc z beyond −1..1).
std::optional<QPointF> _project(platform::scene::Vector3 point, const platform::scene::PerspectiveCamera& camera,
                                const QRectF& viewRect);
// The node's world matrix decomposes to exactly this position and orientation.
bool _cachedWorldPoseMatches(const platform::scene::SceneNode& node, platform::scene::Vector3 position,
                             const platform::scene::Quaternion& quaternion);
// The node's stored matrices are what its transform (and its parents') give, exactly.
bool _renderedTransformIsCurrent(const platform::scene::SceneNode& node);

}  // namespace core
