#pragma once

// The small geometry of the path generators: directions and offsets (Vector3D), positions
// (Point3D) and the untimed samples the generators build before timing (PathPoint). Metres and
// radians; all values immutable. Nothing here raises on numeric input: a degenerate vector
// normalises to zero, a degenerate orientation falls back to the identity, and non-finite
// components propagate.

#include <QString>

#include <vector>

namespace core {

struct Vector3D {
  double x = 0;
  double y = 0;
  double z = 0;

  Vector3D operator+(const Vector3D& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vector3D operator-(const Vector3D& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vector3D operator*(double k) const { return {x * k, y * k, z * k}; }
  Vector3D cross(const Vector3D& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  double dot(const Vector3D& o) const { return x * o.x + y * o.y + z * o.z; }
  double length() const;
  // This vector divided by its length; the zero vector when the length is below 1e-10.
  Vector3D normalized() const;
  // "Vector3D(x, y, z)", each fixed to 3 decimals.
  QString toString() const;

  bool operator==(const Vector3D&) const = default;
};

struct Point3D {
  double x = 0;
  double y = 0;
  double z = 0;

  // [x, y, z].
  std::vector<double> toList() const { return {x, y, z}; }
  // "Point3D(x, y, z)", each fixed to 3 decimals.
  QString toString() const;

  bool operator==(const Point3D&) const = default;
};

struct PathPoint {
  double x = 0;
  double y = 0;
  double z = 0;
  double qw = 1;
  double qx = 0;
  double qy = 0;
  double qz = 0;

  // The rotation angle between the two orientations, in [0, π]; q and −q are 0 apart.
  double angularDistanceTo(const PathPoint& other) const;

  bool operator==(const PathPoint&) const = default;
};

}  // namespace core
