/*
 * Builds the gizmo's meshes and turns mouse events into changes of the attached node's position,
 * rotation or scale. A mouse event becomes a pointer in normalised coordinates; hovering picks an
 * axis, a press stores the node's pose and the hit point on a drag plane, and a drag move
 * recomputes the pose from that stored start. Drawing and pointer steps share the poses cached by
 * updateMatrixWorld, so hover and press refresh them first. The names of the meshes tie a picked
 * mesh to its axis index.
 */
#include "platform/scene/transform_controls.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/pointer_router.h"
#include "platform/scene/raycaster.h"

#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace platform::scene {
namespace {

// The position in this array is the axis index, shared with kUnit, kAxisColour and axisHidden_, so
// the four must keep the same order.
const std::array<QString, 3> kAxes = {QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Z")};
const std::array<Vector3, 3> kUnit = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
const std::array<Vector3, 3> kAxisColour = {Vector3(0.9f, 0.12f, 0.12f), Vector3(0.2f, 0.8f, 0.2f), Vector3(0.15f, 0.35f, 1.0f)};
const Vector3 kHighlight(1.0f, 0.85f, 0.1f);
constexpr int kGizmoRenderOrder = 1000;
// Compared with the cosine between axis and eye: at 5° it is 0.996 and the handle hides, at 10° it
// is 0.985 and the handle stays.
constexpr float kAxisHideThreshold = 0.99f;

// Gives -1 for a name that is no axis; callers must test for it before indexing an array.
int axisIndex(const QString& axis) {
  for (int i = 0; i < 3; ++i) {
    if (kAxes[std::size_t(i)] == axis) return i;
  }
  return -1;
}

// Turns a shape built along +y onto the axis.
Euler alongAxis(int axis) {
  // A turn of -90° about z takes +y to +x; below, +90° about x takes +y to +z.
  if (axis == 0) return {0, 0, -kPi / 2};
  if (axis == 2) return {kPi / 2, 0, 0};
  return {};
}

// Turns a ring built in the XY plane (normal +z) so that its normal is the axis.
Euler aroundAxis(int axis) {
  // A turn of +90° about y takes +z to +x; below, -90° about x takes +z to +y.
  if (axis == 0) return {0, kPi / 2, 0};
  if (axis == 1) return {-kPi / 2, 0, 0};
  return {};
}

// Sweeps u round the ring and v round the tube. The first and last vertices of each circle
// coincide, so torus(0.5, 0.1, 4, 24) has 5 × 25 = 125 vertices and 4 × 24 × 2 = 192 triangles.
// Both segment counts must be above zero, as they are divisors.
std::shared_ptr<MeshGeometry> torus(float radius, float tube, int radialSegments, int tubularSegments) {
  std::vector<float> positions, normals;
  std::vector<std::uint32_t> indices;
  for (int j = 0; j <= radialSegments; ++j) {
    for (int i = 0; i <= tubularSegments; ++i) {
      const float u = float(i) / float(tubularSegments) * 2 * kPi;
      const float v = float(j) / float(radialSegments) * 2 * kPi;
      const Vector3 p((radius + tube * std::cos(v)) * std::cos(u), (radius + tube * std::cos(v)) * std::sin(u), tube * std::sin(v));
      // The normal points from the nearest point on the ring's centre line to the vertex.
      const Vector3 n = (p - Vector3(radius * std::cos(u), radius * std::sin(u), 0)).normalized();
      positions.insert(positions.end(), {p.x, p.y, p.z});
      normals.insert(normals.end(), {n.x, n.y, n.z});
    }
  }
  const std::uint32_t row = std::uint32_t(tubularSegments + 1);
  for (std::uint32_t j = 1; j <= std::uint32_t(radialSegments); ++j) {
    for (std::uint32_t i = 1; i <= std::uint32_t(tubularSegments); ++i) {
      // Corners of one quad, split into two triangles. With row = 25 and i = j = 1: a = 25, b = 0,
      // c = 1, d = 26.
      const std::uint32_t a = row * j + i - 1, b = row * (j - 1) + i - 1, c = row * (j - 1) + i, d = row * j + i;
      indices.insert(indices.end(), {a, b, d, b, c, d});
    }
  }
  auto geometry = std::make_shared<MeshGeometry>();
  geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues(positions, 3));
  geometry->setAttribute(QStringLiteral("normal"), BufferAttribute::fromValues(normals, 3));
  geometry->setIndex(indices);
  geometry->computeBoundingBox();
  geometry->computeBoundingSphere();
  return geometry;
}

std::shared_ptr<Mesh> placed(std::shared_ptr<MeshGeometry> geometry, std::shared_ptr<Material> material, Vector3 position,
                             Euler rotation) {
  auto mesh = std::make_shared<Mesh>(std::move(geometry), std::move(material));
  mesh->position = position;
  mesh->setRotation(rotation);
  return mesh;
}

// Rounds to the nearest multiple of step, halves away from zero: 0.75 with step 0.5 gives 1.0. A
// step of zero or less leaves the value as it is.
float snapped(float value, float step) { return step > 0 ? std::round(value / step) * step : value; }

}  // namespace

QString transformModeName(TransformMode mode) {
  switch (mode) {
    case TransformMode::rotate: return QStringLiteral("rotate");
    case TransformMode::scale: return QStringLiteral("scale");
    case TransformMode::translate: break;
  }
  return QStringLiteral("translate");
}

QString transformSpaceName(TransformSpace space) {
  return space == TransformSpace::local ? QStringLiteral("local") : QStringLiteral("world");
}

TransformControls::TransformControls(std::shared_ptr<PerspectiveCamera> camera, QWidget* inputArea)
    : SceneNode(NodeKind::group), camera_(std::move(camera)), inputArea_(inputArea) {
  gizmo_ = std::make_shared<Group>();
  gizmo_->name = QStringLiteral("gizmo");
  add(gizmo_);

  // One material serves all pick meshes, since they are never drawn or highlighted.
  auto invisible = std::make_shared<UnlitMaterial>();
  invisible->visible = false;
  invisible->transparent = true;
  invisible->opacity = 0;
  // The sizes fit together along the axis: the shaft covers 0 to 0.5, the arrow or knob sits
  // around 0.55, and the pick cone reaches from 0 to 0.6, much wider than the shaft so that it is
  // easier to hit.
  auto pickCone = MeshGeometry::cylinder(0.2f, 0, 0.6f, 4);
  auto pickRing = torus(0.5f, 0.1f, 4, 24);
  auto shaft = MeshGeometry::cylinder(0.0075f, 0.0075f, 0.5f, 6);
  auto arrow = MeshGeometry::cylinder(0, 0.04f, 0.1f, 12);
  auto knob = MeshGeometry::box(0.08f, 0.08f, 0.08f);
  auto ring = torus(0.5f, 0.0075f, 3, 64);

  for (int m = 0; m < 3; ++m) {
    // The enum's values 0, 1 and 2 index handles_ and pickers_, so a reordered TransformMode stays
    // consistent only while it has exactly these three values.
    const auto mode = TransformMode(m);
    handles_[std::size_t(m)] = std::make_shared<Group>();
    handles_[std::size_t(m)]->name = transformModeName(mode);
    pickers_[std::size_t(m)] = std::make_shared<Group>();
    pickers_[std::size_t(m)]->name = transformModeName(mode) + QStringLiteral("-picker");
    gizmo_->add(handles_[std::size_t(m)]);
    gizmo_->add(pickers_[std::size_t(m)]);
    for (int a = 0; a < 3; ++a) {
      // One material per mode and axis, so that updateHandles can highlight an axis without
      // recolouring the others; a shaft and its tip share it.
      auto material = std::make_shared<UnlitMaterial>(Color(kAxisColour[std::size_t(a)].x, kAxisColour[std::size_t(a)].y,
                                                             kAxisColour[std::size_t(a)].z));
      // Without the depth test the handles stay visible even when the attached node's own surface
      // lies in front of them.
      material->depthTest = false;
      material->depthWrite = false;
      material->transparent = true;
      material->toneMapped = false;
      material->side = Side::both;
      parts_.push_back({kAxes[std::size_t(a)], material, kAxisColour[std::size_t(a)]});
      const Vector3 dir = kUnit[std::size_t(a)];
      std::vector<std::shared_ptr<Mesh>> visible;
      std::shared_ptr<Mesh> pick;
      if (mode == TransformMode::rotate) {
        visible.push_back(placed(ring, material, {}, aroundAxis(a)));
        pick = placed(pickRing, invisible, {}, aroundAxis(a));
      } else {
        visible.push_back(placed(shaft, material, dir * 0.25f, alongAxis(a)));
        visible.push_back(mode == TransformMode::translate ? placed(arrow, material, dir * 0.55f, alongAxis(a))
                                                           : placed(knob, material, dir * 0.55f, alongAxis(a)));
        pick = placed(pickCone, invisible, dir * 0.3f, alongAxis(a));
      }
      for (auto& mesh : visible) {
        // updateHandles looks the axis up by this name, as pointerHover does with the pick mesh's
        // name.
        mesh->name = kAxes[std::size_t(a)];
        mesh->renderOrder = kGizmoRenderOrder;
        handles_[std::size_t(m)]->add(mesh);
      }
      pick->name = kAxes[std::size_t(a)];
      pick->visible = false;
      pickers_[std::size_t(m)]->add(pick);
    }
  }
  // Stays hidden until updateHandles finds an attached node.
  gizmo_->visible = false;

  if (inputArea) {
    // Qt sends move events with no button held only when mouse tracking is on, and hovering
    // depends on them.
    inputArea->setMouseTracking(true);
    input_ = PointerRouter::of(inputArea).events().listen([this](QEvent* e) { handleInput(e); });
  }
}

TransformControls::~TransformControls() = default;

// Follows each event with a plain "change", so a listener that only redraws needs just that one
// type. "change" itself is not doubled.
void TransformControls::dispatch(const QString& type, QVariant value) {
  events_.add({type, std::move(value)});
  if (type != QLatin1String("change")) events_.add({QStringLiteral("change"), {}});
}

// Shares ownership of the node. The gizmo moves to it on the next updateMatrixWorld; a null node
// hides the gizmo then.
void TransformControls::attach(std::shared_ptr<SceneNode> object) {
  object_ = std::move(object);
  dispatch(QStringLiteral("object-changed"));
}

void TransformControls::detach() {
  // The node goes first, so "axis-changed" is sent when object() is already null.
  object_.reset();
  setAxis(std::nullopt);
  dispatch(QStringLiteral("object-changed"));
}

void TransformControls::setMode(TransformMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  dispatch(QStringLiteral("mode-changed"), transformModeName(mode));
}

void TransformControls::setSpace(TransformSpace space) {
  if (space == space_) return;
  space_ = space;
  dispatch(QStringLiteral("space-changed"), transformSpaceName(space));
}

void TransformControls::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  dispatch(QStringLiteral("enabled-changed"), enabled);
}

// Like the other setters, returns silently when nothing changes and stores the value before
// sending the event. Hovering calls this on each mouse move, so the early return keeps the events
// down to real changes.
void TransformControls::setAxis(std::optional<QString> axis) {
  if (axis == axis_) return;
  axis_ = std::move(axis);
  dispatch(QStringLiteral("axis-changed"), axis_ ? QVariant(*axis_) : QVariant());
}

void TransformControls::setDragging(bool dragging) {
  if (dragging == dragging_) return;
  dragging_ = dragging;
  dispatch(QStringLiteral("dragging-changed"), dragging);
}

// Order matters: the node's and camera's world matrices are refreshed, then decomposed into the
// cache, then the handles are placed from it. Without a parent the parent pose falls back to its
// defaults; without a node the last cached node pose stays.
void TransformControls::updateMatrixWorld(bool force) {
  if (object_) {
    object_->updateWorldMatrix(true, false);
    Vector3 parentPosition, parentScale{1, 1, 1};
    Quaternion parentQuaternion;
    if (SceneNode* parent = object_->parent()) parent->matrixWorld.decompose(parentPosition, parentQuaternion, parentScale);
    parentPosition_ = parentPosition;
    parentQuaternion_ = parentQuaternion;
    parentScale_ = parentScale;
    object_->matrixWorld.decompose(worldPosition_, worldQuaternion_, worldScale_);
  }
  camera_->updateWorldMatrix(true, false);
  Vector3 cameraScale;
  camera_->matrixWorld.decompose(cameraPosition_, cameraQuaternion_, cameraScale);
  const Vector3 towardsCamera = cameraPosition_ - worldPosition_;
  // A camera exactly at the node gives no direction to normalise, so +z stands in.
  eye_ = towardsCamera.lengthSq() > 0 ? towardsCamera.normalized() : Vector3(0, 0, 1);
  updateHandles();
  // Comes last so that the gizmo's new position, rotation and scale enter its world matrices in
  // this same pass.
  SceneNode::updateMatrixWorld(force);
}

void TransformControls::updateHandles() {
  gizmo_->visible = object_ != nullptr;
  for (int m = 0; m < 3; ++m) handles_[std::size_t(m)]->visible = m == int(mode_);
  // A world position is stored as a local one, which is correct only while the controls and their
  // ancestors are untransformed.
  gizmo_->position = worldPosition_;
  const bool local = space_ == TransformSpace::local || mode_ == TransformMode::scale;
  // An arrow that points (almost) at the camera cannot be dragged along: its ray would meet the
  // drag plane far away. It is hidden and not picked.
  for (int a = 0; a < 3; ++a) {
    const Vector3 dir = local ? kUnit[std::size_t(a)].applyQuaternion(worldQuaternion_) : kUnit[std::size_t(a)];
    // The absolute value also hides an axis pointing straight away from the camera. Rotation rings
    // are never hidden.
    axisHidden_[std::size_t(a)] = mode_ != TransformMode::rotate && std::abs(dir.dot(eye_)) > kAxisHideThreshold;
  }
  for (const auto& handle : handles_[std::size_t(mode_)]->children()) {
    const int a = axisIndex(handle->name);
    handle->visible = a < 0 || !axisHidden_[std::size_t(a)];
  }
  gizmo_->setQuaternion(local ? worldQuaternion_ : Quaternion());
  // The same size on screen at any distance.
  const float distance = worldPosition_.distanceTo(cameraPosition_);
  // Half the field of view in radians gives the visible height per unit of distance. With fov 50,
  // zoom 1 and distance 10: 10 × 1.9 × tan 25° ≈ 8.86, and with size 1 the scale is about 2.2.
  const float factor = distance * std::min(1.9f * std::tan(kPi * camera_->fov / 360) / camera_->zoom, 7.0f);
  // The lower bound keeps the scale above zero when the camera sits on the node or size is 0, as a
  // zero scale has no inverse matrix.
  const float s = std::max(factor * size / 4, 1e-6f);
  gizmo_->scale = Vector3(s, s, s);
  for (HandlePart& part : parts_) {
    const bool lit = axis_ && *axis_ == part.axis;
    // Starts from the stored colour on each pass, so a highlight vanishes by itself once the axis
    // changes.
    const Vector3 c = lit ? kHighlight : part.color;
    part.material->color = Color(c.x, c.y, c.z);
    part.material->opacity = dragging_ && !lit ? 0.35f : 1.0f;
  }
}

std::optional<Vector3> TransformControls::dragPlaneHit(const Pointer& pointer) const {
  const int a = axis_ ? axisIndex(*axis_) : -1;
  if (a < 0) return std::nullopt;
  // Translate and scale drag in the plane through the axis that faces the camera most; rotate in
  // the plane facing the camera.
  Vector3 normal = Vector3(0, 0, 1).applyQuaternion(cameraQuaternion_);
  if (mode_ != TransformMode::rotate) {
    const bool local = space_ == TransformSpace::local || mode_ == TransformMode::scale;
    const Vector3 dir = local ? kUnit[std::size_t(a)].applyQuaternion(worldQuaternion_) : kUnit[std::size_t(a)];
    // This is the eye direction with its part along the axis removed. For axis (1, 0, 0) and eye
    // (0.6, 0, 0.8) it is (0, 0, 0.8), so the normal is +z. It shrinks to nothing when the axis
    // points at the eye, and then the camera-facing normal is kept.
    const Vector3 inPlane = dir.cross(eye_.cross(dir));
    if (inPlane.length() > 1e-6f) normal = inPlane.normalized();
  }
  Raycaster raycaster;
  raycaster.setFromCamera(pointer.ndc, *camera_);
  const Ray& ray = raycaster.ray;
  const float denominator = normal.dot(ray.direction);
  // The ray runs parallel to the plane, so there is no single meeting point.
  if (std::abs(denominator) < 1e-8f) return std::nullopt;
  const float t = normal.dot(worldPosition_ - ray.origin) / denominator;
  // Rejects a plane behind the ray's origin; written as a negation so that NaN fails too.
  if (!(t >= 0) || !std::isfinite(t)) return std::nullopt;
  return ray.at(t);
}

void TransformControls::pointerHover(const Pointer& pointer) {
  // During a drag the axis must stay fixed, even when the pointer leaves the handle.
  if (!object_ || dragging_) return;
  updateMatrixWorld(true);
  Raycaster raycaster;
  raycaster.setFromCamera(pointer.ndc, *camera_);
  std::optional<QString> axis;
  for (const Intersection& hit : raycaster.intersectObject(*pickers_[std::size_t(mode_)], true)) {
    const int a = hit.object ? axisIndex(hit.object->name) : -1;
    // Skipping a hidden axis, rather than stopping, lets a pick mesh behind it be chosen.
    if (a < 0 || axisHidden_[std::size_t(a)]) continue;
    axis = hit.object->name;
    break;
  }
  setAxis(axis);
}

void TransformControls::pointerDown(const Pointer& pointer) {
  // The axis must already be set by a hover at the same spot.
  if (!object_ || dragging_ || pointer.button != 0 || !axis_) return;
  updateMatrixWorld(true);
  const auto hit = dragPlaneHit(pointer);
  if (!hit) return;
  object_->updateMatrixWorld();
  if (SceneNode* parent = object_->parent()) parent->updateMatrixWorld();
  // Every move is computed from these start values, not from the previous move, so rounding errors
  // and snapping do not add up during a drag.
  positionStart_ = object_->position;
  quaternionStart_ = object_->quaternion();
  scaleStart_ = object_->scale;
  worldPositionStart_ = worldPosition_;
  worldQuaternionStart_ = worldQuaternion_;
  pointStart_ = *hit - worldPositionStart_;
  // Set only after the start values are stored, so listeners and later moves find them complete.
  setDragging(true);
  dispatch(QStringLiteral("mouseDown"), transformModeName(mode_));
}

void TransformControls::pointerMove(const Pointer& pointer) {
  if (!object_ || !axis_ || !dragging_ || pointer.button != -1) return;
  const int a = axisIndex(*axis_);
  const auto hit = dragPlaneHit(pointer);
  if (!hit || a < 0) return;
  // Measured from the node's starting position, like pointStart_, although the node has moved
  // since.
  const Vector3 pointEnd = *hit - worldPositionStart_;
  SceneNode& object = *object_;
  const bool local = space_ == TransformSpace::local;

  if (mode_ == TransformMode::translate) {
    Vector3 offset = pointEnd - pointStart_;
    // In local space the offset is turned into the node's axes, so that clearing the other two
    // components leaves movement along the node's own axis.
    if (local) offset = offset.applyQuaternion(worldQuaternionStart_.inverse());
    for (int c = 0; c < 3; ++c) {
      if (c != a) offset[c] = 0;
    }
    // Brings the offset into the parent's frame, in which position is stored. With a parent scaled
    // by 2, a world offset of 2 then becomes 1.
    offset = local ? offset.applyQuaternion(quaternionStart_) : offset.applyQuaternion(parentQuaternion_.inverse());
    offset = Vector3(offset.x / parentScale_.x, offset.y / parentScale_.y, offset.z / parentScale_.z);
    Vector3 position = positionStart_ + offset;
    if (translationSnap && *translationSnap > 0) {
      if (local) {
        // Snaps the coordinate along the node's axis, counted from the parent's origin and not
        // from the drag's start: with step 0.5, 1.3 becomes 1.5.
        position = position.applyQuaternion(quaternionStart_.inverse());
        position[a] = snapped(position[a], *translationSnap);
        position = position.applyQuaternion(quaternionStart_);
      } else {
        // Snap the world coordinate (an untransformed parent assumed beyond its translation).
        position += parentPosition_;
        position[a] = snapped(position[a], *translationSnap);
        position -= parentPosition_;
      }
    }
    object.position = position;
  } else if (mode_ == TransformMode::scale) {
    const Quaternion inverse = worldQuaternionStart_.inverse();
    const Vector3 from = pointStart_.applyQuaternion(inverse), to = pointEnd.applyQuaternion(inverse);
    Vector3 factor(1, 1, 1);
    // The factor is the ratio of distances from the centre along the axis: from 0.5 to 1.0 doubles
    // the scale. Crossing the centre makes it negative and mirrors the node. A start too close to
    // the centre leaves it at 1.
    if (std::abs(from[a]) > 1e-9f) factor[a] = to[a] / from[a];
    Vector3 scale = scaleStart_.multiply(factor);
    if (scaleSnap && *scaleSnap > 0) {
      scale[a] = snapped(scale[a], *scaleSnap);
      // A scale of zero would flatten the node and leave nothing to multiply in a later drag, so
      // one step is used instead.
      if (scale[a] == 0) scale[a] = *scaleSnap;
    }
    object.scale = scale;
  } else {
    const Vector3 offset = pointEnd - pointStart_;
    Vector3 axisWorld = local ? kUnit[std::size_t(a)].applyQuaternion(worldQuaternionStart_) : kUnit[std::size_t(a)];
    // The direction in which the node's near side moves when it turns positively about the axis,
    // so that side follows the pointer.
    const Vector3 tangent = axisWorld.cross(eye_);
    float angle = 0;
    Vector3 rotationAxis = kUnit[std::size_t(a)];
    bool inPlane = tangent.length() < 1e-6f;
    if (!inPlane) {
      // Moving the pointer across the axis turns about it, 20 radians per world unit at unit distance.
      const float speed = 20 / worldPosition_.distanceTo(cameraPosition_);
      // At distance 10 the speed is 2, so 0.5 units along the tangent turns the node by 1 radian.
      angle = offset.dot(tangent.normalized()) * speed;
    } else {
      // Looking along the axis: the angle the pointer swept around the centre.
      const Vector3 s = pointStart_.normalized(), e = pointEnd.normalized();
      // Rounding can push the dot product slightly past 1, where acos gives NaN; the clamp
      // prevents it.
      angle = std::acos(std::clamp(s.dot(e), -1.0f, 1.0f));
      // Makes a counter-clockwise sweep, as seen from the camera, positive. With eye +z, from +x
      // to +y, e × s is -z and the angle stays +90°.
      if (e.cross(s).dot(eye_) >= 0) angle = -angle;
      rotationAxis = eye_;
    }
    // Snaps the angle turned since the drag began, not the node's resulting orientation.
    if (rotationSnap && *rotationSnap > 0) angle = snapped(angle, *rotationSnap);
    if (local && !inPlane) {
      // Multiplying on the right turns about the node's own axis; the branch below multiplies on
      // the left, about an axis in the parent's frame.
      object.setQuaternion((quaternionStart_ * Quaternion::fromAxisAngle(rotationAxis, angle)).normalized());
    } else {
      if (!inPlane) rotationAxis = axisWorld;
      rotationAxis = rotationAxis.applyQuaternion(parentQuaternion_.inverse());
      object.setQuaternion((Quaternion::fromAxisAngle(rotationAxis.normalized(), angle) * quaternionStart_).normalized());
    }
  }
  dispatch(QStringLiteral("change"));
  // Sent for each dragged move, even if snapping left the pose unchanged.
  dispatch(QStringLiteral("objectChange"));
}

void TransformControls::pointerUp(const Pointer& pointer) {
  if (pointer.button != 0) return;
  // Goes out before the state is cleared, so the drag and its axis are still set at that moment.
  if (dragging_ && axis_) dispatch(QStringLiteral("mouseUp"), transformModeName(mode_));
  setDragging(false);
  setAxis(std::nullopt);
}

void TransformControls::handleInput(QEvent* event) {
  if (!enabled_ || !inputArea_) return;
  const QSizeF size = inputArea_->size();
  // Both dimensions are divisors below.
  if (size.width() <= 0 || size.height() <= 0) return;
  auto pointerOf = [&](const QMouseEvent* e, int button) {
    // Maps pixels to -1..1 and flips y, which grows downwards in Qt. In an 800 × 600 widget, (600,
    // 150) becomes (0.5, 0.5).
    const QPointF p = e->position();
    return Pointer{Vector2(float(p.x() / size.width() * 2 - 1), float(1 - p.y() / size.height() * 2)), button};
  };
  auto buttonOf = [](Qt::MouseButton b) { return b == Qt::LeftButton ? 0 : b == Qt::MiddleButton ? 1 : b == Qt::RightButton ? 2 : 3; };
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      // Hovering first sets the axis under the press, even if no move came before it.
      pointerHover(pointerOf(e, -1));
      pointerDown(pointerOf(e, buttonOf(e->button())));
      break;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      // Only one of the two acts: hovering returns during a drag, moving returns outside one.
      pointerHover(pointerOf(e, -1));
      pointerMove(pointerOf(e, -1));
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      pointerUp(pointerOf(e, buttonOf(e->button())));
      break;
    }
    default:
      break;
  }
}

}  // namespace platform::scene
