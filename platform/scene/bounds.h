#pragma once

// Axis-aligned boxes, spheres, planes and rays of the scene graph (single precision).

#include "platform/scene/scene_math.h"

#include <limits>
#include <optional>
#include <span>

namespace platform::scene {

struct Box3 {
  Vector3 min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
              std::numeric_limits<float>::infinity()};
  Vector3 max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
              -std::numeric_limits<float>::infinity()};

  Box3() = default;
  Box3(Vector3 min, Vector3 max) : min(min), max(max) {}
  bool operator==(const Box3&) const = default;

  // Empty when any max is below its min (a fresh box is empty).
  bool isEmpty() const { return max.x < min.x || max.y < min.y || max.z < min.z; }
  Box3& expandByPoint(Vector3 p) {
    min = min.min(p);
    max = max.max(p);
    return *this;
  }
  Box3& unionWith(const Box3& other) {
    min = min.min(other.min);
    max = max.max(other.max);
    return *this;
  }
  // Summed in double, so that a box near the binary32 limit has a finite centre.
  Vector3 center() const {
    if (isEmpty()) return Vector3{};
    return {float((double(min.x) + double(max.x)) * 0.5), float((double(min.y) + double(max.y)) * 0.5),
            float((double(min.z) + double(max.z)) * 0.5)};
  }
  Vector3 size() const { return isEmpty() ? Vector3{} : max - min; }
  bool containsPoint(Vector3 p) const {
    return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y && p.z >= min.z && p.z <= max.z;
  }
  bool intersectsBox(const Box3& b) const {
    return !(b.max.x < min.x || b.min.x > max.x || b.max.y < min.y || b.min.y > max.y || b.max.z < min.z ||
             b.min.z > max.z);
  }
  // The box of the eight transformed corners (an empty box stays empty).
  Box3 applyMatrix4(const Matrix4& m) const;
  // The eight corners, x outermost (min, max), then y, then z innermost.
  std::array<Vector3, 8> corners() const;
  // The box of x, y, z triples.
  static Box3 fromPoints(std::span<const float> xyz);
};

// `radius` as a binary32 no smaller than it (infinite beyond the binary32 range).
float roundedUpRadius(double radius);

struct Sphere {
  Vector3 center;
  float radius = -1;  // negative: empty

  Sphere() = default;
  Sphere(Vector3 center, float radius) : center(center), radius(radius) {}
  bool operator==(const Sphere&) const = default;

  bool isEmpty() const { return radius < 0; }
  bool containsPoint(Vector3 p) const { return p.distanceToSquared(center) <= radius * radius; }
  // Centre transformed, radius scaled by the largest axis scale.
  Sphere applyMatrix4(const Matrix4& m) const { return {center.applyMatrix4(m), radius * m.maxScaleOnAxis()}; }
  // Centre at the box's centre, radius the largest distance from it to a point (in double).
  static Sphere fromPoints(std::span<const float> xyz);
};

// Points p with normal · p + constant = 0.
struct Plane {
  Vector3 normal{1, 0, 0};
  float constant = 0;

  static Plane fromNormalAndCoplanarPoint(Vector3 unitNormal, Vector3 point) {
    return {unitNormal, -point.dot(unitNormal)};
  }
  float distanceToPoint(Vector3 p) const { return normal.dot(p) + constant; }
  Vector3 projectPoint(Vector3 p) const { return p - normal * distanceToPoint(p); }
};

struct Ray {
  Ray() = default;
  Ray(Vector3 origin, Vector3 unitDirection) : origin(origin), direction(unitDirection) {}

  Vector3 origin;
  Vector3 direction{0, 0, -1};  // unit length

  Vector3 at(float t) const { return origin + direction * t; }
  Ray applyMatrix4(const Matrix4& m) const;
  float distanceSqToPoint(Vector3 p) const;
  // Distance along the ray to each shape; none when it misses (or the shape is behind).
  std::optional<float> intersectBox(const Box3& box) const;
  std::optional<float> intersectSphere(const Sphere& sphere) const;
  std::optional<float> intersectPlane(const Plane& plane) const;
  // Möller–Trumbore; with `cullBackFaces` a triangle wound clockwise towards the ray is missed.
  std::optional<float> intersectTriangle(Vector3 a, Vector3 b, Vector3 c, bool cullBackFaces) const;
  // Squared distance between the ray and segment v0–v1, with the closest points.
  float distanceSqToSegment(Vector3 v0, Vector3 v1, Vector3* onRay = nullptr, Vector3* onSegment = nullptr) const;
};

}  // namespace platform::scene
