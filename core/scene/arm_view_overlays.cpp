/*
 * Turns optional poses into marker placement, and a screen point into a joint number. Pose data is
 * first reduced to comparable value records, with none for unusable input; the place functions
 * then hide the marker on none or write position and quaternion to it. The VR marker is converted
 * from base to scene coordinates here, while the camera frame arrives already converted from
 * computeCalibrationCameraFrameTransform. Picking keeps no state and refreshes the world matrices
 * itself before it casts the ray.
 */
#include "core/scene/arm_view_overlays.h"

#include "core/scene/arm_scene_frames.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/raycaster.h"
#include "platform/scene/scene_node.h"

#include <numbers>

namespace core {

using platform::ordered_json;
using platform::scene::Color;
using platform::scene::Group;
using platform::scene::Mesh;
using platform::scene::MeshGeometry;
using platform::scene::Quaternion;
using platform::scene::SceneNode;
using platform::scene::UnlitMaterial;
using platform::scene::Vector3;

namespace {

// A missing key, a null and a value of another type such as a string all give none, so callers
// need no type checks of their own.
std::optional<double> numberAt(const ordered_json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace

std::optional<ArmPoseRecord> vrFrameInput(const std::optional<ordered_json>& pose) {
  if (!pose || !pose->is_object()) return std::nullopt;
  const std::optional<double> x = numberAt(*pose, "x");
  const std::optional<double> qw = numberAt(*pose, "qw");
  if (!x || !qw) return std::nullopt;
  // The record starts with qw and ends with the position; the initialiser is positional, so this
  // order must follow the struct's fields.
  return ArmPoseRecord{*qw,
                       numberAt(*pose, "qx").value_or(0),
                       numberAt(*pose, "qy").value_or(0),
                       numberAt(*pose, "qz").value_or(0),
                       *x,
                       numberAt(*pose, "y").value_or(0),
                       numberAt(*pose, "z").value_or(0)};
}

std::optional<ArmPoseRecord> feedbackPoseInput(const std::optional<Pose>& pose) {
  if (!pose) return std::nullopt;
  return ArmPoseRecord{pose->qw, pose->qx, pose->qy, pose->qz, pose->x, pose->y, pose->z};
}

void addSingleAxis(Group& group, Vector3 axis, std::uint32_t colour, float length, float radius) {
  auto material = std::make_shared<UnlitMaterial>(Color::fromHex(colour));
  material->depthTest = false;
  auto cylinder = std::make_shared<Mesh>(MeshGeometry::cylinder(radius, radius, length, 12), material);
  // The mesh is centred on its own position, so half the axis vector makes it start at the group's
  // origin: for (0.05, 0, 0) the centre is at 0.025 and the cylinder spans 0 to 0.05.
  cylinder->position = axis * 0.5f;
  // The unturned cylinder stands along Y, so a Y axis needs no rotation. X is reached by a quarter
  // turn about Z, and Z by a quarter turn about X; the sign of the turn does not matter because
  // both ends have the same radius.
  if (axis.x != 0) {
    cylinder->setRotation(0, 0, float(std::numbers::pi / 2));
  } else if (axis.z != 0) {
    cylinder->setRotation(float(std::numbers::pi / 2), 0, 0);
  }
  group.add(cylinder);
}

void addThickAxes(Group& group, float length, float radius) {
  addSingleAxis(group, Vector3(length, 0, 0), 0x8B0000, length, radius);
  addSingleAxis(group, Vector3(0, length, 0), 0x00FF00, length, radius);
  addSingleAxis(group, Vector3(0, 0, length), 0x00008B, length, radius);
}

std::shared_ptr<Group> makeVrFrameMarker() {
  auto group = std::make_shared<Group>();
  group->name = QStringLiteral("vr_frame_marker");
  group->visible = false;
  addThickAxes(*group, 0.05f, 0.005f);
  auto material = std::make_shared<UnlitMaterial>(Color(1, 1, 1));
  material->transparent = true;
  material->opacity = 0.4f;
  group->add(std::make_shared<Mesh>(MeshGeometry::sphere(0.03f, 5, 5), material));
  return group;
}

std::shared_ptr<Group> makeCalibrationFrameMarker() {
  auto group = std::make_shared<Group>();
  group->name = QStringLiteral("calibration_frame_marker");
  group->visible = false;
  addThickAxes(*group, 0.04f, 0.0035f);
  return group;
}

void placeVrFrameMarker(SceneNode& marker, const std::optional<ArmPoseRecord>& record) {
  marker.visible = record.has_value();
  // A hidden marker keeps its last pose, which is overwritten before it is shown again with a new
  // record.
  if (!record) return;
  const Vec3d p = baseToScenePosition({record->x, record->y, record->z});
  // The record holds w first, but the conversion and the Quaternion constructor take x, y, z, w.
  const QuatXyzw q = baseToSceneOrientation({record->qx, record->qy, record->qz, record->qw});
  marker.position = Vector3(float(p[0]), float(p[1]), float(p[2]));
  // Normalised after narrowing to float, so neither rounding nor a sent quaternion that is not of
  // unit length distorts the marker.
  marker.setQuaternion(Quaternion(float(q[0]), float(q[1]), float(q[2]), float(q[3])).normalized());
}

void placeCalibrationFrameMarker(SceneNode& marker, const std::optional<CalibrationCameraFrameTransform>& transform) {
  marker.visible = transform.has_value();
  if (!transform) return;
  const CalibrationCameraDisplayPose& p = transform->displayPose;
  marker.position = Vector3(float(p.x), float(p.y), float(p.z));
  marker.setQuaternion(Quaternion(float(p.qx), float(p.qy), float(p.qz), float(p.qw)));
}

std::optional<CalibrationFrameInput> calibrationFrameInput(
    bool shown, const std::optional<Pose>& pose, const platform::AsyncValue<std::optional<CalibrationResult>>& result) {
  // Loading is ruled out before the held value is looked at, so a value kept from before a reload
  // would not be drawn.
  if (!shown || !pose || result.isLoading()) return std::nullopt;
  const std::optional<CalibrationResult>* held = result.valueOrNull();
  // Three separate absences end here: no value held, a value that is an empty result, and a result
  // without a matrix.
  if (held == nullptr || !held->has_value() || !(*held)->gripperToCameraMatrix) return std::nullopt;
  return CalibrationFrameInput{*pose, *(*held)->gripperToCameraMatrix};
}

void applyCalibrationFrame(SceneNode& marker, const std::optional<CalibrationFrameInput>& input) {
  if (!input) {
    marker.visible = false;
    return;
  }
  // A matrix that is not 4 × 4 or not finite yields no transform, which hides the marker just as
  // missing input does.
  placeCalibrationFrameMarker(marker, computeCalibrationCameraFrameTransform(input->pose, input->matrix));
}

std::optional<int> pickJointAt(platform::scene::PerspectiveCamera& camera,
                               const std::vector<std::pair<int, SceneNode*>>& jointNodes,
                               platform::scene::Vector2 ndc) {
  if (jointNodes.empty()) return std::nullopt;
  // The matrices are refreshed before the ray is set up, so the pick follows the current poses
  // even if no frame was drawn since they changed.
  camera.updateWorldMatrix(true, false);
  platform::scene::Raycaster raycaster;
  raycaster.setFromCamera(ndc, camera);
  std::vector<SceneNode*> roots;
  for (const auto& [joint, node] : jointNodes) {
    if (node != nullptr) {
      node->updateWorldMatrix(true, true);
      roots.push_back(node);
    }
  }
  for (const platform::scene::Intersection& hit : raycaster.intersectObjects(roots, true)) {
    // Climbing from the hit part upwards finds the innermost joint first: if joint 3's node hangs
    // below joint 2's, a mesh under joint 3 returns 3, although joint 2 is an ancestor too. Null
    // entries in the list cannot match, because the climb stops at null.
    for (const SceneNode* node = hit.object; node != nullptr; node = node->parent()) {
      for (const auto& [joint, bound] : jointNodes) {
        if (bound == node) return joint;
      }
    }
  }
  return std::nullopt;
}

}  // namespace core
