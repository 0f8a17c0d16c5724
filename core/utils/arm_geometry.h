#pragma once

// Geometry of the six-joint arm: one table of joint axes and link offsets (metres, radians)
// that the kinematics below, the simulated controller and the 3D arm models all read.
//
// The table is written in the frames of the 3D model (y up): at zero every joint frame has the
// orientation of the model's root, joint 1 turns about its y axis, 2 about z, 3 about -z,
// 4 about y, 5 about z, 6 about x. At zero the arm stands upright and the wrist points the tool
// forward along x. The arm's base frame (z up, the frame of every pose the controller speaks) is
// the model frame turned by +90 degrees about x: model (x, y, z) is base (x, -z, y).

#include <Eigen/Geometry>

#include <array>

namespace arm_geometry {

inline constexpr int kJointCount = 6;

using JointVector = Eigen::Matrix<double, kJointCount, 1>;

// One revolute joint. `origin` is the joint's position in the previous joint's frame (joint 1:
// in the model's root frame); `axis` is its unit rotation axis in its own frame, which at the
// joint's zero has the orientation of the previous joint's frame.
struct JointSpec {
  Eigen::Vector3d origin;
  Eigen::Vector3d axis;
  double minRad;
  double maxRad;
};

struct ArmGeometry {
  std::array<JointSpec, kJointCount> joints;
  // The tool tip in the last joint's frame.
  Eigen::Vector3d toolOffset;
  // Orientation of the tool frame relative to the last joint's frame: the tool frame is
  // the base frame's orientation at zero (x along the wrist's roll axis, z up).
  Eigen::Quaterniond toolRotation;
};

// The fixed turn from the model frame (y up) to the base frame (z up): +90 degrees about x.
Eigen::Isometry3d modelToBase();
// Its inverse, base to model (the 3D scene's frame): -90 degrees about x.
Eigen::Isometry3d baseToModel();

// The table of the arm (joint 1 at index 0).
const ArmGeometry& defaultArmGeometry();

// Frames of every joint (index 0..5, each after its own rotation) and of the tool (index 6) in
// the base frame. baseToModel() * jointFrames(q)[i] is the world pose of the model's joint node
// i + 1 posed at q.
std::array<Eigen::Isometry3d, kJointCount + 1> jointFrames(const ArmGeometry& geometry, const JointVector& q);

// The same frames in the model frame (y up): the joint nodes' world poses.
std::array<Eigen::Isometry3d, kJointCount + 1> modelJointFrames(const ArmGeometry& geometry, const JointVector& q);

// Pose of the tool in the base frame: the end-effector pose that the controller reports.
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

// Inverse kinematics of the tool pose; the solution respects the joint limits. For a table of
// this arm's shape (planar to a spherical wrist: the default geometry) the closed form gives
// every solution (at most four: the base turned either way, elbow up or down) and the one within
// the limits nearest `seed` is taken, checked by damped least squares from it; when none lies
// within the limits, damped least squares from `seed` alone decides (a target within the
// tolerances of one). With the wrist centre on the base's axis every base angle puts it there:
// the seed's is taken, and where the wrist cannot finish the pose from it, the base angle that
// leaves the wrist nearest straight. For any other table, damped least squares from `seed`, then
// from a few fixed postures. `converged` is false when nothing reaches the target within the
// tolerances (the target is then unreachable).
IkResult inverseKinematics(const ArmGeometry& geometry, const Eigen::Isometry3d& target, const JointVector& seed,
                           const IkOptions& options = {});

// Where the tool goes while the joints turn from `from` to `to` on a joint path (every joint in
// proportion, all arriving together), measured against the straight segment from `start` to
// `end` (positions in the base frame, the move's two poses): its greatest distance from the
// segment, and how far it goes below the lower of the two (0 when never). The path is followed in
// steps of at most `maxStepRad` of any joint.
struct JointPathSweep {
  double farthestFromSegment = 0.0;
  double deepestBelowLowerEnd = 0.0;
};
JointPathSweep sweepAlongJointPath(const ArmGeometry& geometry, const JointVector& from, const JointVector& to,
                                   const Eigen::Vector3d& start, const Eigen::Vector3d& end, double maxStepRad = 0.01);

// Pose from a position and a unit quaternion (w, x, y, z); the quaternion is normalised.
Eigen::Isometry3d poseFrom(const Eigen::Vector3d& position, const Eigen::Quaterniond& orientation);

// How far a rotation read from outside may be off, as the Frobenius norm of RᵀR − I (a measure
// that does not depend on the orientation). A service that writes its matrices to three decimals
// moves each entry by at most 5e-4, which takes RᵀR at most 2‖E‖ + ‖E‖² ≤ 3.0e-3 from the
// identity (2.6e-3 is the worst of a million random orientations); to four decimals a tenth of
// that. The smallest faults it must refuse lie well beyond: a shear by 0.01 gives 1.41e-2 in every
// orientation, a scale by 1.01 gives 3.48e-2, a matrix of zeros 1.73. The bound sits twice above
// the rounding and more than twice below the shear.
inline constexpr double kRotationTolerance = 6e-3;

// Whether `r` is a proper rotation up to such rounding: ‖RᵀR − I‖ (Frobenius) within
// `tolerance` and a positive determinant (a mirror is none). A matrix holding a NaN or an
// infinity is none.
bool isProperRotation(const Eigen::Matrix3d& r, double tolerance = kRotationTolerance);

// The proper rotation nearest to `r` (in the Frobenius norm): the orthogonal factor of its polar
// decomposition. What a move is built from once isProperRotation has let `r` through; for a
// matrix that is no rotation the result means nothing.
Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& r);

// The farthest the tool can get from the base frame's origin: the joint offsets and the tool
// offset laid end to end. A position farther away is out of the arm's reach whatever its joints.
double reachRadius(const ArmGeometry& geometry);

}  // namespace arm_geometry
