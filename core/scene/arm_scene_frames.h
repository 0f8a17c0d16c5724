#pragma once

// The arm base frame (z up) and the 3D scene (y up), both in metres. Base → scene: position
// (x, y, z) ↦ (x, z, −y), orientation q_X(−π/2) · q; scene → base: (x, y, z) ↦ (x, −z, y),
// orientation q_X(+π/2) · q. Quaternions here are (x, y, z, w).

#include <array>

namespace core {

using Vec3d = std::array<double, 3>;
using QuatXyzw = std::array<double, 4>;

Vec3d baseToScenePosition(const Vec3d& base);
Vec3d sceneToBasePosition(const Vec3d& scene);
QuatXyzw baseToSceneOrientation(const QuatXyzw& base);
QuatXyzw sceneToBaseOrientation(const QuatXyzw& scene);

}  // namespace core
