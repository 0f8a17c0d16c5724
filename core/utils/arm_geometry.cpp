#include "core/utils/arm_geometry.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace arm_geometry {

namespace {

constexpr double kDeg = 0.017453292519943295;

ArmGeometry makeDefaultGeometry() {
  ArmGeometry g;
  // Base yaw, shoulder pitch, elbow pitch, forearm roll, wrist pitch, tool roll. At zero the
  // upper arm and the forearm stand upright and the wrist points forward along x.
  g.joints[0] = {Eigen::Vector3d(0.0, 0.10, 0.0), Eigen::Vector3d::UnitY(), -180.0 * kDeg, 180.0 * kDeg};
  g.joints[1] = {Eigen::Vector3d(0.0, 0.06, 0.0), Eigen::Vector3d::UnitZ(), -125.0 * kDeg, 125.0 * kDeg};
  g.joints[2] = {Eigen::Vector3d(0.0, 0.26, 0.0), -Eigen::Vector3d::UnitZ(), -125.0 * kDeg, 125.0 * kDeg};
  g.joints[3] = {Eigen::Vector3d(0.0, 0.12, 0.0), Eigen::Vector3d::UnitY(), -180.0 * kDeg, 180.0 * kDeg};
  g.joints[4] = {Eigen::Vector3d(0.0, 0.12, 0.0), Eigen::Vector3d::UnitZ(), -90.0 * kDeg, 90.0 * kDeg};
  g.joints[5] = {Eigen::Vector3d(0.06, 0.0, 0.0), Eigen::Vector3d::UnitX(), -90.0 * kDeg, 90.0 * kDeg};
  g.toolOffset = Eigen::Vector3d(0.03756246, 0.02827643, 0.0);
  g.toolRotation = Eigen::Quaterniond(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()));
  return g;
}

JointVector clampToLimits(const ArmGeometry& geometry, JointVector q) {
  for (int i = 0; i < kJointCount; ++i) {
    q[i] = std::min(std::max(q[i], geometry.joints[i].minRad), geometry.joints[i].maxRad);
  }
  return q;
}

Eigen::Vector3d orientationError(const Eigen::Matrix3d& target, const Eigen::Matrix3d& current) {
  const Eigen::AngleAxisd aa(target * current.transpose());
  return aa.axis() * aa.angle();
}

IkResult solveFrom(const ArmGeometry& geometry, const Eigen::Isometry3d& target, JointVector q,
                   const IkOptions& options) {
  IkResult result;
  const double lambda2 = options.damping * options.damping;
  for (int iter = 0; iter <= options.maxIterations; ++iter) {
    const auto frames = jointFrames(geometry, q);
    const Eigen::Isometry3d& tool = frames[kJointCount];
    const Eigen::Vector3d ep = target.translation() - tool.translation();
    const Eigen::Vector3d eo = orientationError(target.linear(), tool.linear());
    result.q = q;
    result.positionError = ep.norm();
    result.orientationError = eo.norm();
    if (result.positionError <= options.positionTolerance && result.orientationError <= options.orientationTolerance) {
      result.converged = true;
      return result;
    }
    if (iter == options.maxIterations) break;
    Eigen::Matrix<double, 6, kJointCount> jac;
    for (int i = 0; i < kJointCount; ++i) {
      const Eigen::Vector3d z = frames[i].linear() * geometry.joints[i].axis;
      const Eigen::Vector3d p = frames[i].translation();
      jac.block<3, 1>(0, i) = z.cross(tool.translation() - p);
      jac.block<3, 1>(3, i) = z;
    }
    Eigen::Matrix<double, 6, 1> err;
    err << ep, eo;
    const Eigen::Matrix<double, 6, 6> jjt = jac * jac.transpose() + lambda2 * Eigen::Matrix<double, 6, 6>::Identity();
    JointVector dq = jac.transpose() * jjt.ldlt().solve(err);
    const double step = dq.cwiseAbs().maxCoeff();
    if (step > 0.3) dq *= 0.3 / step;
    q = clampToLimits(geometry, q + dq);
  }
  return result;
}

// ---- closed form ------------------------------------------------------------------------------
//
// The table's arm is planar up to its wrist and its wrist is spherical: joints 1 to 5 sit one above
// the other along y at zero, joint 1 turns about y and 2 and 3 about z, so the wrist centre (joint
// 5's origin) lies in the plane that joint 1 turns; joint 6's origin lies on its own axis (x) and
// the axes of joints 4, 5 and 6 meet at the wrist centre. The wrist centre then follows from the
// target alone, joints 1 to 3 from it (two turns of the base, elbow up or down), and joints 4 to 6
// from what rotation is left. Every solution of the pose is among these four, which is what makes
// the answer "unreachable" trustworthy where the iterative solver only gives up.

bool nearAxis(const Eigen::Vector3d& axis, const Eigen::Vector3d& expected) { return (axis - expected).norm() < 1e-12; }
bool alongY(const Eigen::Vector3d& offset) { return std::abs(offset.x()) < 1e-12 && std::abs(offset.z()) < 1e-12; }

// Whether `geometry` has the shape the closed form solves.
bool hasClosedForm(const ArmGeometry& g) {
  const auto& j = g.joints;
  return nearAxis(j[0].axis, Eigen::Vector3d::UnitY()) && nearAxis(j[1].axis, Eigen::Vector3d::UnitZ()) &&
         nearAxis(j[2].axis, -Eigen::Vector3d::UnitZ()) && nearAxis(j[3].axis, Eigen::Vector3d::UnitY()) &&
         nearAxis(j[4].axis, Eigen::Vector3d::UnitZ()) && nearAxis(j[5].axis, Eigen::Vector3d::UnitX()) &&
         alongY(j[0].origin) && alongY(j[1].origin) && alongY(j[2].origin) && alongY(j[3].origin) &&
         alongY(j[4].origin) && std::abs(j[5].origin.y()) < 1e-12 && std::abs(j[5].origin.z()) < 1e-12 &&
         j[2].origin.y() > 0.0 && j[3].origin.y() + j[4].origin.y() > 0.0;
}

// `angle` moved by whole turns into [min, max] when it fits there (within a hair, then clamped).
std::optional<double> intoLimits(double angle, const JointSpec& joint) {
  constexpr double kHair = 1e-9;
  angle = std::remainder(angle, 2.0 * M_PI);  // (-π, π]
  for (const double candidate : {angle, angle - 2.0 * M_PI, angle + 2.0 * M_PI}) {
    if (candidate >= joint.minRad - kHair && candidate <= joint.maxRad + kHair) {
      return std::min(std::max(candidate, joint.minRad), joint.maxRad);
    }
  }
  return std::nullopt;
}

// The joint vectors within the limits that the closed form gives for `target` (at most four);
// `seed` settles the free angle where the arm stands in a singular posture (the wrist centre on
// the base's axis, joint 5 at a right angle).
std::vector<JointVector> closedFormSolutions(const ArmGeometry& g, const Eigen::Isometry3d& target,
                                             const JointVector& seed) {
  std::vector<JointVector> solutions;
  const auto& j = g.joints;
  // The target in the model frame; joint 6's frame and the wrist centre.
  const Eigen::Isometry3d tool = baseToModel() * target;
  const Eigen::Matrix3d r6 = tool.linear() * g.toolRotation.toRotationMatrix().transpose();
  const Eigen::Vector3d wrist = tool.translation() - r6 * (g.toolOffset + j[5].origin);
  const Eigen::Vector3d shoulder(0.0, j[0].origin.y() + j[1].origin.y(), 0.0);
  const Eigen::Vector3d d = wrist - shoulder;
  const double a = j[2].origin.y();                     // shoulder to elbow
  const double b = j[3].origin.y() + j[4].origin.y();  // elbow to wrist centre
  const double radial = std::hypot(d.x(), d.z());
  const double reach2 = d.x() * d.x() + d.y() * d.y() + d.z() * d.z();
  double c3 = (reach2 - a * a - b * b) / (2.0 * a * b);
  if (!std::isfinite(c3) || std::abs(c3) > 1.0 + 1e-9) return solutions;
  c3 = std::min(std::max(c3, -1.0), 1.0);
  const double elbow = std::acos(c3);

  // The joints with joint 1 at `q1raw`, the wrist centre at the signed distance `x` from the base's
  // axis in joint 1's plane and joint 3 at `q3raw`, when they lie within the limits.
  const auto solve = [&](double q1raw, double x, double q3raw) -> std::optional<JointVector> {
    const std::optional<double> q1 = intoLimits(q1raw, j[0]);
    if (!q1) return std::nullopt;
    // In joint 1's plane: (u, v) = a (sin q2, cos q2) + b (sin(q2 − q3), cos(q2 − q3)).
    const double u = -x;
    const double v = d.y();
    const double q2raw = std::atan2(u, v) + std::atan2(b * std::sin(q3raw), a + b * std::cos(q3raw));
    const std::optional<double> q2 = intoLimits(q2raw, j[1]);
    const std::optional<double> q3 = intoLimits(q3raw, j[2]);
    if (!q2 || !q3) return std::nullopt;
    // What the wrist must turn: Ry(q4) Rz(q5) Rx(q6).
    const Eigen::Matrix3d r3 =
        (Eigen::AngleAxisd(*q1, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(*q2 - *q3, Eigen::Vector3d::UnitZ()))
            .toRotationMatrix();
    const Eigen::Matrix3d m = r3.transpose() * r6;
    double q5raw = std::asin(std::min(std::max(m(1, 0), -1.0), 1.0));
    double q4raw = 0.0;
    double q6raw = 0.0;
    // Near a right angle at joint 5 (within 1e-6: asin is ill-conditioned there, and q4 and q6
    // apart from their sum lose every digit) only q4 ± q6 is fixed: joint 6 keeps the seed's
    // angle, joint 5 sits at the right angle, and the check below settles the rest.
    if (std::cos(q5raw) > 1e-6) {
      q4raw = std::atan2(-m(2, 0), m(0, 0));
      q6raw = std::atan2(-m(1, 2), m(1, 1));
    } else {
      q5raw = m(1, 0) > 0 ? M_PI / 2 : -M_PI / 2;
      q6raw = std::min(std::max(seed[5], j[5].minRad), j[5].maxRad);
      q4raw = m(1, 0) > 0 ? std::atan2(m(0, 2), -m(0, 1)) - q6raw : std::atan2(m(0, 2), m(0, 1)) + q6raw;
    }
    const std::optional<double> q4 = intoLimits(q4raw, j[3]);
    const std::optional<double> q5 = intoLimits(q5raw, j[4]);
    const std::optional<double> q6 = intoLimits(q6raw, j[5]);
    if (!q4 || !q5 || !q6) return std::nullopt;
    JointVector q;
    q << *q1, *q2, *q3, *q4, *q5, *q6;
    return q;
  };
  const auto add = [&](double q1raw, double x, double q3raw) {
    const std::optional<JointVector> q = solve(q1raw, x, q3raw);
    if (q) solutions.push_back(*q);
    return q.has_value();
  };

  if (radial >= 1e-12) {
    // The base turned towards the wrist centre or away from it, elbow up or down.
    for (const auto& [q1raw, x] :
         {std::pair(std::atan2(-d.z(), d.x()), radial), std::pair(std::atan2(d.z(), -d.x()), -radial)}) {
      for (const double q3raw : {elbow, -elbow}) add(q1raw, x, q3raw);
    }
    return solutions;
  }
  // On the base's axis every base angle puts the wrist centre there, and turning the base turns
  // only what the wrist is left to do. The seed's angle first (the arm moves the least); when the
  // wrist cannot take what is left at it, the base angle that leaves the wrist nearest straight:
  // the one that makes the entry m(1, 0..2) of the wrist's rotation, (sin q5, cos q5 cos q6,
  // −cos q5 sin q6), nearest (0, 1, 0), so that joints 5 and 6 lie farthest from their right
  // angles. That row is (Ry(q1) Rz(q2 − q3) e_y)ᵀ r6, and so cos q5 cos q6 = A cos q1 + B sin q1 + C.
  for (const double q3raw : {elbow, -elbow}) {
    if (add(seed[0], 0.0, q3raw)) continue;
    const double q2raw = std::atan2(0.0, d.y()) + std::atan2(b * std::sin(q3raw), a + b * std::cos(q3raw));
    const Eigen::Vector3d e = Eigen::AngleAxisd(q2raw - q3raw, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d::UnitY();
    const double along = e.x() * r6(0, 1) + e.z() * r6(2, 1);   // A
    const double across = e.z() * r6(0, 1) - e.x() * r6(2, 1);  // B
    // A = B = 0: every base angle leaves the wrist the same.
    if (std::hypot(along, across) >= 1e-12) add(std::atan2(across, along), 0.0, q3raw);
  }
  return solutions;
}

}  // namespace

const ArmGeometry& defaultArmGeometry() {
  static const ArmGeometry geometry = makeDefaultGeometry();
  return geometry;
}

Eigen::Isometry3d modelToBase() {
  return Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
}

Eigen::Isometry3d baseToModel() {
  return Eigen::Isometry3d(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()));
}

std::array<Eigen::Isometry3d, kJointCount + 1> modelJointFrames(const ArmGeometry& geometry, const JointVector& q) {
  std::array<Eigen::Isometry3d, kJointCount + 1> frames;
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  for (int i = 0; i < kJointCount; ++i) {
    t.translate(geometry.joints[i].origin);
    t.rotate(Eigen::AngleAxisd(q[i], geometry.joints[i].axis));
    frames[i] = t;
  }
  t.translate(geometry.toolOffset);
  t.rotate(geometry.toolRotation);
  frames[kJointCount] = t;
  return frames;
}

std::array<Eigen::Isometry3d, kJointCount + 1> jointFrames(const ArmGeometry& geometry, const JointVector& q) {
  auto frames = modelJointFrames(geometry, q);
  const Eigen::Isometry3d toBase = modelToBase();
  for (auto& frame : frames) frame = toBase * frame;
  return frames;
}

Eigen::Isometry3d forwardKinematics(const ArmGeometry& geometry, const JointVector& q) {
  return jointFrames(geometry, q)[kJointCount];
}

bool withinLimits(const ArmGeometry& geometry, const JointVector& q) {
  for (int i = 0; i < kJointCount; ++i) {
    if (!(q[i] >= geometry.joints[i].minRad && q[i] <= geometry.joints[i].maxRad)) return false;
  }
  return true;
}

IkResult inverseKinematics(const ArmGeometry& geometry, const Eigen::Isometry3d& target, const JointVector& seed,
                           const IkOptions& options) {
  // The closed form first, the solution nearest the seed first: the arm moves the least, and a
  // plan that a solution chains from the one before follows the arm from where it stands. Its
  // solutions are all there are: when none lies within the limits, only the seed is tried as
  // well (a pose within the tolerances of one), not the fixed postures.
  const bool closedForm = hasClosedForm(geometry) && target.matrix().allFinite();
  if (closedForm) {
    std::vector<JointVector> solutions = closedFormSolutions(geometry, target, seed);
    std::stable_sort(solutions.begin(), solutions.end(), [&](const JointVector& a, const JointVector& b) {
      return (a - seed).squaredNorm() < (b - seed).squaredNorm();
    });
    for (const JointVector& q : solutions) {
      // Checked as the iterative solver's answer is (a hair at a limit or at full stretch).
      IkResult r = solveFrom(geometry, target, q, options);
      if (r.converged && withinLimits(geometry, r.q)) return r;
    }
  }
  std::vector<JointVector> seeds;
  seeds.push_back(clampToLimits(geometry, seed));
  const double yaw = std::atan2(target.translation().y(), target.translation().x());
  // Elbow forward (the usual working postures), elbow back, upright.
  const double presets[][kJointCount] = {
      {0.0, -0.4, 0.8, 0.0, -0.4, 0.0},
      {0.0, -0.3, 1.4, 0.0, 0.2, 0.0},
      {0.0, -0.8, 1.8, 0.0, 0.6, 0.0},
      {0.0, -1.0, 0.6, 0.0, 0.9, 0.0},
      {0.0, 0.3, -1.4, 0.0, -0.2, 0.0},
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& preset : presets) {
    if (closedForm) break;
    JointVector s;
    for (int i = 0; i < kJointCount; ++i) s[i] = preset[i];
    s[0] = yaw;
    seeds.push_back(clampToLimits(geometry, s));
  }
  IkResult best;
  bool haveBest = false;
  for (const JointVector& s : seeds) {
    IkResult r = solveFrom(geometry, target, s, options);
    if (r.converged) return r;
    if (!haveBest || r.positionError + r.orientationError < best.positionError + best.orientationError) {
      best = r;
      haveBest = true;
    }
  }
  best.converged = false;
  return best;
}

JointPathSweep sweepAlongJointPath(const ArmGeometry& geometry, const JointVector& from, const JointVector& to,
                                   const Eigen::Vector3d& start, const Eigen::Vector3d& end, double maxStepRad) {
  JointPathSweep sweep;
  const JointVector way = to - from;
  const double longest = way.cwiseAbs().maxCoeff();
  const int steps = std::max(1, static_cast<int>(std::ceil(longest / maxStepRad)));
  const Eigen::Vector3d segment = end - start;
  const double length2 = segment.squaredNorm();
  const double lowest = std::min(start.z(), end.z());
  for (int i = 0; i <= steps; ++i) {
    const Eigen::Vector3d p = forwardKinematics(geometry, from + way * (double(i) / steps)).translation();
    const double t = length2 > 0.0 ? std::clamp((p - start).dot(segment) / length2, 0.0, 1.0) : 0.0;
    sweep.farthestFromSegment = std::max(sweep.farthestFromSegment, (p - (start + t * segment)).norm());
    sweep.deepestBelowLowerEnd = std::max(sweep.deepestBelowLowerEnd, lowest - p.z());
  }
  return sweep;
}

Eigen::Isometry3d poseFrom(const Eigen::Vector3d& position, const Eigen::Quaterniond& orientation) {
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  t.translate(position);
  t.rotate(orientation.normalized());
  return t;
}

bool isProperRotation(const Eigen::Matrix3d& r, double tolerance) {
  if (!r.allFinite()) return false;
  // Written so that a NaN (huge entries: inf − inf) fails every comparison.
  const double offIdentity = (r.transpose() * r - Eigen::Matrix3d::Identity()).norm();
  return offIdentity <= tolerance && r.determinant() > 0.0;
}

Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& r) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d v = svd.matrixV();
  // A proper rotation: flip the axis of the smallest singular value when U Vᵀ would mirror.
  if ((u * v.transpose()).determinant() < 0.0) u.col(2) = -u.col(2);
  return u * v.transpose();
}

double reachRadius(const ArmGeometry& geometry) {
  double radius = geometry.toolOffset.norm();
  for (const JointSpec& joint : geometry.joints) radius += joint.origin.norm();
  return radius;
}

}  // namespace arm_geometry
