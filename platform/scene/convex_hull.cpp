#include "platform/scene/convex_hull.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace platform::scene {
namespace {

using Vec = Eigen::Vector3d;

struct Face {
  std::array<int, 3> v{};
  Vec normal = Vec::Zero();
  double offset = 0;
  std::vector<int> outside;  // points above this face, not yet on the hull
  bool alive = true;

  double distance(const Vec& p) const { return normal.dot(p) - offset; }
};

std::uint64_t edgeKey(int a, int b) {
  return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b);
}

// Quickhull over points in double precision. Faces are oriented outwards (counter-clockwise seen
// from outside); every directed edge belongs to exactly one live face and its reverse to another.
class Quickhull {
 public:
  explicit Quickhull(std::vector<Vec> points) : p_(std::move(points)) {}

  // Indices of the hull's vertices in first-seen face order; empty when there is no hull.
  std::vector<int> run() {
    if (p_.size() < 4 || !buildSimplex()) return {};
    // Each expansion puts one point on the hull, so more steps than points means a broken hull.
    std::size_t steps = 0;
    for (std::size_t f = 0; f < faces_.size(); ++f) {
      while (faces_[f].alive && !faces_[f].outside.empty()) {
        if (++steps > p_.size() || !expand(int(f))) return {};
      }
    }
    std::vector<int> result;
    std::vector<char> seen(p_.size(), 0);
    for (const Face& face : faces_) {
      if (!face.alive) continue;
      for (int v : face.v) {
        if (!seen[std::size_t(v)]) {
          seen[std::size_t(v)] = 1;
          result.push_back(v);
        }
      }
    }
    return result;
  }

 private:
  bool buildSimplex() {
    double extent = 0;
    for (int axis = 0; axis < 3; ++axis) {
      double m = 0;
      for (const Vec& p : p_) m = std::max(m, std::abs(p[axis]));
      extent += m;
    }
    eps_ = 3 * double(FLT_EPSILON) * extent;

    // The two extreme points along the axis of widest spread. Ties go to the lexicographically
    // extreme point (that axis first), which is a vertex of the hull, never a point inside an
    // edge or a face: a simplex corner always stays on the hull.
    int v0 = 0, v1 = 0;
    double widest = -1;
    for (int axis = 0; axis < 3; ++axis) {
      auto key = [&](int i) {
        const Vec& p = p_[std::size_t(i)];
        return std::array<double, 3>{p[axis], p[(axis + 1) % 3], p[(axis + 2) % 3]};
      };
      int lo = 0, hi = 0;
      for (int i = 1; i < int(p_.size()); ++i) {
        if (key(i) < key(lo)) lo = i;
        if (key(i) > key(hi)) hi = i;
      }
      const double spread = p_[std::size_t(hi)][axis] - p_[std::size_t(lo)][axis];
      if (spread > widest) {
        widest = spread;
        v0 = lo;
        v1 = hi;
      }
    }
    if (!(widest > eps_)) return false;

    // The point farthest from the line v0-v1, then the one farthest from the plane of all three;
    // among points as far within the tolerance, the lexicographically greatest.
    const Vec a = p_[std::size_t(v0)];
    const Vec dir = (p_[std::size_t(v1)] - a).normalized();
    const int v2 = farthest([&](const Vec& p) { return (p - a).cross(dir).norm(); });
    if (v2 < 0) return false;
    const Vec n = (p_[std::size_t(v1)] - a).cross(p_[std::size_t(v2)] - a).normalized();
    const int v3 = farthest([&](const Vec& p) { return std::abs(n.dot(p - a)); });
    if (v3 < 0) return false;

    const std::array<int, 4> t{v0, v1, v2, v3};
    const std::array<std::array<int, 4>, 4> sides{{{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}}};
    std::vector<int> created;
    for (const auto& s : sides) {
      int x = t[std::size_t(s[0])], y = t[std::size_t(s[1])], z = t[std::size_t(s[2])];
      Face probe = makeFace(x, y, z);
      if (probe.distance(p_[std::size_t(t[std::size_t(s[3])])]) > 0) std::swap(y, z);
      created.push_back(addFace(x, y, z));
    }
    std::vector<int> rest;
    for (int i = 0; i < int(p_.size()); ++i) {
      if (i != v0 && i != v1 && i != v2 && i != v3) rest.push_back(i);
    }
    assignPoints(rest, created, -1);
    return true;
  }

  // The point with the greatest `distance` (above the tolerance), ties broken as above; -1 if none.
  template <typename Distance>
  int farthest(Distance distance) const {
    double best = eps_;
    for (const Vec& p : p_) best = std::max(best, distance(p));
    if (!(best > eps_)) return -1;
    int chosen = -1;
    for (int i = 0; i < int(p_.size()); ++i) {
      if (distance(p_[std::size_t(i)]) < best - eps_) continue;
      if (chosen < 0) {
        chosen = i;
        continue;
      }
      if (lexGreater(i, chosen)) chosen = i;
    }
    return chosen;
  }

  bool lexGreater(int i, int j) const {
    const Vec& p = p_[std::size_t(i)];
    const Vec& q = p_[std::size_t(j)];
    return std::array<double, 3>{p.x(), p.y(), p.z()} > std::array<double, 3>{q.x(), q.y(), q.z()};
  }

  Face makeFace(int a, int b, int c) const {
    Face f;
    f.v = {a, b, c};
    const Vec& pa = p_[std::size_t(a)];
    f.normal = (p_[std::size_t(b)] - pa).cross(p_[std::size_t(c)] - pa);
    const double len = f.normal.norm();
    f.normal = len > 0 ? Vec(f.normal / len) : Vec::Zero();
    f.offset = f.normal.dot(pa);
    return f;
  }

  int addFace(int a, int b, int c) {
    const int id = int(faces_.size());
    faces_.push_back(makeFace(a, b, c));
    edges_[edgeKey(a, b)] = id;
    edges_[edgeKey(b, c)] = id;
    edges_[edgeKey(c, a)] = id;
    return id;
  }

  // Each point goes to the face it lies farthest above; points above none are inside.
  void assignPoints(const std::vector<int>& points, const std::vector<int>& candidates, int skip) {
    for (int i : points) {
      if (i == skip) continue;
      int target = -1;
      double best = eps_;
      for (int f : candidates) {
        const double d = faces_[std::size_t(f)].distance(p_[std::size_t(i)]);
        if (d > best) {
          best = d;
          target = f;
        }
      }
      if (target >= 0) faces_[std::size_t(target)].outside.push_back(i);
    }
  }

  // Adds the farthest outside point of face `start` to the hull. False when the mesh of faces
  // is no longer closed (numerically broken input).
  bool expand(int start) {
    const Face& origin = faces_[std::size_t(start)];
    // The farthest point; among points as far within the tolerance the lexicographically
    // greatest. The points farthest from a plane are a face of the hull, and that one is a corner
    // of it, so no point inside a hull edge or face is ever taken as a vertex.
    double far = 0;
    for (int i : origin.outside) far = std::max(far, origin.distance(p_[std::size_t(i)]));
    int eye = -1;
    for (int i : origin.outside) {
      if (origin.distance(p_[std::size_t(i)]) < far - eps_) continue;
      if (eye < 0 || lexGreater(i, eye)) eye = i;
    }
    const Vec& e = p_[std::size_t(eye)];

    // The connected region of faces that see the eye, and its boundary edges.
    enum : char { unknown, visible, hidden };
    state_.assign(faces_.size(), unknown);
    std::vector<int> region{start};
    std::vector<std::pair<int, int>> horizon;
    state_[std::size_t(start)] = visible;
    for (std::size_t k = 0; k < region.size(); ++k) {
      const Face& f = faces_[std::size_t(region[k])];
      for (int j = 0; j < 3; ++j) {
        const int a = f.v[std::size_t(j)], b = f.v[std::size_t((j + 1) % 3)];
        const auto twin = edges_.find(edgeKey(b, a));
        if (twin == edges_.end()) return false;
        const int g = twin->second;
        if (state_[std::size_t(g)] == unknown) {
          state_[std::size_t(g)] = faces_[std::size_t(g)].distance(e) > eps_ ? visible : hidden;
          if (state_[std::size_t(g)] == visible) region.push_back(g);
        }
        if (state_[std::size_t(g)] == hidden) horizon.emplace_back(a, b);
      }
    }

    std::vector<int> orphans;
    for (int f : region) {
      Face& face = faces_[std::size_t(f)];
      face.alive = false;
      for (int j = 0; j < 3; ++j) edges_.erase(edgeKey(face.v[std::size_t(j)], face.v[std::size_t((j + 1) % 3)]));
      orphans.insert(orphans.end(), face.outside.begin(), face.outside.end());
      face.outside.clear();
      face.outside.shrink_to_fit();
    }
    std::vector<int> created;
    for (const auto& [a, b] : horizon) created.push_back(addFace(a, b, eye));
    assignPoints(orphans, created, eye);
    return true;
  }

  std::vector<Vec> p_;
  std::vector<Face> faces_;
  std::unordered_map<std::uint64_t, int> edges_;  // directed edge -> the face that owns it
  std::vector<char> state_;
  double eps_ = 0;
};

}  // namespace

std::vector<Eigen::Vector3f> convexHullVertices(std::span<const Eigen::Vector3f> points) {
  std::vector<Vec> finite;
  std::vector<std::size_t> source;
  finite.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].allFinite()) {
      finite.push_back(points[i].cast<double>());
      source.push_back(i);
    }
  }
  std::vector<Eigen::Vector3f> result;
  for (int i : Quickhull(std::move(finite)).run()) result.push_back(points[source[std::size_t(i)]]);
  return result;
}

std::vector<float> convexHullVertices(std::span<const float> xyz) {
  std::vector<Eigen::Vector3f> points;
  points.reserve(xyz.size() / 3);
  for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) points.emplace_back(xyz[i], xyz[i + 1], xyz[i + 2]);
  std::vector<float> flat;
  for (const Eigen::Vector3f& p : convexHullVertices(std::span<const Eigen::Vector3f>(points))) {
    flat.insert(flat.end(), {p.x(), p.y(), p.z()});
  }
  return flat;
}

}  // namespace platform::scene
