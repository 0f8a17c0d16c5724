#pragma once

// What the point-cloud view draws besides the clouds, and how it frames them:
// - labelled coordinate frames given in the robot base frame (a fitted pose, grasp and place
//   poses, the end effector), each an axes marker with an origin sphere and optionally the
//   translucent ghost of a parallel gripper, drawn over the clouds whatever their depth;
// - the key that tells when the frames must be rebuilt;
// - the content's bounds and the camera placement that frames them.
// Display frame: Y up; robot base frame: Z up; robot base (x, y, z) is display (x, z, −y).

#include "platform/scene/bounds.h"
#include "platform/scene/color.h"
#include "platform/scene/scene_math.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::scene {
class Group;
class Material;
class SceneNode;
}  // namespace platform::scene

namespace core {

// A homogeneous transform as rows of numbers; element [r][c] is row r, column c, translation
// in the last column. Valid only as 4 rows of 4 finite numbers.
using PoseMatrixRows = std::vector<std::vector<double>>;

struct SceneFrameOverlay {
  QString label;
  std::optional<PoseMatrixRows> poseMatrix;  // robot base frame, metres
  std::uint32_t color = 0xFF22C55E;          // ARGB: origin sphere, ghost gripper, legend chip
  double axisScale = 1;                      // times the view's base axis length
  bool showGhostGripper = false;
  std::optional<double> gripperWidthMm;      // the ghost gripper's opening

  bool operator==(const SceneFrameOverlay&) const = default;
};

inline constexpr char kFitFrameLabel[] = "拟合坐标系";

// Present, exactly 4 rows of exactly 4 values, and every value finite.
bool isValidPoseMatrix(const std::optional<PoseMatrixRows>& matrix);

// Rows (1, 0, 0, 0), (0, 0, 1, 0), (0, −1, 0, 0), (0, 0, 0, 1).
platform::scene::Matrix4 robotBaseToDisplayMatrix();

// The frames followed, when the fit matrix is valid, by "拟合坐标系" (0xFF22C55E, scale 1, no
// ghost gripper).
std::vector<SceneFrameOverlay> effectiveOverlayFrames(const std::vector<SceneFrameOverlay>& overlayFrames,
                                                      const std::optional<PoseMatrixRows>& fitMatrix);

// The 16 values row by row, each to 10 significant digits, joined by ",".
QString poseMatrixKey(const PoseMatrixRows& matrix);
// None for an empty list; otherwise per frame with a valid matrix: label|ARGB decimal|axis scale
// (6 significant digits)|ghost flag|width in mm (6 significant digits, empty when none)|matrix
// key, the frames joined by "||". Changes below these precisions rebuild nothing.
std::optional<QString> overlayFramesKey(const std::vector<SceneFrameOverlay>& effectiveFrames);

// clamp(maximum dimension × 0.22, 0.03, 0.18) metres.
double overlayBaseAxisLength(double maxDimension);
// clamp(axis length × 0.09, 0.005, 0.018) metres.
double overlayOriginRadius(double axisLength);
// clamp((width, or 40 mm) / 1000, 0.02, 0.08) metres.
double ghostGripperOpening(std::optional<double> gripperWidthMm);

// A translucent palm and two fingers in frame coordinates: x the approach, y the closing
// direction; unlit, no depth test or writing, render order 8.
std::shared_ptr<platform::scene::Group> buildGhostGripper(std::uint32_t argb, std::optional<double> gripperWidthMm);

// One frame's group (render order 8) at robot-base-to-display × pose: an axes marker of
// axisScale × base axis length, an origin sphere (12 × 12) in the frame's colour and, when asked,
// the ghost gripper; none when the matrix is not valid.
std::shared_ptr<platform::scene::Group> buildOverlayFrame(const SceneFrameOverlay& frame, double baseAxisLength);

// Disposes a material; a material group's members first (recursively).
void disposeMaterial(const std::shared_ptr<platform::scene::Material>& material);

// Detaches a frame group and disposes every geometry and material in it (group members too).
void disposeOverlayFrameGroup(platform::scene::SceneNode& group);

// The content's bounds in display metres: the box, its centre and its largest side (0.2 when
// that is not positive).
struct PointCloudBounds {
  platform::scene::Box3 box;
  platform::scene::Vector3 center;
  double maxDimension = 0.2;
};
PointCloudBounds pointCloudBounds(const platform::scene::Box3& box);

// What one frame draws, in display metres: its origin, the tips of its axes (axis scale × base
// axis length) and, with a ghost gripper, the gripper's corners; nothing without a valid matrix.
std::vector<platform::scene::Vector3> overlayFrameExtentPoints(const SceneFrameOverlay& frame, double baseAxisLength);
// The same united into `box`.
void uniteOverlayFrameExtent(platform::scene::Box3& box, const SceneFrameOverlay& frame, double baseAxisLength);

// At most `count` of the positions (three floats a point) for the framing, chosen by index
// (IndexSubset), whatever order the cloud lists its objects in. A cloud's box is a loose stand-in for where its points are (a scatter of
// objects leaves most of it empty); framed by a sample of them, what is there fills the view.
std::vector<platform::scene::Vector3> framingSample(std::span<const float> xyz, std::size_t count = 4096);

// The part of the arm's box that counts for framing `content`: the arm near the content (within
// half the content's largest side of it), not the whole arm, so that showing the arm keeps the
// content large and still shows the arm where it meets the content. Empty when the arm is not
// near it (or either box is empty).
platform::scene::Box3 armBoxNearContent(const platform::scene::Box3& arm, const platform::scene::Box3& content);

// Where the camera goes to frame `center` with an extent: distance d = extent / (2 tan(fov/2))
// × 1.15 (0.4 for an extent of at most 1e−6, at least 0.22; an extent that is not positive
// counts 0.2), near max(d / 200, 0.01), far max(40 d, 10), eye (cx − 0.95 d, cy + 0.72 d,
// cz − 0.95 d).
struct PointCloudCameraPlacement {
  double distance = 0;
  double near = 0.01;
  double far = 10;
  platform::scene::Vector3 eye;
};
PointCloudCameraPlacement pointCloudCameraPlacement(platform::scene::Vector3 center, double extent,
                                                    double fovDegrees);

// The framing the view uses: from the same direction as above (eye − centre along (−0.95, 0.72,
// −0.95)), looking at the box's centre, from the nearest distance at which every corner of the
// box lies inside the vertical field of view and the horizontal one of a view of `aspect` (width
// / height), with 6 % to spare on the tighter side; at least 0.1 m (0.4 m for an empty or
// zero-size box). Near and far as above. So the box fills the view's width or its height,
// whichever it reaches first, whatever the view's shape.
PointCloudCameraPlacement pointCloudCameraPlacementForBox(const platform::scene::Box3& box, double fovDegrees,
                                                          double aspect);
// The same for points: looking at `center`, from the nearest distance at which every point lies
// inside both angles with 6 % to spare (at least 0.1 m); none or one point: the placement of an
// empty extent at `center`.
PointCloudCameraPlacement pointCloudCameraPlacementForPoints(std::span<const platform::scene::Vector3> points,
                                                             platform::scene::Vector3 center, double fovDegrees,
                                                             double aspect);

}  // namespace core
