#pragma once

// Geometry of the six-joint arm: one table of joint axes and link offsets (metres, radians)
// that the kinematics below, the simulated controller and the 3D arm model all read.

#include <Eigen/Geometry>

#include <array>

namespace arm_geometry {

inline constexpr int kJointCount = 6;

using JointVector = Eigen::Matrix<double, kJointCount, 1>;

// One revolute joint. `origin` is the joint's position in its parent's frame when every joint
// before it stands at zero; `axis` is its unit rotation axis in that same frame.
struct JointSpec {
  Eigen::Vector3d origin;
  Eigen::Vector3d axis;
  double minRad;
  double maxRad;
};

struct ArmGeometry {
  std::array<JointSpec, kJointCount> joints;
  // Offset from the last joint to the tool flange, in the last joint's frame.
  Eigen::Vector3d flangeOffset;
};

// The table of the arm (joint 1 at index 0).
const ArmGeometry& defaultArmGeometry();

// Frames of every joint (index 0..5) and of the flange (index 6) in the base frame.
std::array<Eigen::Isometry3d, kJointCount + 1> jointFrames(const ArmGeometry& geometry, const JointVector& q);

// Pose of the tool flange in the base frame.
Eigen::Isometry3d forwardKinematics(const ArmGeometry& geometry, const JointVector& q);

// Whether every joint lies within its limits (inclusive).
bool withinLimits(const ArmGeometry& geometry, const JointVector& q);

struct IkOptions {
  int maxIterations = 300;
  double damping = 0.05;
  double positionTolerance = 1e-4;     // metres
  double orientationTolerance = 1e-3;  // radians
};

struct IkResult {
  bool converged = false;
  JointVector q = JointVector::Zero();
  double positionError = 0.0;
  double orientationError = 0.0;
};

// Damped least-squares inverse kinematics of the flange pose, starting at `seed` and falling
// back to a few fixed seeds; the solution respects the joint limits. `converged` is false when
// no seed reaches the target within the tolerances (the target is then unreachable).
IkResult inverseKinematics(const ArmGeometry& geometry, const Eigen::Isometry3d& target, const JointVector& seed,
                           const IkOptions& options = {});

// Pose from a position and a unit quaternion (w, x, y, z); the quaternion is normalised.
Eigen::Isometry3d poseFrom(const Eigen::Vector3d& position, const Eigen::Quaterniond& orientation);

}  // namespace arm_geometry
