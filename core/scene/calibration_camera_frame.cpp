/*
 * Computes where the calibrated camera sits in the scene by chaining rigid transforms. The
 * hand-eye matrix is checked and inverted, multiplied onto the end-effector pose, given the
 * display axes and finally turned from the z-up base into the y-up scene. The functions keep no
 * state, and a none from the matrix check or the quaternion step ends the chain.
 */
#include "core/scene/calibration_camera_frame.h"

#include <cmath>
#include <numbers>

namespace core {

const Matrix4x4 cameraAxisPermutation{{{0, 0, 1, 0}, {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}}};

std::optional<Matrix4x4> _sanitizeMatrix4x4(const std::vector<std::vector<double>>& m) {
  if (m.size() != 4) return std::nullopt;
  Matrix4x4 out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (m[i].size() != 4) return std::nullopt;
    for (std::size_t j = 0; j < 4; ++j) {
      if (!std::isfinite(m[i][j])) return std::nullopt;
      out[i][j] = m[i][j];
    }
  }
  return out;
}

Matrix4x4 _invertRigidTransform(const Matrix4x4& t) {
  Matrix4x4 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = t[j][i];
  }
  for (int i = 0; i < 3; ++i) {
    // Uses the transposed rotation written by the loop above, so the two loops cannot be swapped.
    // With no rotation and a translation of (0, 0, 0.1) the result is (0, 0, −0.1).
    out[i][3] = -(out[i][0] * t[0][3] + out[i][1] * t[1][3] + out[i][2] * t[2][3]);
  }
  out[3] = {0, 0, 0, 1};
  return out;
}

Matrix4x4 _poseToMatrix(const Pose& pose) {
  // The matrix formula below gives a pure rotation for unit quaternions only. An all-zero
  // quaternion becomes the identity here.
  const QuaternionWxyz q = _normalizeQuaternion({pose.qw, pose.qx, pose.qy, pose.qz});
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return Matrix4x4{{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), pose.x},
                    {2 * (x * y + z * w), 1 - 2 * (z * z + x * x), 2 * (y * z - x * w), pose.y},
                    {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), pose.z},
                    {0, 0, 0, 1}}};
}

Matrix4x4 _multiply4x4(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 out{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

std::optional<QuaternionWxyz> _rotationMatrixToQuaternion(const Matrix4x4& m) {
  const double m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
  const double m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
  const double m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
  const double trace = m00 + m11 + m22;
  double w, x, y, z;
  // The branch is chosen so that the divisor s stays well away from zero. A half turn about x has
  // the diagonal (1, −1, −1) and trace −1, so the second branch runs: s = 2·√4 = 4, x = 1 and w =
  // 0, where the first branch would have divided by zero.
  if (trace > 0) {
    const double s = 2 * std::sqrt(trace + 1);
    w = s / 4;
    x = (m21 - m12) / s;
    y = (m02 - m20) / s;
    z = (m10 - m01) / s;
  } else if (m00 > m11 && m00 > m22) {
    const double s = 2 * std::sqrt(1 + m00 - m11 - m22);
    w = (m21 - m12) / s;
    x = s / 4;
    y = (m01 + m10) / s;
    z = (m02 + m20) / s;
  } else if (m11 > m22) {
    const double s = 2 * std::sqrt(1 + m11 - m00 - m22);
    w = (m02 - m20) / s;
    x = (m01 + m10) / s;
    y = s / 4;
    z = (m12 + m21) / s;
  } else {
    const double s = 2 * std::sqrt(1 + m22 - m00 - m11);
    w = (m10 - m01) / s;
    x = (m02 + m20) / s;
    y = (m12 + m21) / s;
    z = s / 4;
  }
  const QuaternionWxyz q = _normalizeQuaternion({w, x, y, z});
  // Finite entries can still overflow on the way. A NaN norm fails the `<=` test in
  // _normalizeQuaternion and reaches this check as NaN components.
  for (const double c : q) {
    if (!std::isfinite(c)) return std::nullopt;
  }
  return q;
}

QuaternionWxyz _normalizeQuaternion(const QuaternionWxyz& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n <= 1e-9) return {1, 0, 0, 0};
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

QuaternionWxyz _quaternionMultiply(const QuaternionWxyz& a0, const QuaternionWxyz& b0) {
  const QuaternionWxyz a = _normalizeQuaternion(a0);
  const QuaternionWxyz b = _normalizeQuaternion(b0);
  const double aw = a[0], ax = a[1], ay = a[2], az = a[3];
  const double bw = b[0], bx = b[1], by = b[2], bz = b[3];
  return _normalizeQuaternion({aw * bw - ax * bx - ay * by - az * bz, aw * bx + ax * bw + ay * bz - az * by,
                               aw * by - ax * bz + ay * bw + az * bx, aw * bz + ax * by - ay * bx + az * bw});
}

QuaternionWxyz _axisAngleQuaternion(double angle) {
  return _normalizeQuaternion({std::cos(angle / 2), std::sin(angle / 2), 0, 0});
}

std::optional<CalibrationCameraFrameTransform> computeCalibrationCameraFrameTransform(
    const Pose& pose, const std::vector<std::vector<double>>& matrix) {
  const std::optional<Matrix4x4> h = _sanitizeMatrix4x4(matrix);
  if (!h) return std::nullopt;
  // The matrix maps gripper to camera, so its inverse is the camera's pose in the gripper frame;
  // the end-effector pose on the left carries that into the base frame.
  const Matrix4x4 cameraInBase = _multiply4x4(_poseToMatrix(pose), _invertRigidTransform(*h));
  // Multiplying on the right re-labels the camera's own axes and leaves its position unchanged, as
  // the permutation has no translation.
  const Matrix4x4 c = _multiply4x4(cameraInBase, cameraAxisPermutation);
  const std::optional<QuaternionWxyz> q = _rotationMatrixToQuaternion(c);
  if (!q) return std::nullopt;
  // A turn of −90° about x takes base (X, Y, Z) to (X, Z, −Y). It stands on the left because it
  // changes the outer frame, not the camera's own axes.
  const QuaternionWxyz display = _quaternionMultiply(_axisAngleQuaternion(-std::numbers::pi / 2), *q);
  CalibrationCameraFrameTransform out;
  // The same turn written out for the position: base (0.3, 0.1, 0.5) becomes scene (0.3, 0.5,
  // −0.1). Both must change together, or the marker's place and orientation would disagree.
  out.displayPose = CalibrationCameraDisplayPose{c[0][3], c[2][3], -c[1][3], display[0], display[1], display[2],
                                                 display[3]};
  return out;
}

}  // namespace core
