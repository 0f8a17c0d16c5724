/*
 * Builds boxes and spheres around flat coordinate arrays and intersects rays with boxes, spheres,
 * planes and triangles. A bounding sphere takes two passes over the points: their box gives the
 * centre, then the farthest point gives the radius, rounded up. The ray queries rely on a unit
 * direction, which makes the parameter t a distance from the origin. A shape wholly behind the
 * origin is a miss, reported as an empty optional.
 */
#include "platform/scene/bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::scene {

Box3 Box3::applyMatrix4(const Matrix4& m) const {
  // A fresh empty box holds infinities, which multiplied by a zero matrix entry would give NaN
  // corners.
  if (isEmpty()) return *this;
  Box3 out;
  for (const Vector3& corner : corners()) out.expandByPoint(corner.applyMatrix4(m));
  return out;
}

std::array<Vector3, 8> Box3::corners() const {
  std::array<Vector3, 8> out;
  int i = 0;
  for (float x : {min.x, max.x}) {
    for (float y : {min.y, max.y}) {
      for (float z : {min.z, max.z}) out[i++] = {x, y, z};
    }
  }
  return out;
}

Box3 Box3::fromPoints(std::span<const float> xyz) {
  Box3 box;
  // Testing i + 2 avoids the unsigned wrap that size() - 2 would have on a span of fewer than two
  // floats.
  for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) box.expandByPoint({xyz[i], xyz[i + 1], xyz[i + 2]});
  return box;
}

float roundedUpRadius(double radius) {
  // The negated test also sends NaN to infinity.
  if (!(radius <= double(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::infinity();
  float rounded = float(radius);
  // The cast rounds to nearest, so 0.7 becomes about 0.69999999 and has to step up one float.
  if (double(rounded) < radius) rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
  return rounded;
}

Sphere Sphere::fromPoints(std::span<const float> xyz) {
  const Box3 box = Box3::fromPoints(xyz);
  if (box.isEmpty()) return {};
  const Vector3 c = box.center();
  double maxSq = 0;
  for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
    const double dx = double(xyz[i]) - c.x;
    const double dy = double(xyz[i + 1]) - c.y;
    const double dz = double(xyz[i + 2]) - c.z;
    maxSq = std::max(maxSq, dx * dx + dy * dy + dz * dz);
  }
  return {c, roundedUpRadius(std::sqrt(maxSq))};
}

Ray Ray::applyMatrix4(const Matrix4& m) const {
  Ray out;
  out.origin = origin.applyMatrix4(m);
  out.direction = direction.transformDirection(m);
  return out;
}

float Ray::distanceSqToPoint(Vector3 p) const {
  const float t = (p - origin).dot(direction);
  // The closest point of the line lies behind the ray, so the origin itself is nearest.
  if (t < 0) return origin.distanceToSquared(p);
  return at(t).distanceToSquared(p);
}

std::optional<float> Ray::intersectBox(const Box3& box) const {
  float tmin = -std::numeric_limits<float>::infinity(), tmax = std::numeric_limits<float>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    const float inv = 1.0f / direction[axis];
    float t0 = (box.min[axis] - origin[axis]) * inv;
    float t1 = (box.max[axis] - origin[axis]) * inv;
    if (inv < 0) std::swap(t0, t1);
    if (std::isnan(t0) || std::isnan(t1)) {  // parallel to the slab, origin on its plane
      if (origin[axis] < box.min[axis] || origin[axis] > box.max[axis]) return std::nullopt;
      continue;
    }
    tmin = std::max(tmin, t0);
    tmax = std::min(tmax, t1);
    if (tmin > tmax) return std::nullopt;
  }
  if (tmax < 0) return std::nullopt;
  // A negative tmin means the origin is inside the box, so the exit distance is returned.
  return tmin >= 0 ? tmin : tmax;
}

std::optional<float> Ray::intersectSphere(const Sphere& sphere) const {
  const Vector3 toCentre = sphere.center - origin;
  const float tca = toCentre.dot(direction);
  const float d2 = toCentre.lengthSq() - tca * tca;
  const float r2 = sphere.radius * sphere.radius;
  if (d2 > r2) return std::nullopt;
  // Half the chord inside the sphere. With the centre 5 ahead and radius 2, t0 is 3 and t1 is 7;
  // from the centre itself they are -2 and 2, and the exit at 2 is returned.
  const float thc = std::sqrt(r2 - d2);
  const float t0 = tca - thc, t1 = tca + thc;
  if (t1 < 0) return std::nullopt;
  return t0 < 0 ? t1 : t0;
}

std::optional<float> Ray::intersectPlane(const Plane& plane) const {
  const float denominator = plane.normal.dot(direction);
  if (denominator == 0) {
    // A ray lying in the plane hits it at once; a parallel one elsewhere never does.
    if (plane.distanceToPoint(origin) == 0) return 0.0f;
    return std::nullopt;
  }
  const float t = -(origin.dot(plane.normal) + plane.constant) / denominator;
  if (t < 0) return std::nullopt;
  return t;
}

std::optional<float> Ray::intersectTriangle(Vector3 a, Vector3 b, Vector3 c, bool cullBackFaces) const {
  const Vector3 e1 = b - a, e2 = c - a;
  const Vector3 p = direction.cross(e2);
  const float det = e1.dot(p);
  // det > 0: the triangle is wound counter-clockwise as seen against the ray (its front).
  if (cullBackFaces ? det <= 1e-12f : std::fabs(det) <= 1e-12f) return std::nullopt;
  // Dividing by det turns u and v into the weights of b and c, with 1 - u - v left for a, so the
  // hit is inside when none is negative.
  const float inv = 1.0f / det;
  const Vector3 s = origin - a;
  const float u = s.dot(p) * inv;
  if (u < 0 || u > 1) return std::nullopt;
  const Vector3 q = s.cross(e1);
  const float v = direction.dot(q) * inv;
  if (v < 0 || u + v > 1) return std::nullopt;
  const float t = e2.dot(q) * inv;
  if (t < 0) return std::nullopt;
  return t;
}

float Ray::distanceSqToSegment(Vector3 v0, Vector3 v1, Vector3* onRay, Vector3* onSegment) const {
  const Vector3 edge = v1 - v0;
  const float edgeSq = edge.lengthSq();
  // Closest points of the two infinite lines, then clamped to the segment and the ray.
  const float b = direction.dot(edge);
  const Vector3 w = origin - v0;
  const float d = direction.dot(w), e = edge.dot(w);
  const float denom = edgeSq - b * b;
  // Nearly parallel lines have no unique closest pair, so s starts at v0.
  float s = denom > 1e-12f ? std::clamp((e - b * d) / denom, 0.0f, 1.0f) : 0.0f;
  if (edgeSq == 0) s = 0;
  float t = std::max(0.0f, (v0 + edge * s - origin).dot(direction));
  // Clamping t may have moved the ray point, so s is solved again. For a ray from 0 along -z and a
  // segment from (1, 0, 5) to (1, 0, -5), s goes from 0 to 0.5 and the squared distance is 1.
  if (edgeSq > 0) s = std::clamp((at(t) - v0).dot(edge) / edgeSq, 0.0f, 1.0f);
  t = std::max(0.0f, (v0 + edge * s - origin).dot(direction));
  const Vector3 pr = at(t), ps = v0 + edge * s;
  if (onRay) *onRay = pr;
  if (onSegment) *onSegment = ps;
  return pr.distanceToSquared(ps);
}

}  // namespace platform::scene
