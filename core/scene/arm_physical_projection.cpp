/*
 * Projects the meshes of a scene graph to screen rectangles through two caches in one shared state
 * object: support points per geometry and the last rectangle per mesh id. `prepare` copies vertex
 * positions, lets a worker reduce them and stores the results if the generation counter has not
 * moved on. `project` computes a missing support itself, so calling `prepare` first saves time on
 * the UI loop but does not change the result. `clear` and the destructor raise the generation,
 * which marks a suspended preparation as stale. `projectJointOrigin` stands apart and uses none of
 * this state.
 */
#include "core/scene/arm_physical_projection.h"

#include "platform/async/run_in_background.h"
#include "platform/scene/convex_hull.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace core {

using platform::scene::Matrix4;
using platform::scene::Mesh;
using platform::scene::MeshGeometry;
using platform::scene::NodeKind;
using platform::scene::PerspectiveCamera;
using platform::scene::SceneNode;

namespace {

// The matrix is the cache key and `rect` the result for it. An empty `rect` is a cached result
// too, so a mesh without a usable projection is not projected again until its matrix changes.
struct ProjectedHull {
  std::array<float, 16> matrix;
  std::optional<QRectF> rect;
};

// Needs at least one whole triple: without points `lo` and `hi` would keep their infinities and so
// would the corners, which is why the caller returns early on a zero count. A flat or single-point
// set still gives eight corners, some of them equal.
std::vector<float> boxCorners(const std::vector<float>& xyz) {
  float lo[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                 std::numeric_limits<float>::infinity()};
  float hi[3] = {-lo[0], -lo[1], -lo[2]};
  for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], xyz[i + std::size_t(c)]);
      hi[c] = std::max(hi[c], xyz[i + std::size_t(c)]);
    }
  }
  std::vector<float> out;
  out.reserve(24);
  for (const float x : {lo[0], hi[0]}) {
    for (const float y : {lo[1], hi[1]}) {
      for (const float z : {lo[2], hi[2]}) {
        out.insert(out.end(), {x, y, z});
      }
    }
  }
  return out;
}

}  // namespace

std::vector<float> armProjectionSupport(std::vector<float> xyz) {
  // Drops a trailing partial triple, so that 10 floats become 9 and `count` is 3.
  xyz.resize(xyz.size() - xyz.size() % 3);
  const std::size_t count = xyz.size() / 3;
  // Three points or fewer enclose no volume, so they go straight to the box.
  if (count > 3) {
    try {
      std::vector<float> hull = platform::scene::convexHullVertices(std::span<const float>(xyz));
      if (hull.size() / 3 > 3) return hull;
    } catch (...) {
      // A hull that cannot be computed is no hull: the box corners stand in.
    }
  }
  if (count == 0) return {};
  return boxCorners(xyz);
}

std::vector<float> armProjectionPositions(const MeshGeometry& geometry) {
  const platform::scene::BufferAttribute* position = geometry.attribute(QStringLiteral("position"));
  if (position == nullptr || position->itemSize <= 0) return {};
  const int count = position->count();
  std::vector<float> out;
  out.reserve(std::size_t(count) * 3);
  for (int i = 0; i < count; ++i) {
    out.insert(out.end(), {position->get(i, 0), position->get(i, 1), position->get(i, 2)});
  }
  return out;
}

std::optional<QRectF> projectArmSupport(const std::vector<float>& support, const std::array<float, 16>& e) {
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i + 2 < support.size(); i += 3) {
    const double x = support[i];
    const double y = support[i + 1];
    const double z = support[i + 2];
    // The divisor of the perspective division. At w = 0 the quotients become infinite or NaN, and
    // the finite check below skips that point instead of letting it spoil the bounds.
    const double w = e[3] * x + e[7] * y + e[11] * z + e[15];
    // Device coordinates −1..1 become 0..1, with y flipped because it points up in device space:
    // device (0.5, 0.5) gives (0.75, 0.25).
    const double nx = ((e[0] * x + e[4] * y + e[8] * z + e[12]) / w + 1) / 2;
    const double ny = (1 - (e[1] * x + e[5] * y + e[9] * z + e[13]) / w) / 2;
    if (!std::isfinite(nx) || !std::isfinite(ny)) continue;
    minX = std::min(minX, nx);
    maxX = std::max(maxX, nx);
    minY = std::min(minY, ny);
    maxY = std::max(maxY, ny);
  }
  // `minX` is still infinite when no point was finite. A single finite point leaves each maximum
  // equal to its minimum and so gives no rectangle either.
  if (!std::isfinite(minX) || !(maxX > minX) || !(maxY > minY)) return std::nullopt;
  return QRectF(QPointF(minX, minY), QPointF(maxX, maxY));
}

struct ArmPhysicalProjection::State {
  // Support points by geometry (held until `clear`), last projection by mesh id.
  std::map<std::shared_ptr<MeshGeometry>, std::vector<float>> supports;
  // An entry is replaced when its mesh's matrix changes and removed only by `clear`, so meshes
  // that have left the scene keep theirs until then.
  std::map<std::uint64_t, ProjectedHull> hulls;
  std::int64_t generation = 0;
  int recomputed = 0;
};

ArmPhysicalProjection::ArmPhysicalProjection() : state_(std::make_shared<State>()) {}
ArmPhysicalProjection::~ArmPhysicalProjection() { ++state_->generation; }

QCoro::Task<void> ArmPhysicalProjection::prepare(std::shared_ptr<SceneNode> root) {
  if (!root) co_return;
  // Only a weak reference crosses the wait, so a suspended preparation does not keep the state
  // alive. The code after `co_await` must not touch `this` or `state_`, since the projection may
  // be gone by then.
  const std::weak_ptr<State> weak = state_;
  const std::int64_t generation = state_->generation;
  std::vector<std::shared_ptr<MeshGeometry>> geometries;
  std::set<const MeshGeometry*> seen;
  root->traverse([&](SceneNode& node) {
    if (node.kind() != NodeKind::mesh) return;
    const std::shared_ptr<MeshGeometry>& geometry = static_cast<Mesh&>(node).geometry;
    // Several meshes can share one geometry: `seen` lets it into the batch once.
    if (!geometry || !seen.insert(geometry.get()).second) return;
    if (!state_->supports.contains(geometry)) geometries.push_back(geometry);
  });
  if (geometries.empty()) co_return;
  std::vector<std::vector<float>> positions;
  positions.reserve(geometries.size());
  // Copied before the wait so that the worker handles plain float vectors and no scene object.
  for (const auto& geometry : geometries) positions.push_back(armProjectionPositions(*geometry));

  std::vector<std::vector<float>> results =
      co_await platform::runInBackground([batch = std::move(positions)]() mutable {
        std::vector<std::vector<float>> out;
        out.reserve(batch.size());
        for (std::vector<float>& xyz : batch) out.push_back(armProjectionSupport(std::move(xyz)));
        return out;
      });

  const std::shared_ptr<State> state = weak.lock();
  if (!state || state->generation != generation) co_return;  // the model was reset meanwhile
  // Results come back in the order of `geometries`, so the index pairs them. `emplace` leaves an
  // existing entry alone, which matters when `project` computed the same support during the wait.
  for (std::size_t i = 0; i < geometries.size() && i < results.size(); ++i) {
    state->supports.emplace(geometries[i], std::move(results[i]));
  }
}

std::vector<QRectF> ArmPhysicalProjection::project(SceneNode& root, PerspectiveCamera& camera,
                                                   const Excluded& excluded) {
  // Both updates must come before the matrices are read: a stale product would equal the cached
  // key and bring back the old rectangle.
  root.updateMatrixWorld(true);
  camera.updateWorldMatrix(true, false);
  const Matrix4 viewProjection = camera.projectionMatrix() * camera.matrixWorldInverse();
  std::vector<QRectF> out;
  State& state = *state_;
  state.recomputed = 0;

  // A `std::function` rather than `auto`, because the lambda calls itself by name for the
  // children.
  const std::function<void(SceneNode&)> visit = [&](SceneNode& node) {
    if (!node.visible) return;
    if (excluded && excluded(node)) return;
    if (node.kind() == NodeKind::mesh) {
      const std::shared_ptr<MeshGeometry>& geometry = static_cast<Mesh&>(node).geometry;
      if (geometry) {
        auto support = state.supports.find(geometry);
        // Not prepared yet: the hull is computed here, on the calling thread, and kept for later
        // calls.
        if (support == state.supports.end()) {
          support = state.supports.emplace(geometry, armProjectionSupport(armProjectionPositions(*geometry))).first;
        }
        const Matrix4 m = viewProjection * node.matrixWorld;
        auto cached = state.hulls.find(node.id());
        // Compares all 16 floats exactly. With a still camera and one turning joint, only the
        // meshes that move with that joint are projected again; a moving camera changes the
        // product for the other meshes as well.
        if (cached == state.hulls.end() || cached->second.matrix != m.e) {
          ++state.recomputed;
          cached = state.hulls.insert_or_assign(node.id(), ProjectedHull{m.e, projectArmSupport(support->second, m.e)})
                       .first;
        }
        if (cached->second.rect) out.push_back(*cached->second.rect);
      }
    }
    for (const auto& child : node.children()) visit(*child);
  };
  visit(root);
  return out;
}

void ArmPhysicalProjection::clear() {
  state_->supports.clear();
  state_->hulls.clear();
  ++state_->generation;
}

std::size_t ArmPhysicalProjection::supportCount() const { return state_->supports.size(); }
std::size_t ArmPhysicalProjection::hullCount() const { return state_->hulls.size(); }
int ArmPhysicalProjection::recomputedLastTime() const { return state_->recomputed; }

std::optional<QPointF> projectJointOrigin(SceneNode& node, PerspectiveCamera& camera) {
  node.updateWorldMatrix(true, false);
  camera.updateWorldMatrix(true, false);
  const platform::scene::Vector3 p = camera.project(platform::scene::Vector3::fromMatrixPosition(node.matrixWorld));
  if (!p.isFinite()) return std::nullopt;
  const auto inside = [](float v) { return v >= -1.0f && v <= 1.0f; };
  if (!inside(p.x) || !inside(p.y) || !inside(p.z)) return std::nullopt;
  // The same mapping as in `projectArmSupport`: device (0, 0) is the centre (0.5, 0.5) and (−1, 1)
  // the top-left corner (0, 0).
  return QPointF((double(p.x) + 1) / 2, (1 - double(p.y)) / 2);
}

}  // namespace core
