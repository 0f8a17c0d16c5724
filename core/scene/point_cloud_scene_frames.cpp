/*
 * Turns pose matrices into overlay frames and works out how far back the camera must stand to show
 * a box or set of points. A frame is built in its own axes, then moved by the pose and the display
 * matrix; the extent points repeat that transform, so the camera can be fitted to what is drawn.
 * String keys let frame sets be compared without building them. An invalid pose is skipped alike
 * in key, build and extent. Nothing here keeps state: a built group is the caller's until it goes
 * to disposeOverlayFrameGroup.
 */
#include "core/scene/point_cloud_scene_frames.h"

#include "core/utils/index_subset.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_helpers.h"
#include "platform/scene/scene_node.h"
#include "platform/text/numbers.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>

namespace core {

using platform::clampChecked;
using platform::scene::Color;
using platform::scene::Group;
using platform::scene::Matrix4;
using platform::scene::Mesh;
using platform::scene::MeshGeometry;
using platform::scene::SceneNode;
using platform::scene::UnlitMaterial;
using platform::scene::Vector3;

namespace {

// Higher than the clouds' render orders of 1 to 3, so frames are drawn after them.
constexpr int kFrameRenderOrder = 8;

// Drops the alpha byte: 0xFF22C55E becomes 0x22C55E. Opacity is passed separately.
Color rgbOf(std::uint32_t argb) { return Color::fromHex(argb & 0xFFFFFFu); }

// Unlit, drawn over everything before it (no depth test, no depth writing).
std::shared_ptr<UnlitMaterial> overlayMaterial(std::uint32_t argb, std::optional<float> opacity = std::nullopt) {
  auto material = std::make_shared<UnlitMaterial>(rgbOf(argb));
  material->depthTest = false;
  material->depthWrite = false;
  if (opacity) {
    material->transparent = true;
    material->opacity = *opacity;
  }
  return material;
}

std::shared_ptr<Mesh> overlayMesh(std::shared_ptr<MeshGeometry> geometry, std::shared_ptr<UnlitMaterial> material,
                                  Vector3 position = {}) {
  auto mesh = std::make_shared<Mesh>(std::move(geometry), std::move(material));
  mesh->position = position;
  mesh->renderOrder = kFrameRenderOrder;
  return mesh;
}

// Indexes without checks, so the rows must have passed isValidPoseMatrix. Row 0, column 3, the x
// translation, lands at index 3.
Matrix4 rowsToMatrix(const PoseMatrixRows& rows) {
  std::array<float, 16> values{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) values[std::size_t(r * 4 + c)] = float(rows[std::size_t(r)][std::size_t(c)]);
  }
  return Matrix4::fromRows(values);
}

}  // namespace

// Groups may nest, so members are disposed recursively before the group itself; null members are
// skipped.
void disposeMaterial(const std::shared_ptr<platform::scene::Material>& material) {
  if (!material) return;
  if (material->kind() == platform::scene::MaterialKind::group) {
    for (const auto& member : static_cast<platform::scene::MaterialGroup&>(*material).members) disposeMaterial(member);
  }
  material->dispose();
}

// Tests shape and finiteness only. The sizes are checked before anything indexes the rows, and one
// NaN or infinity rejects the whole matrix.
bool isValidPoseMatrix(const std::optional<PoseMatrixRows>& matrix) {
  if (!matrix || matrix->size() != 4) return false;
  for (const auto& row : *matrix) {
    if (row.size() != 4) return false;
    for (double value : row) {
      if (!std::isfinite(value)) return false;
    }
  }
  return true;
}

// Maps base (x, y, z) to (x, z, -y), so the base's Z axis becomes the display's Y: (1, 2, 3) goes
// to (1, 3, -2).
Matrix4 robotBaseToDisplayMatrix() {
  return Matrix4::fromRows({1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1});
}

std::vector<SceneFrameOverlay> effectiveOverlayFrames(const std::vector<SceneFrameOverlay>& overlayFrames,
                                                      const std::optional<PoseMatrixRows>& fitMatrix) {
  std::vector<SceneFrameOverlay> frames = overlayFrames;
  // The fit goes last, after the caller's frames; an absent or invalid one leaves the list as it
  // was.
  if (isValidPoseMatrix(fitMatrix)) {
    SceneFrameOverlay fit;
    fit.label = QString::fromUtf8(kFitFrameLabel);
    fit.poseMatrix = fitMatrix;
    fit.color = 0xFF22C55E;
    fit.axisScale = 1;
    fit.showGhostGripper = false;
    frames.push_back(std::move(fit));
  }
  return frames;
}

// Ten significant digits hide smaller noise: 0.1 and 0.10000000001 give the same key.
QString poseMatrixKey(const PoseMatrixRows& matrix) {
  QStringList values;
  for (const auto& row : matrix) {
    for (double value : row) values << QString::number(value, 'g', 10);
  }
  return values.join(u',');
}

std::optional<QString> overlayFramesKey(const std::vector<SceneFrameOverlay>& effectiveFrames) {
  // No frames gives none, whereas frames that are all invalid give an empty string.
  if (effectiveFrames.empty()) return std::nullopt;
  QStringList frames;
  for (const SceneFrameOverlay& frame : effectiveFrames) {
    if (!isValidPoseMatrix(frame.poseMatrix)) continue;
    // An absent gripper width leaves its field empty, so its key differs from an explicit 40
    // although both open equally wide.
    frames << QStringList{frame.label,
                          QString::number(frame.color),
                          QString::number(frame.axisScale, 'g', 6),
                          frame.showGhostGripper ? QStringLiteral("true") : QStringLiteral("false"),
                          frame.gripperWidthMm ? QString::number(*frame.gripperWidthMm, 'g', 6) : QString(),
                          poseMatrixKey(*frame.poseMatrix)}
                  .join(u'|');
  }
  return frames.join(QStringLiteral("||"));
}

// A size of 0.5 gives 0.11; 0.1 is raised to 0.03 and 1.0 is cut to 0.18.
double overlayBaseAxisLength(double maxDimension) { return clampChecked(maxDimension * 0.22, 0.03, 0.18); }

double overlayOriginRadius(double axisLength) { return clampChecked(axisLength * 0.09, 0.005, 0.018); }

// Millimetres in, metres out: 60 gives 0.06, 100 is held at 0.08, and no width counts as 40,
// giving 0.04.
double ghostGripperOpening(std::optional<double> gripperWidthMm) {
  return clampChecked(gripperWidthMm.value_or(40.0) / 1000.0, 0.02, 0.08);
}

std::shared_ptr<Group> buildGhostGripper(std::uint32_t argb, std::optional<double> gripperWidthMm) {
  const float half = float(ghostGripperOpening(gripperWidthMm) / 2);
  auto gripper = std::make_shared<Group>();
  gripper->name = QStringLiteral("ghost_gripper");
  gripper->renderOrder = kFrameRenderOrder;
  // The palm's centre at -0.012 puts its front face at x = 0, the frame's origin.
  gripper->add(overlayMesh(MeshGeometry::box(0.024f, 0.055f, 0.02f), overlayMaterial(argb, 0.18f), {-0.012f, 0, 0}));
  for (const float side : {1.0f, -1.0f}) {
    // Half the finger's 0.008 thickness is added so that the inner faces sit exactly at the
    // opening. For 40 mm, half is 0.02, the centre 0.024 and the outer face 0.028.
    gripper->add(overlayMesh(MeshGeometry::box(0.1f, 0.008f, 0.016f), overlayMaterial(argb, 0.28f),
                             {0.046f, side * (half + 0.004f), 0}));
  }
  return gripper;
}

std::shared_ptr<Group> buildOverlayFrame(const SceneFrameOverlay& frame, double baseAxisLength) {
  // The caller must expect null for an invalid pose.
  if (!isValidPoseMatrix(frame.poseMatrix)) return nullptr;
  const double axisLength = frame.axisScale * baseAxisLength;
  auto group = std::make_shared<Group>();
  group->name = frame.label;
  group->renderOrder = kFrameRenderOrder;
  auto axes = platform::scene::makeAxesMarker(float(axisLength));
  // The marker brings its own material, so the overlay's depth settings are repeated here.
  axes->material->depthTest = false;
  axes->material->depthWrite = false;
  axes->renderOrder = kFrameRenderOrder;
  group->add(axes);
  const float radius = float(overlayOriginRadius(axisLength));
  group->add(overlayMesh(MeshGeometry::sphere(radius, 12, 12), overlayMaterial(frame.color)));
  if (frame.showGhostGripper) group->add(buildGhostGripper(frame.color, frame.gripperWidthMm));
  // The right-hand matrix applies first: the pose takes the frame into the robot base, then the
  // base is turned into display axes.
  group->applyMatrix4(robotBaseToDisplayMatrix() * rowsToMatrix(*frame.poseMatrix));
  return group;
}

void disposeOverlayFrameGroup(SceneNode& group) {
  // Detached first, so the scene no longer holds the group while its geometry and materials are
  // released.
  group.removeFromParent();
  group.traverse([](SceneNode& node) {
    if (node.kind() == platform::scene::NodeKind::mesh) {
      auto& mesh = static_cast<Mesh&>(node);
      if (mesh.geometry) mesh.geometry->dispose();
      disposeMaterial(mesh.material);
    } else if (node.kind() == platform::scene::NodeKind::line) {
      auto& line = static_cast<platform::scene::Line&>(node);
      if (line.geometry) line.geometry->dispose();
      disposeMaterial(line.material);
    }
  });
}

PointCloudBounds pointCloudBounds(const platform::scene::Box3& box) {
  PointCloudBounds bounds;
  bounds.box = box;
  bounds.center = box.center();
  const Vector3 size = box.size();
  const double largest = std::max({double(size.x), double(size.y), double(size.z)});
  // A single point has no extent; 0.2 keeps later axis lengths and distances usable.
  bounds.maxDimension = largest > 0 ? largest : 0.2;
  return bounds;
}

PointCloudCameraPlacement pointCloudCameraPlacement(Vector3 center, double extent, double fovDegrees) {
  // Written as a negation so that NaN takes the default as well as zero and negatives.
  if (!(extent > 0)) extent = 0.2;
  // Half the angle in radians, hence 360 and not 180.
  const double halfFov = fovDegrees * M_PI / 360.0;
  // The distance at which the extent fills the view, plus 15 percent. At 90 degrees an extent of
  // 0.5 gives 0.2875, while 0.2 gives 0.115 and is raised to 0.22 below.
  double d = extent <= 1e-6 ? 0.4 : extent / (2 * std::tan(halfFov)) * 1.15;
  d = std::max(d, 0.22);
  PointCloudCameraPlacement placement;
  placement.distance = d;
  placement.near = std::max(d / 200, 0.01);
  placement.far = std::max(40 * d, 10.0);
  // This offset is not of unit length: the eye stands about 1.52 times d from the centre.
  placement.eye = {float(center.x - 0.95 * d), float(center.y + 0.72 * d), float(center.z - 0.95 * d)};
  return placement;
}

std::vector<Vector3> overlayFrameExtentPoints(const SceneFrameOverlay& frame, double baseAxisLength) {
  if (!isValidPoseMatrix(frame.poseMatrix)) return {};
  const Matrix4 toDisplay = robotBaseToDisplayMatrix() * rowsToMatrix(*frame.poseMatrix);
  const float axis = float(frame.axisScale * baseAxisLength);
  // The origin and the three axis tips, still in the frame's own axes.
  std::vector<Vector3> local{{0, 0, 0}, {axis, 0, 0}, {0, axis, 0}, {0, 0, axis}};
  if (frame.showGhostGripper) {
    // Palm from x −0.024, fingers to x 0.096; the fingers' outer faces at ±(w/2 + 0.008).
    const float side = float(ghostGripperOpening(frame.gripperWidthMm) / 2 + 0.008);
    // These corners repeat sizes from buildGhostGripper, so the two must change together. In z the
    // palm's half depth of 0.01 covers the fingers' 0.008.
    for (const float x : {-0.024f, 0.096f}) {
      for (const float y : {-side, side}) {
        for (const float z : {-0.01f, 0.01f}) local.push_back({x, y, z});
      }
    }
  }
  for (Vector3& point : local) point = point.applyMatrix4(toDisplay);
  return local;
}

void uniteOverlayFrameExtent(platform::scene::Box3& box, const SceneFrameOverlay& frame, double baseAxisLength) {
  // An invalid pose yields no points and leaves the box unchanged.
  for (const Vector3& point : overlayFrameExtentPoints(frame, baseAxisLength)) box.expandByPoint(point);
}

std::vector<Vector3> framingSample(std::span<const float> xyz, std::size_t count) {
  // A trailing partial triple is dropped: 8 floats make 2 points.
  const std::size_t points = xyz.size() / 3;
  if (points == 0 || count == 0) return {};
  const IndexSubset subset{static_cast<std::int64_t>(points), static_cast<std::int64_t>(count)};
  std::vector<Vector3> sample;
  sample.reserve(std::size_t(subset.size()));
  for (std::int64_t j = 0; j < subset.size(); ++j) {
    const std::size_t i = std::size_t(subset.member(j));
    sample.push_back({xyz[i * 3], xyz[i * 3 + 1], xyz[i * 3 + 2]});
  }
  return sample;
}

platform::scene::Box3 armBoxNearContent(const platform::scene::Box3& arm, const platform::scene::Box3& content) {
  if (arm.isEmpty() || content.isEmpty()) return {};
  const Vector3 size = content.size();
  // Half the content's largest side, and at least 0.01. Content spanning 0 to 0.4, its largest
  // side, grows to -0.2 to 0.6, so an arm from -1 to 1 along that axis is cut to that range.
  const float reach = 0.5f * std::max({size.x, size.y, size.z, 0.02f});
  const Vector3 grow{reach, reach, reach};
  const platform::scene::Box3 near(content.min - grow, content.max + grow);
  // The overlap takes the larger minimum and the smaller maximum. Boxes that do not meet end up
  // with a minimum above the maximum, which counts as empty.
  const platform::scene::Box3 cut(arm.min.max(near.min), arm.max.min(near.max));
  return cut.isEmpty() ? platform::scene::Box3{} : cut;
}

PointCloudCameraPlacement pointCloudCameraPlacementForBox(const platform::scene::Box3& box, double fovDegrees,
                                                          double aspect) {
  const Vector3 size = box.size();
  // A box without size gives no angles to fit, so the default extent is used.
  if (box.isEmpty() || std::max({size.x, size.y, size.z}) <= 1e-6f) return pointCloudCameraPlacement(box.center(), 0, fovDegrees);
  const std::array<Vector3, 8> corners = box.corners();
  return pointCloudCameraPlacementForPoints(corners, box.center(), fovDegrees, aspect);
}

PointCloudCameraPlacement pointCloudCameraPlacementForPoints(std::span<const Vector3> points, Vector3 center,
                                                             double fovDegrees, double aspect) {
  if (points.size() < 2) return pointCloudCameraPlacement(center, 0, fovDegrees);
  // A viewport without height can give an infinite or NaN aspect, which would spoil every distance
  // below.
  if (!(aspect > 0) || !std::isfinite(aspect)) aspect = 1;
  // The camera's axes: back towards the eye, right and up on the picture.
  const Vector3 back = Vector3{-0.95f, 0.72f, -0.95f}.normalized();
  const Vector3 right = Vector3{0, 1, 0}.cross(back).normalized();
  const Vector3 up = back.cross(right);
  const double tanV = std::tan(fovDegrees * M_PI / 360.0);
  const double tanH = tanV * aspect;
  constexpr double kSpare = 1.06;
  // A point at (x, y) on the picture plane and z towards the eye is inside both angles from
  // distance z + |x|/tanH and z + |y|/tanV on.
  double d = 0.1;
  // The most demanding point decides. At 90 degrees and aspect 2, x = 0.4, y = 0.3 and z = 0.1
  // need 0.312 across and 0.418 upwards, so d becomes 0.418. The spare 6 percent applies to the
  // sideways parts only.
  for (const Vector3& point : points) {
    const Vector3 q = point - center;
    const double x = q.dot(right), y = q.dot(up), z = q.dot(back);
    d = std::max({d, z + kSpare * std::abs(x) / tanH, z + kSpare * std::abs(y) / tanV});
  }
  PointCloudCameraPlacement placement;
  placement.distance = d;
  placement.near = std::max(d / 200, 0.01);
  placement.far = std::max(40 * d, 10.0);
  placement.eye = center + back * float(d);
  return placement;
}

}  // namespace core
