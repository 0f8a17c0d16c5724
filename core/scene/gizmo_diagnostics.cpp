/*
 * Builds JSON entries from the state of the camera and the transform controls, so that a test run
 * can find points where a drag takes hold. Handle entries first pass a chain of checks: stored
 * matrices and the controls' cached poses must agree exactly with the nodes, or the list stays
 * empty. For each axis a search over the pick shapes' vertices then proposes points, ray casts
 * confirm one, and a short step projected to the screen gives the drag direction. No matrix update
 * is requested here, so nodes and controls must have been updated beforehand.
 */
#include "core/scene/gizmo_diagnostics.h"

#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/raycaster.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/transform_controls.h"

#include <algorithm>
#include <cmath>

namespace core {

using platform::ordered_json;
using platform::scene::Intersection;
using platform::scene::Matrix4;
using platform::scene::Mesh;
using platform::scene::NodeKind;
using platform::scene::PerspectiveCamera;
using platform::scene::Quaternion;
using platform::scene::Raycaster;
using platform::scene::SceneNode;
using platform::scene::TransformControls;
using platform::scene::TransformMode;
using platform::scene::TransformSpace;
using platform::scene::Vector2;
using platform::scene::Vector3;

namespace {

ordered_json vec(Vector3 v) { return ordered_json::array({double(v.x), double(v.y), double(v.z)}); }
ordered_json quat(const Quaternion& q) {
  return ordered_json::array({double(q.x), double(q.y), double(q.z), double(q.w)});
}
ordered_json point(QPointF p) { return ordered_json{{"x", p.x()}, {"y", p.y()}}; }

// The pick shapes of this scene graph are invisible nodes by construction; an axis is usable
// when its handle in the current mode is shown (a handle pointing at the camera is hidden and
// cannot be picked).
bool axisShown(TransformControls& controls, const QString& axis) {
  SceneNode* handles = controls.gizmo().getObjectByName(platform::scene::transformModeName(controls.mode()));
  if (handles == nullptr || !handles->visible) return false;
  return std::any_of(handles->children().begin(), handles->children().end(),
                     [&](const auto& child) { return child->name == axis && child->visible; });
}

// All nine rays around `p` first hit a usable pick shape of `axis`.
bool pickVerified(TransformControls& controls, PerspectiveCamera& camera, SceneNode& pickers, QPointF p,
                  const QRectF& viewRect, const QString& axis) {
  // The rays form a 3 × 3 grid one pixel apart, so a press that lands a pixel off the point still
  // takes the same handle.
  for (int du = -1; du <= 1; ++du) {
    for (int dv = -1; dv <= 1; ++dv) {
      // Maps a pixel to device coordinates: with the view's left edge at 100 and a width of 200,
      // pixel 150 gives 50 / 200 · 2 − 1 = −0.5. The y line is flipped, because screen y grows
      // downwards and device y upwards.
      const double x = ((p.x() + du) - viewRect.left()) / viewRect.width() * 2 - 1;
      const double y = 1 - ((p.y() + dv) - viewRect.top()) / viewRect.height() * 2;
      Raycaster raycaster;
      raycaster.setFromCamera(Vector2(float(x), float(y)), camera);
      std::vector<Intersection> hits = raycaster.intersectObject(pickers, true);
      // The stable sort keeps hits at equal distance in the order the ray cast returned them, so
      // ties resolve the same way on each run.
      std::stable_sort(hits.begin(), hits.end(),
                       [](const Intersection& a, const Intersection& b) { return a.distance < b.distance; });
      const Intersection* first = nullptr;
      for (const Intersection& hit : hits) {
        // Shapes whose handle is hidden are passed over, but a shown handle of another name in
        // front is taken as the first hit and makes the check fail.
        if (hit.object != nullptr && axisShown(controls, hit.object->name)) {
          first = &hit;
          break;
        }
      }
      if (first == nullptr || first->object->name != axis) return false;
    }
  }
  return true;
}

}  // namespace

ordered_json _rect(const QRectF& r) {
  return ordered_json{{"x", r.left()}, {"y", r.top()}, {"width", r.right() - r.left()}, {"height", r.bottom() - r.top()}};
}

std::optional<QPointF> _project(Vector3 p, const PerspectiveCamera& camera, const QRectF& viewRect) {
  const Vector3 ndc = camera.project(p);
  // A NaN would slip past the two range comparisons, so finiteness is tested separately. Points
  // beside the view but within the depth range are still returned; callers that need them inside
  // must check.
  if (!std::isfinite(ndc.x) || !std::isfinite(ndc.y) || !std::isfinite(ndc.z) || ndc.z < -1 || ndc.z > 1) {
    return std::nullopt;
  }
  // The inverse of the mapping in pickVerified: device (0, 0) is the centre of the view and device
  // y = 1 its top edge.
  return QPointF(viewRect.left() + (double(ndc.x) + 1) * viewRect.width() / 2,
                 viewRect.top() + (1 - double(ndc.y)) * viewRect.height() / 2);
}

bool _cachedWorldPoseMatches(const SceneNode& node, Vector3 position, const Quaternion& quaternion) {
  Vector3 p, s;
  Quaternion q;
  node.matrixWorld.decompose(p, q, s);
  // The comparison is exact and by component, so q and −q do not match although they are the same
  // rotation.
  return p == position && q.x == quaternion.x && q.y == quaternion.y && q.z == quaternion.z && q.w == quaternion.w;
}

bool _renderedTransformIsCurrent(const SceneNode& node) {
  const SceneNode* parent = node.parent();
  // Ancestors are checked first, because the parent's stored world matrix is used as a factor
  // below and must itself be current.
  if (parent != nullptr && !_renderedTransformIsCurrent(*parent)) return false;
  // Without automatic updates the stored matrix is the source of truth, so position, quaternion
  // and scale are ignored and the next test passes.
  const Matrix4 local = node.matrixAutoUpdate ? Matrix4::compose(node.position, node.quaternion(), node.scale) : node.matrix;
  if (local != node.matrix) return false;
  const Matrix4 world = parent != nullptr ? parent->matrixWorld * local : local;
  return world == node.matrixWorld;
}

ordered_json describeGizmoTarget(const SceneNode& target) {
  return ordered_json{{"target_position", vec(target.position)}, {"target_quaternion", quat(target.quaternion())}};
}

std::vector<ordered_json> describeGizmoControls(PerspectiveCamera& camera, TransformControls& controls,
                                                const QRectF& viewRect, bool enabled) {
  std::vector<ordered_json> out;
  // Written as a negated comparison so that NaN edges are refused along with empty rectangles.
  if (!(viewRect.left() < viewRect.right() && viewRect.top() < viewRect.bottom())) return out;
  if (!enabled || !controls.visible || !controls.gizmo().visible) return out;
  SceneNode* object = controls.object();
  if (object == nullptr) return out;
  // If either node moved after its matrices were last computed, a projected point would not match
  // what is on screen, so no handle is reported.
  if (!_renderedTransformIsCurrent(*object) || !_renderedTransformIsCurrent(camera)) return out;
  if (!_cachedWorldPoseMatches(*object, controls.cachedWorldPosition(), controls.cachedWorldQuaternion())) return out;
  Vector3 cameraPosition, cameraScale;
  Quaternion cameraQuaternion;
  camera.matrixWorld.decompose(cameraPosition, cameraQuaternion, cameraScale);
  // The handles depend on where the camera was at the controls' last update; a camera moved since
  // then could leave them with another size or visibility.
  if (cameraPosition != controls.cachedCameraPosition()) return out;
  SceneNode& pickers = controls.pickGroup(controls.mode());
  // This is the target's origin on screen. The distance test and the drag direction below both
  // start from it.
  const std::optional<QPointF> centre = _project(controls.cachedWorldPosition(), camera, viewRect);
  if (!centre) return out;

  // Keeps hit points 8 pixels away from the view's edges. In a view narrower or lower than 16
  // pixels the edges cross over, and the range test below accepts no point.
  const QRectF inner(QPointF(viewRect.left() + 8, viewRect.top() + 8), QPointF(viewRect.right() - 8, viewRect.bottom() - 8));
  const QString modeName = platform::scene::transformModeName(controls.mode());
  const QString spaceName = platform::scene::transformSpaceName(controls.space());

  for (const QString& axis : {QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Z")}) {
    std::optional<QPointF> hitPoint;
    std::optional<QRectF> geometryBounds;
    const auto addBounds = [&](QPointF p) {
      // A rectangle with neither width nor height is null to Qt and united() ignores it, so the
      // point gets a tiny size to count.
      const QRectF tiny(p, QSizeF(0.001, 0.001));
      geometryBounds = geometryBounds ? geometryBounds->united(tiny) : tiny;
    };
    for (const auto& child : pickers.children()) {
      // The search ends at the first shape that yields a point, so the geometry bounds cover the
      // shapes examined up to then.
      if (hitPoint) break;
      if (child->name != axis || !axisShown(controls, axis) || child->kind() != NodeKind::mesh) continue;
      const auto& geometry = static_cast<const Mesh&>(*child).geometry;
      const platform::scene::BufferAttribute* position = geometry ? geometry->attribute(QStringLiteral("position")) : nullptr;
      if (position == nullptr || position->count() == 0) continue;
      const int count = position->count();
      Vector3 centroid;
      for (int i = 0; i < count; ++i) {
        const Vector3 v = position->vector3(i);
        centroid += v;
        // The centroid is summed in the shape's local coordinates; the world matrix is applied
        // just for projecting. Vertices that do not project are left out of the bounds but still
        // count towards the centroid.
        if (const auto p = _project(v.applyMatrix4(child->matrixWorld), camera, viewRect)) addBounds(*p);
      }
      centroid = centroid / float(count);
      std::vector<Vector3> candidates{centroid};
      // Thins out large meshes: 240 vertices give a step of 10 and 24 vertex candidates, while 30
      // vertices give a step of 1 and 30 candidates.
      const int stride = std::max(1, count / 24);
      // Points on the outline would tend to fail the neighbouring rays, so vertices are pulled a
      // tenth of the way to the centroid: a coordinate of 1.0 with the centroid at 0 becomes 0.9.
      for (int i = 0; i < count; i += stride) candidates.push_back(position->vector3(i) * 0.9f + centroid * 0.1f);
      for (const Vector3& candidate : candidates) {
        const std::optional<QPointF> p = _project(candidate.applyMatrix4(child->matrixWorld), camera, viewRect);
        if (!p) continue;
        if (!(p->x() >= inner.left() && p->x() < inner.right() && p->y() >= inner.top() && p->y() < inner.bottom())) continue;
        // Handles of different axes meet near the target, so points close to it are skipped: an
        // offset of (6, 8) is 10 pixels and is refused, (9, 12) is 15 and passes.
        if (std::hypot(p->x() - centre->x(), p->y() - centre->y()) < 12) continue;
        // The costliest test, with up to nine ray casts, comes last, after the cheap ones have
        // dropped most unsuitable points.
        if (!pickVerified(controls, camera, pickers, *p, viewRect, axis)) continue;
        hitPoint = p;
        break;
      }
    }
    // An axis without a confirmed point gets no entry, so the result may hold fewer than three.
    if (!hitPoint) continue;

    const int index = axis == QStringLiteral("X") ? 0 : axis == QStringLiteral("Y") ? 1 : 2;
    Vector3 direction(index == 0 ? 1.0f : 0.0f, index == 1 ? 1.0f : 0.0f, index == 2 ? 1.0f : 0.0f);
    // In local space the handles turn with the target, so the unit axis has to be turned into
    // world space as well.
    if (controls.space() == TransformSpace::local) direction = direction.applyQuaternion(controls.cachedWorldQuaternion());
    const Vector3 dragInSpace =
        controls.mode() == TransformMode::rotate ? direction.cross(controls.eye()).normalized() : direction;
    // The step is short so that perspective hardly bends the direction; its size drops out when
    // the offset is divided by its length.
    const std::optional<QPointF> q = _project(controls.cachedWorldPosition() + dragInSpace * 0.01f, camera, viewRect);
    if (!q) continue;
    const QPointF d = *q - *centre;
    const double length = std::hypot(d.x(), d.y());
    // A direction pointing almost straight at or away from the camera has next to no length on
    // screen, and dividing by it would give an arbitrary direction.
    if (length < 0.001) continue;

    const QString key = QStringLiteral("3d.gizmo.") + modeName + QStringLiteral(".") + axis;
    // "bounds" is a 6 × 6 square around the hit point, not the handle's extent: a hit at (200,
    // 150) gives x 197 and y 147. The extent goes into "geometry_bounds".
    ordered_json entry{{"id", ("key:" + key).toStdString()},
                       {"key", key.toStdString()},
                       {"identity", "explicit"},
                       {"kind", "gizmo"},
                       {"role", "gizmo"},
                       {"label", (modeName + QStringLiteral(" ") + axis).toStdString()},
                       {"axis", axis.toStdString()},
                       {"mode", modeName.toStdString()},
                       {"space", spaceName.toStdString()},
                       {"axis_world_direction", vec(direction)},
                       {"enabled", controls.enabled()},
                       {"visible", true},
                       {"bounds", _rect(QRectF(hitPoint->x() - 3, hitPoint->y() - 3, 6, 6))},
                       {"hit_point", point(*hitPoint)},
                       {"pick_verified", true}};
    if (geometryBounds) entry["geometry_bounds"] = _rect(*geometryBounds);
    // A unit vector in screen coordinates, with y growing downwards; multiplied by a number of
    // pixels, it gives the drag offset.
    entry["drag_direction"] = point(d / length);
    out.push_back(std::move(entry));
  }
  return out;
}

ordered_json describeArmViewport(const PerspectiveCamera& camera, const ArmViewportDiagnostics& viewport) {
  Vector3 position, scale;
  Quaternion quaternion;
  // The pose comes from the stored world matrix, so it includes the camera's parents and is as
  // recent as the last matrix update. Unlike the handle entries, this one is not withheld when
  // that matrix is out of date.
  camera.matrixWorld.decompose(position, quaternion, scale);
  ordered_json entry{{"id", "key:3d.viewport"},
                     {"key", "3d.viewport"},
                     {"identity", "explicit"},
                     {"kind", "viewport"},
                     {"role", "viewport"},
                     {"label", "3D view"},
                     {"visible", true},
                     {"enabled", true},
                     {"bounds", _rect(viewport.bounds)},
                     {"camera_position", vec(position)},
                     {"camera_quaternion", quat(quaternion)},
                     {"calibration_frame_visible", viewport.calibrationFrameVisible}};
  // Merges the target's two keys into the top level of the entry instead of nesting them.
  if (viewport.gizmoTarget != nullptr) entry.update(describeGizmoTarget(*viewport.gizmoTarget));
  if (viewport.gizmoControls != nullptr) {
    entry["transform_space"] = platform::scene::transformSpaceName(viewport.gizmoControls->space()).toStdString();
  }
  return entry;
}

}  // namespace core
