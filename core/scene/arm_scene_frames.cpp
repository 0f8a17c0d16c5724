/*
 * Converts positions and orientations between the two frames by a quarter turn about the shared x
 * axis, positions by swapping components and orientations by a quaternion product.
 */
#include "core/scene/arm_scene_frames.h"

#include <cmath>

namespace core {
namespace {

// The Hamilton product a · b (b applied first), both (x, y, z, w).
QuatXyzw multiply(const QuatXyzw& a, const QuatXyzw& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// Half angles make this a unit quaternion: −π/2 gives about (−0.707, 0, 0, 0.707).
QuatXyzw aboutX(double angle) { return {std::sin(angle / 2), 0, 0, std::cos(angle / 2)}; }

}  // namespace

// Base (1, 2, 3) becomes scene (1, 3, −2), and `sceneToBasePosition` turns that back into (1, 2,
// 3). The signs must stay in step with the angles used for the orientations below.
Vec3d baseToScenePosition(const Vec3d& p) { return {p[0], p[2], -p[1]}; }
Vec3d sceneToBasePosition(const Vec3d& p) { return {p[0], -p[2], p[1]}; }
QuatXyzw baseToSceneOrientation(const QuatXyzw& q) { return multiply(aboutX(-M_PI / 2), q); }
QuatXyzw sceneToBaseOrientation(const QuatXyzw& q) { return multiply(aboutX(M_PI / 2), q); }

}  // namespace core
