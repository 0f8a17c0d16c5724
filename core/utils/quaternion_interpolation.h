#pragma once

// Orientation arithmetic shared by the path generators and the executors: normalisation with a
// fallback and interpolation along the shorter arc. Quaternions here are scalar first.
// Degenerate input never raises: it falls back as described; non-finite components propagate
// only where a rule lets them.

namespace core {

// Four components, scalar first; the default is the identity.
struct QuaternionValue {
  double qw = 1;
  double qx = 0;
  double qy = 0;
  double qz = 0;

  bool operator==(const QuaternionValue&) const = default;
};

// Four-component dot product.
double quaternionDot(const QuaternionValue& a, const QuaternionValue& b);

// `q` scaled to unit length; `fallback` itself (not normalised) when the squared norm is
// infinite, not a number or not above 1e-24.
QuaternionValue normalizeQuaternion(const QuaternionValue& q, const QuaternionValue& fallback = QuaternionValue{});

// The orientation at fraction `t` (not clamped) from `a` to `b` along the shorter arc, by
// normalised linear interpolation: `a` and `b` are normalised first (`b` falling back to `a`), `b`
// is flipped when the two point apart, and the blend falls back to `a`.
QuaternionValue interpolateQuaternionShortestPath(const QuaternionValue& a, const QuaternionValue& b, double t);

}  // namespace core
