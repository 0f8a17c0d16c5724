#pragma once

// The scene graph's single-precision maths: 2/3/4-vectors, quaternions, Euler angles in XYZ
// order, and a column-major 4×4 matrix (element 12, 13, 14 hold the translation) that composes
// and decomposes position, quaternion and scale. Plain values, cheap to include; the heavier
// operations (inverse, decomposition) live in the source file.
//
// Conventions: right-handed, Y up in the scene; a quaternion product a * b applies b first;
// Euler XYZ means the matrix Rx · Ry · Rz (so a vector is turned about Z first).

#include <array>
#include <cmath>

namespace platform::scene {

struct Matrix4;
struct Quaternion;

struct Vector2 {
  float x = 0, y = 0;

  constexpr Vector2() = default;
  constexpr Vector2(float x, float y) : x(x), y(y) {}
  Vector2 operator+(Vector2 o) const { return {x + o.x, y + o.y}; }
  Vector2 operator-(Vector2 o) const { return {x - o.x, y - o.y}; }
  Vector2 operator*(float s) const { return {x * s, y * s}; }
  bool operator==(const Vector2&) const = default;
  float length() const { return std::sqrt(x * x + y * y); }
};

struct Vector3 {
  float x = 0, y = 0, z = 0;

  constexpr Vector3() = default;
  constexpr Vector3(float x, float y, float z) : x(x), y(y), z(z) {}

  Vector3 operator+(Vector3 o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vector3 operator-(Vector3 o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vector3 operator-() const { return {-x, -y, -z}; }
  Vector3 operator*(float s) const { return {x * s, y * s, z * s}; }
  Vector3 operator/(float s) const { return {x / s, y / s, z / s}; }
  Vector3& operator+=(Vector3 o) { x += o.x; y += o.y; z += o.z; return *this; }
  Vector3& operator-=(Vector3 o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
  Vector3& operator*=(float s) { x *= s; y *= s; z *= s; return *this; }
  // Component-wise product.
  Vector3 multiply(Vector3 o) const { return {x * o.x, y * o.y, z * o.z}; }
  bool operator==(const Vector3&) const = default;

  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }

  float dot(Vector3 o) const { return x * o.x + y * o.y + z * o.z; }
  Vector3 cross(Vector3 o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  float lengthSq() const { return dot(*this); }
  float length() const { return std::sqrt(lengthSq()); }
  float distanceTo(Vector3 o) const { return (*this - o).length(); }
  float distanceToSquared(Vector3 o) const { return (*this - o).lengthSq(); }
  // The unit vector; the zero vector stays zero.
  Vector3 normalized() const {
    const float l = length();
    return l > 0 ? *this / l : Vector3{};
  }
  Vector3 min(Vector3 o) const { return {std::fmin(x, o.x), std::fmin(y, o.y), std::fmin(z, o.z)}; }
  Vector3 max(Vector3 o) const { return {std::fmax(x, o.x), std::fmax(y, o.y), std::fmax(z, o.z)}; }
  Vector3 lerp(Vector3 to, float t) const { return *this + (to - *this) * t; }
  bool isFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

  // A point transformed by `m`, divided by w.
  Vector3 applyMatrix4(const Matrix4& m) const;
  // A direction transformed by the upper 3×3 of `m` and normalised.
  Vector3 transformDirection(const Matrix4& m) const;
  Vector3 applyQuaternion(const Quaternion& q) const;
  static Vector3 fromMatrixPosition(const Matrix4& m);
  static Vector3 fromMatrixScale(const Matrix4& m);
  // Column `index` (0..2) of the upper 3×3.
  static Vector3 fromMatrixColumn(const Matrix4& m, int index);
};

inline Vector3 operator*(float s, Vector3 v) { return v * s; }

struct Vector4 {
  float x = 0, y = 0, z = 0, w = 0;

  constexpr Vector4() = default;
  constexpr Vector4(float x, float y, float z, float w) : x(x), y(y), z(z), w(w) {}
  bool operator==(const Vector4&) const = default;
  Vector4 applyMatrix4(const Matrix4& m) const;
};

// Euler angles in radians, applied in XYZ order (the only order this scene graph uses).
struct Euler {
  float x = 0, y = 0, z = 0;

  constexpr Euler() = default;
  constexpr Euler(float x, float y, float z) : x(x), y(y), z(z) {}
  bool operator==(const Euler&) const = default;

  static Euler fromQuaternion(const Quaternion& q);
  // From the (unscaled) rotation in the upper 3×3 of `m`.
  static Euler fromRotationMatrix(const Matrix4& m);
};

struct Quaternion {
  float x = 0, y = 0, z = 0, w = 1;

  constexpr Quaternion() = default;
  constexpr Quaternion(float x, float y, float z, float w) : x(x), y(y), z(z), w(w) {}
  bool operator==(const Quaternion&) const = default;

  // Hamilton product: (a * b) applies b first, then a.
  Quaternion operator*(const Quaternion& b) const {
    return {x * b.w + w * b.x + y * b.z - z * b.y, y * b.w + w * b.y + z * b.x - x * b.z,
            z * b.w + w * b.z + x * b.y - y * b.x, w * b.w - x * b.x - y * b.y - z * b.z};
  }
  float dot(const Quaternion& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
  float length() const { return std::sqrt(dot(*this)); }
  Quaternion conjugate() const { return {-x, -y, -z, w}; }
  // The inverse of a unit quaternion.
  Quaternion inverse() const { return conjugate(); }
  Quaternion normalized() const;
  // The angle between two orientations, radians in [0, π].
  float angleTo(const Quaternion& o) const;
  Quaternion slerp(const Quaternion& to, float t) const;

  static Quaternion fromEuler(const Euler& e);
  static Quaternion fromAxisAngle(Vector3 unitAxis, float angle);
  // From the (unscaled) rotation in the upper 3×3 of `m`.
  static Quaternion fromRotationMatrix(const Matrix4& m);
  // The shortest rotation that turns unit vector `from` into unit vector `to`.
  static Quaternion fromUnitVectors(Vector3 from, Vector3 to);
};

// A 4×4 matrix stored column by column: e[col * 4 + row].
struct Matrix4 {
  std::array<float, 16> e{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  constexpr Matrix4() = default;
  bool operator==(const Matrix4&) const = default;

  float& operator()(int row, int col) { return e[col * 4 + row]; }
  float operator()(int row, int col) const { return e[col * 4 + row]; }
  const float* data() const { return e.data(); }

  static Matrix4 identity() { return {}; }
  // From 16 numbers given row by row (as they are written on paper).
  static Matrix4 fromRows(const std::array<float, 16>& rows);
  static Matrix4 fromColumnMajor(const float* values);
  static Matrix4 translation(Vector3 t);
  static Matrix4 scaling(Vector3 s);
  static Matrix4 rotation(const Quaternion& q);
  static Matrix4 rotationX(float angle);
  static Matrix4 rotationY(float angle);
  static Matrix4 rotationZ(float angle);
  // position · rotation · scale.
  static Matrix4 compose(Vector3 position, const Quaternion& q, Vector3 scale);
  // A rotation whose −Z axis points from `eye` to `target` with `up` as near to +Y as it can be
  // (a camera's orientation); the translation is left zero.
  static Matrix4 lookAt(Vector3 eye, Vector3 target, Vector3 up);
  // An OpenGL-style perspective frustum (clip z from −1 to 1).
  static Matrix4 perspective(float left, float right, float top, float bottom, float near, float far);

  Matrix4 operator*(const Matrix4& b) const;
  // Splits an affine matrix into position, rotation and scale: the scale is the length of each
  // basis column (x negated when the determinant is negative), the rotation what remains.
  void decompose(Vector3& position, Quaternion& q, Vector3& scale) const;
  Matrix4 inverse() const;  // the zero matrix when singular
  Matrix4 transposed() const;
  float determinant() const;
  float maxScaleOnAxis() const;
  // The rotation part with the scale divided out (translation zero).
  Matrix4 extractRotation() const;
  Matrix4& setPosition(Vector3 p) {
    e[12] = p.x; e[13] = p.y; e[14] = p.z;
    return *this;
  }
  // The 3×3 matrix that transforms normals (inverse transpose of the upper 3×3), column-major.
  std::array<float, 9> normalMatrix() const;
};

constexpr float kPi = 3.14159265358979323846f;
inline float degToRad(float degrees) { return degrees * kPi / 180.0f; }
inline float radToDeg(float radians) { return radians * 180.0f / kPi; }

}  // namespace platform::scene
