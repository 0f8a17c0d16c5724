#include "core/utils/arm_geometry.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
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

Eigen::Isometry3d poseFrom(const Eigen::Vector3d& position, const Eigen::Quaterniond& orientation) {
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  t.translate(position);
  t.rotate(orientation.normalized());
  return t;
}

bool isProperRotation(const Eigen::Matrix3d& r, double tolerance) {
  if (!r.allFinite()) return false;
  // Written so that a NaN (huge entries: inf − inf) fails every comparison.
  const Eigen::Matrix3d offIdentity = r.transpose() * r - Eigen::Matrix3d::Identity();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (!(std::abs(offIdentity(i, j)) <= tolerance)) return false;
    }
  }
  return std::abs(r.determinant() - 1.0) <= tolerance;
}

double reachRadius(const ArmGeometry& geometry) {
  double radius = geometry.toolOffset.norm();
  for (const JointSpec& joint : geometry.joints) radius += joint.origin.norm();
  return radius;
}

}  // namespace arm_geometry
