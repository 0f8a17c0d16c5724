/*
 * Implements the heavier vector, quaternion and matrix operations. Values are stored in single
 * precision, but composition, decomposition, inversion and determinants run in double, the last
 * three through Eigen, so that rounding does not build up over a round trip. Rotations convert
 * through a few shared routes: Euler angles are read from a matrix, axis rotations become
 * quaternions and then go through compose, and both matrix-to-quaternion paths end in one helper
 * that needs an orthonormal, right-handed input.
 */
#include "platform/scene/scene_math.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>

namespace platform::scene {

namespace {

using Matrix4d = Eigen::Matrix<double, 4, 4, Eigen::ColMajor>;

// Eigen's Matrix4f is column-major like Matrix4, so the 16 floats map directly, with no
// transposing.
Matrix4d toEigen(const Matrix4& m) { return Eigen::Map<const Eigen::Matrix4f>(m.data()).cast<double>(); }

Matrix4 fromEigen(const Matrix4d& m) {
  Matrix4 out;
  Eigen::Map<Eigen::Matrix4f>(out.e.data()) = m.cast<float>();
  return out;
}

float clampUnit(float v) { return std::clamp(v, -1.0f, 1.0f); }

// The rotation quaternion of an orthonormal 3×3 given by rows (Shepperd's method), in double.
Quaternion quaternionOf(double m11, double m12, double m13, double m21, double m22, double m23, double m31, double m32,
                        double m33) {
  const double trace = m11 + m22 + m33;
  double x, y, z, w;
  // The branch is chosen so that the root stays well away from zero. A half turn about X has the
  // diagonal 1, −1, −1 and trace −1, for which the first formula would divide by zero; the second
  // gives s = 4, x = 1 and w = 0.
  if (trace > 0) {
    const double s = 0.5 / std::sqrt(trace + 1.0);
    w = 0.25 / s;
    x = (m32 - m23) * s;
    y = (m13 - m31) * s;
    z = (m21 - m12) * s;
  } else if (m11 > m22 && m11 > m33) {
    const double s = 2.0 * std::sqrt(1.0 + m11 - m22 - m33);
    w = (m32 - m23) / s;
    x = 0.25 * s;
    y = (m12 + m21) / s;
    z = (m13 + m31) / s;
  } else if (m22 > m33) {
    const double s = 2.0 * std::sqrt(1.0 + m22 - m11 - m33);
    w = (m13 - m31) / s;
    x = (m12 + m21) / s;
    y = 0.25 * s;
    z = (m23 + m32) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m33 - m11 - m22);
    w = (m21 - m12) / s;
    x = (m13 + m31) / s;
    y = (m23 + m32) / s;
    z = 0.25 * s;
  }
  return {float(x), float(y), float(z), float(w)};
}

}  // namespace

// ---- vectors ---------------------------------------------------------------------------------

Vector3 Vector3::applyMatrix4(const Matrix4& m) const {
  const auto& e = m.e;
  // An affine matrix has the bottom row 0 0 0 1, which makes the divisor 1; a projection is what
  // changes it.
  const float w = 1.0f / (e[3] * x + e[7] * y + e[11] * z + e[15]);
  return {(e[0] * x + e[4] * y + e[8] * z + e[12]) * w, (e[1] * x + e[5] * y + e[9] * z + e[13]) * w,
          (e[2] * x + e[6] * y + e[10] * z + e[14]) * w};
}

Vector3 Vector3::transformDirection(const Matrix4& m) const {
  // The translation elements 12 to 14 are left out, because moving the origin does not turn a
  // direction.
  const auto& e = m.e;
  return Vector3{e[0] * x + e[4] * y + e[8] * z, e[1] * x + e[5] * y + e[9] * z, e[2] * x + e[6] * y + e[10] * z}
      .normalized();
}

Vector3 Vector3::applyQuaternion(const Quaternion& q) const {
  // v + 2w(u × v) + 2u × (u × v), u the vector part.
  const Vector3 u{q.x, q.y, q.z};
  const Vector3 t = u.cross(*this) * 2.0f;
  return *this + t * q.w + u.cross(t);
}

Vector3 Vector3::fromMatrixPosition(const Matrix4& m) { return {m.e[12], m.e[13], m.e[14]}; }

Vector3 Vector3::fromMatrixColumn(const Matrix4& m, int index) {
  return {m.e[index * 4], m.e[index * 4 + 1], m.e[index * 4 + 2]};
}

Vector3 Vector3::fromMatrixScale(const Matrix4& m) {
  // Lengths are never negative, so a mirrored axis does not show here; decompose recovers the
  // sign.
  return {fromMatrixColumn(m, 0).length(), fromMatrixColumn(m, 1).length(), fromMatrixColumn(m, 2).length()};
}

Vector4 Vector4::applyMatrix4(const Matrix4& m) const {
  const auto& e = m.e;
  return {e[0] * x + e[4] * y + e[8] * z + e[12] * w, e[1] * x + e[5] * y + e[9] * z + e[13] * w,
          e[2] * x + e[6] * y + e[10] * z + e[14] * w, e[3] * x + e[7] * y + e[11] * z + e[15] * w};
}

// ---- Euler ----------------------------------------------------------------------------------

Euler Euler::fromRotationMatrix(const Matrix4& m) {
  const float m11 = m(0, 0), m12 = m(0, 1), m13 = m(0, 2);
  const float m22 = m(1, 1), m23 = m(1, 2);
  const float m32 = m(2, 1), m33 = m(2, 2);
  Euler out;
  // m13 is the sine of the Y angle. Rounding can push it slightly past 1, where asin would give
  // NaN.
  out.y = std::asin(clampUnit(m13));
  // Near ±1 the four elements read here all approach zero, and their ratios would be rounding
  // noise.
  if (std::fabs(m13) < 0.9999999f) {
    out.x = std::atan2(-m23, m33);
    out.z = std::atan2(-m12, m11);
  } else {  // gimbal lock: the X and Z turns share one axis; Z is taken as 0
    out.x = std::atan2(m32, m22);
    out.z = 0;
  }
  return out;
}

Euler Euler::fromQuaternion(const Quaternion& q) { return fromRotationMatrix(Matrix4::rotation(q)); }

// ---- quaternions --------------------------------------------------------------------------

Quaternion Quaternion::normalized() const {
  const float l = length();
  // A zero quaternion has no direction to keep, so it becomes the identity.
  if (l == 0) return {};
  return {x / l, y / l, z / l, w / l};
}

// q and −q are the same orientation, hence the absolute value: a dot product of −1 gives angle 0.
// Both quaternions must be of unit length.
float Quaternion::angleTo(const Quaternion& o) const { return 2 * std::acos(std::fabs(clampUnit(dot(o)))); }

Quaternion Quaternion::slerp(const Quaternion& to, float t) const {
  if (t <= 0) return *this;
  if (t >= 1) return to;
  double cosHalf = dot(to);
  Quaternion target = to;
  // Negating the target keeps its orientation but makes the path take the shorter way round.
  if (cosHalf < 0) {
    target = {-to.x, -to.y, -to.z, -to.w};
    cosHalf = -cosHalf;
  }
  if (cosHalf >= 1.0) return *this;
  const double sqrSin = 1.0 - cosHalf * cosHalf;
  // The quaternions are nearly equal and the division by sinHalf would lose its precision, so a
  // normalised linear blend replaces the arc.
  if (sqrSin <= 1e-12) {
    const float s = 1 - t;
    return Quaternion{s * x + t * target.x, s * y + t * target.y, s * z + t * target.z, s * w + t * target.w}
        .normalized();
  }
  const double sinHalf = std::sqrt(sqrSin);
  const double half = std::atan2(sinHalf, cosHalf);
  // With a dot product of 0.5, half is 60° and sinHalf 0.866; at t = 0.5 both weights are 0.5 /
  // 0.866 = 0.577.
  const double a = std::sin((1 - t) * half) / sinHalf, b = std::sin(t * half) / sinHalf;
  return {float(x * a + target.x * b), float(y * a + target.y * b), float(z * a + target.z * b),
          float(w * a + target.w * b)};
}

// The product of the X, Y and Z axis quaternions written out, in the order that turns about Z
// first. Each factor uses half its angle.
Quaternion Quaternion::fromEuler(const Euler& e) {
  const double c1 = std::cos(e.x / 2.0), c2 = std::cos(e.y / 2.0), c3 = std::cos(e.z / 2.0);
  const double s1 = std::sin(e.x / 2.0), s2 = std::sin(e.y / 2.0), s3 = std::sin(e.z / 2.0);
  return {float(s1 * c2 * c3 + c1 * s2 * s3), float(c1 * s2 * c3 - s1 * c2 * s3), float(c1 * c2 * s3 + s1 * s2 * c3),
          float(c1 * c2 * c3 - s1 * s2 * s3)};
}

// The axis must have unit length; otherwise the result is not a unit quaternion, and compose would
// not build a pure rotation from it.
Quaternion Quaternion::fromAxisAngle(Vector3 axis, float angle) {
  const double half = angle / 2.0, s = std::sin(half);
  return {float(axis.x * s), float(axis.y * s), float(axis.z * s), float(std::cos(half))};
}

Quaternion Quaternion::fromRotationMatrix(const Matrix4& m) {
  return quaternionOf(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2));
}

Quaternion Quaternion::fromUnitVectors(Vector3 from, Vector3 to) {
  // The cross product with 1 + dot as w is a multiple of the wanted quaternion, so normalising
  // replaces any trigonometry. From +X to +Y, the cross product is (0,0,1) and r is 1, giving (0,
  // 0, 0.707, 0.707), a quarter turn about Z.
  float r = from.dot(to) + 1;
  Quaternion q;
  if (r < 1e-6f) {  // opposite: any perpendicular axis
    r = 0;
    // The cross product vanishes for opposite vectors. Choosing by the larger of x and z keeps the
    // substitute axis from being zero: for +Y the second form gives a half turn about Z.
    if (std::fabs(from.x) > std::fabs(from.z)) {
      q = {-from.y, from.x, 0, r};
    } else {
      q = {0, -from.z, from.y, r};
    }
  } else {
    const Vector3 c = from.cross(to);
    q = {c.x, c.y, c.z, r};
  }
  return q.normalized();
}

// ---- matrices ------------------------------------------------------------------------------

Matrix4 Matrix4::fromRows(const std::array<float, 16>& rows) {
  Matrix4 m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m(r, c) = rows[r * 4 + c];
  }
  return m;
}

Matrix4 Matrix4::fromColumnMajor(const float* values) {
  Matrix4 m;
  // Reads 16 floats, so the caller's array must hold at least that many.
  std::copy(values, values + 16, m.e.begin());
  return m;
}

Matrix4 Matrix4::translation(Vector3 t) { return Matrix4{}.setPosition(t); }

Matrix4 Matrix4::scaling(Vector3 s) {
  Matrix4 m;
  m.e[0] = s.x;
  m.e[5] = s.y;
  m.e[10] = s.z;
  return m;
}

Matrix4 Matrix4::rotation(const Quaternion& q) { return compose({}, q, {1, 1, 1}); }

Matrix4 Matrix4::rotationX(float a) { return rotation(Quaternion::fromAxisAngle({1, 0, 0}, a)); }
Matrix4 Matrix4::rotationY(float a) { return rotation(Quaternion::fromAxisAngle({0, 1, 0}, a)); }
Matrix4 Matrix4::rotationZ(float a) { return rotation(Quaternion::fromAxisAngle({0, 0, 1}, a)); }

Matrix4 Matrix4::compose(Vector3 p, const Quaternion& q, Vector3 s) {
  // In double so that decompose(compose(…)) returns the inputs to single precision.
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  // Expects a unit quaternion. The scale multiplies whole columns, so it acts before the rotation:
  // for a quarter turn about Z, zz and wz are both 1, and the first column becomes (0, s.x, 0).
  const double x2 = x + x, y2 = y + y, z2 = z + z;
  const double xx = x * x2, xy = x * y2, xz = x * z2;
  const double yy = y * y2, yz = y * z2, zz = z * z2;
  const double wx = w * x2, wy = w * y2, wz = w * z2;
  Matrix4 m;
  auto& e = m.e;
  e[0] = float((1 - (yy + zz)) * s.x);
  e[1] = float((xy + wz) * s.x);
  e[2] = float((xz - wy) * s.x);
  e[3] = 0;
  e[4] = float((xy - wz) * s.y);
  e[5] = float((1 - (xx + zz)) * s.y);
  e[6] = float((yz + wx) * s.y);
  e[7] = 0;
  e[8] = float((xz + wy) * s.z);
  e[9] = float((yz - wx) * s.z);
  e[10] = float((1 - (xx + yy)) * s.z);
  e[11] = 0;
  e[12] = p.x;
  e[13] = p.y;
  e[14] = p.z;
  e[15] = 1;
  return m;
}

void Matrix4::decompose(Vector3& position, Quaternion& q, Vector3& scale) const {
  auto column = [&](int c) {
    return Eigen::Vector3d(e[c * 4], e[c * 4 + 1], e[c * 4 + 2]);
  };
  Eigen::Vector3d c0 = column(0), c1 = column(1), c2 = column(2);
  double sx = c0.norm();
  const double sy = c1.norm(), sz = c2.norm();
  // The sign must change before c0 is divided by sx, since that flips the column and leaves the
  // right-handed basis quaternionOf needs. A scale of (1, −1, 1) therefore comes back as (−1, 1,
  // 1) with a half turn about Z, which composes to the same matrix.
  if (c0.dot(c1.cross(c2)) < 0) sx = -sx;  // a mirror is carried by x
  position = {e[12], e[13], e[14]};
  scale = {float(sx), float(sy), float(sz)};
  // A flattened axis has no direction to divide out, so the rotation is given as the identity
  // while position and scale stay valid.
  if (sx == 0 || sy == 0 || sz == 0) {
    q = {};
    return;
  }
  c0 /= sx;
  c1 /= sy;
  c2 /= sz;
  q = quaternionOf(c0.x(), c1.x(), c2.x(), c0.y(), c1.y(), c2.y(), c0.z(), c1.z(), c2.z());
}

Matrix4 Matrix4::lookAt(Vector3 eye, Vector3 target, Vector3 up) {
  Vector3 z = eye - target;
  if (z.lengthSq() == 0) z.z = 1;  // eye and target coincide
  z = z.normalized();
  Vector3 x = up.cross(z);
  if (x.lengthSq() == 0) {  // up and the view direction are parallel: nudge z
    // Looking straight down with up at +Y, z is (0,1,0) and gains 0.0001 in z, which makes x come
    // out as +X. When up is ±Z that change would leave the two parallel, so x is moved instead.
    if (std::fabs(up.z) == 1) {
      z.x += 0.0001f;
    } else {
      z.z += 0.0001f;
    }
    z = z.normalized();
    x = up.cross(z);
  }
  x = x.normalized();
  const Vector3 y = z.cross(x);
  Matrix4 m;
  m.e = {x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, 0, 0, 0, 1};
  return m;
}

Matrix4 Matrix4::perspective(float left, float right, float top, float bottom, float near, float far) {
  Matrix4 m;
  auto& e = m.e;
  // Clears the identity's diagonal; element 15 has to be 0 so that w becomes −z alone.
  e = {};
  e[0] = 2 * near / (right - left);
  e[5] = 2 * near / (top - bottom);
  e[8] = (right + left) / (right - left);
  e[9] = (top + bottom) / (top - bottom);
  // With element 14 this maps z = −near to −1 and z = −far to 1. For near 1 and far 3 they are −2
  // and −3: z = −1 gives (2 − 3) / 1 = −1, and z = −3 gives (6 − 3) / 3 = 1.
  e[10] = -(far + near) / (far - near);
  e[11] = -1;
  e[14] = -2 * far * near / (far - near);
  return m;
}

Matrix4 Matrix4::operator*(const Matrix4& b) const {
  Matrix4 out;
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += (*this)(r, k) * b(k, c);
      out(r, c) = sum;
    }
  }
  return out;
}

Matrix4 Matrix4::inverse() const {
  const Matrix4d m = toEigen(*this);
  const double det = m.determinant();
  // Also catches a matrix holding NaN or infinity. The comparison is with exactly zero, so a small
  // uniform scale of 0.001, with determinant 1e-9, is still inverted.
  if (det == 0 || !std::isfinite(det)) {
    Matrix4 zero;
    zero.e = {};
    return zero;
  }
  return fromEigen(m.inverse());
}

Matrix4 Matrix4::transposed() const { return fromEigen(toEigen(*this).transpose()); }

float Matrix4::determinant() const { return float(toEigen(*this).determinant()); }

float Matrix4::maxScaleOnAxis() const {
  const Vector3 s = Vector3::fromMatrixScale(*this);
  return std::max({s.x, s.y, s.z});
}

Matrix4 Matrix4::extractRotation() const {
  const Vector3 s = Vector3::fromMatrixScale(*this);
  Matrix4 m;
  for (int c = 0; c < 3; ++c) {
    // A zero column stays zero instead of dividing by zero. The lengths carry no sign, so a
    // mirrored matrix stays mirrored here, unlike in decompose.
    const float inv = s[c] == 0 ? 0 : 1 / s[c];
    for (int r = 0; r < 3; ++r) m(r, c) = (*this)(r, c) * inv;
  }
  return m;
}

std::array<float, 9> Matrix4::normalMatrix() const {
  Eigen::Matrix3d upper = toEigen(*this).topLeftCorner<3, 3>();
  const double det = upper.determinant();
  // The inverse transpose keeps normals perpendicular under uneven scale: a scale of (2, 1, 1)
  // gives factors 0.5, 1, 1. The results are not of unit length, so they need normalising after
  // use. A singular matrix gives nine zeros.
  Eigen::Matrix3d n = det == 0 ? Eigen::Matrix3d::Zero() : Eigen::Matrix3d(upper.inverse().transpose());
  std::array<float, 9> out{};
  Eigen::Map<Eigen::Matrix3f>(out.data()) = n.cast<float>();
  return out;
}

}  // namespace platform::scene
