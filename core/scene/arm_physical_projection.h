#pragma once

// Where the arm is drawn on screen. For every mesh of the arm model a few support points (the
// vertices of its convex hull, or its bounding-box corners) are computed once per geometry on a
// background worker; `project` turns them into one normalised screen rectangle per mesh and
// reuses a mesh's rectangle while its model-view-projection matrix is unchanged.
//
//   ArmPhysicalProjection projection;
//   co_await projection.prepare(modelRoot);                   // hulls off the UI loop
//   auto rects = projection.project(*modelRoot, camera, isDecoration);
//   projection.clear();                                       // a new model: forget everything
//
// Normalised viewport coordinates: x 0 (left) .. 1 (right), y 0 (top) .. 1 (bottom). Everything
// but the hull computation runs on the UI loop; preparations finished after `clear` are dropped.

#include "platform/scene/scene_math.h"

#include <QPointF>
#include <QRectF>

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform::scene {
class MeshGeometry;
class PerspectiveCamera;
class SceneNode;
}  // namespace platform::scene

namespace core {

// The support points of one set of x, y, z triples: the hull's vertices when it has more than
// three distinct ones, else the eight corners of the points' box (x outermost, then y, then z);
// empty without points. Safe on any thread.
std::vector<float> armProjectionSupport(std::vector<float> xyz);

// The "position" values of a geometry as x, y, z triples (empty without that attribute).
std::vector<float> armProjectionPositions(const platform::scene::MeshGeometry& geometry);

// The normalised rectangle of `support` under the column-major matrix `m`, or none when it has
// no width, no height or no finite point. Points behind the camera are not clipped.
std::optional<QRectF> projectArmSupport(const std::vector<float>& support, const std::array<float, 16>& m);

class ArmPhysicalProjection {
 public:
  using Excluded = std::function<bool(const platform::scene::SceneNode&)>;

  ArmPhysicalProjection();
  ~ArmPhysicalProjection();
  ArmPhysicalProjection(const ArmPhysicalProjection&) = delete;
  ArmPhysicalProjection& operator=(const ArmPhysicalProjection&) = delete;

  // Computes, on a worker, the supports of every mesh geometry under `root` that has none yet.
  // The root and its geometries are read here, before the first wait. Done at once when there is
  // nothing to compute; results that arrive after `clear` (or the projection's end) are dropped.
  QCoro::Task<void> prepare(std::shared_ptr<platform::scene::SceneNode> root);

  // One rectangle per visible, not excluded mesh with a non-degenerate projection, in pre-order.
  // An invisible or excluded node hides its whole subtree. World matrices are brought up to date.
  std::vector<QRectF> project(platform::scene::SceneNode& root, platform::scene::PerspectiveCamera& camera,
                              const Excluded& excluded = {});

  // Forgets every support and cached rectangle; running preparations are dropped.
  void clear();

  // For tests and diagnostics.
  std::size_t supportCount() const;
  std::size_t hullCount() const;
  // How many rectangles the last `project` computed afresh (the others came from the cache).
  int recomputedLastTime() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The normalised screen position of a joint node's origin in the final picture (the camera's
// zoom and view window apply), or none when it is not finite or outside the view volume (each
// device coordinate within −1..1, both ends included).
std::optional<QPointF> projectJointOrigin(platform::scene::SceneNode& node, platform::scene::PerspectiveCamera& camera);

}  // namespace core
