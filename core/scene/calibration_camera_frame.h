#pragma once

// The pose of the calibrated end camera in the 3D scene, from the arm's end-effector pose and the
// applied hand-eye matrix (which maps gripper coordinates to camera coordinates, in metres).
//
// Conventions: a 4 × 4 matrix is 4 rows of 4 numbers (rotation in the upper-left 3 × 3 block,
// translation in the last column); a quaternion is (w, x, y, z). The robot base frame is z up,
// the scene y up: a base vector (X, Y, Z) is the scene vector (X, Z, −Y).

#include "core/providers/pose.h"

#include <array>
#include <optional>
#include <vector>

namespace core {

using Matrix4x4 = std::array<std::array<double, 4>, 4>;
using QuaternionWxyz = std::array<double, 4>;

struct CalibrationCameraDisplayPose {
  double x = 0, y = 0, z = 0;
  double qw = 1, qx = 0, qy = 0, qz = 0;
  bool operator==(const CalibrationCameraDisplayPose&) const = default;
};

struct CalibrationCameraFrameTransform {
  CalibrationCameraDisplayPose displayPose;
  bool operator==(const CalibrationCameraFrameTransform&) const = default;
};

// Turns the camera frame so that its x axis is the old −y, its y the old −z and its z the old x.
extern const Matrix4x4 cameraAxisPermutation;

// The camera's frame in scene coordinates, or none when the matrix is not 4 × 4 of finite numbers
// or the rotation gives no finite quaternion.
std::optional<CalibrationCameraFrameTransform> computeCalibrationCameraFrameTransform(
    const Pose& pose, const std::vector<std::vector<double>>& matrix);

// The helpers, for tests.
std::optional<Matrix4x4> _sanitizeMatrix4x4(const std::vector<std::vector<double>>& m);
// Assumes a rigid transform: transposed rotation, translation −Rᵀt.
Matrix4x4 _invertRigidTransform(const Matrix4x4& t);
Matrix4x4 _poseToMatrix(const Pose& pose);
Matrix4x4 _multiply4x4(const Matrix4x4& a, const Matrix4x4& b);
std::optional<QuaternionWxyz> _rotationMatrixToQuaternion(const Matrix4x4& m);
// The identity for a norm of at most 1e-9.
QuaternionWxyz _normalizeQuaternion(const QuaternionWxyz& q);
// Hamilton product a·b of the normalised factors, normalised.
QuaternionWxyz _quaternionMultiply(const QuaternionWxyz& a, const QuaternionWxyz& b);
// The rotation by `angle` radians about the x axis.
QuaternionWxyz _axisAngleQuaternion(double angle);

}  // namespace core
