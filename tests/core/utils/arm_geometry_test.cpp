// Forward and inverse kinematics of the arm's geometry table.

#include "core/utils/arm_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using arm_geometry::JointVector;

const arm_geometry::ArmGeometry& geometry() { return arm_geometry::defaultArmGeometry(); }

double angleBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a * b.transpose()).angle();
}

TEST(ArmGeometryTest, ZeroPoseStandsUprightWithTheToolForward) {
  const auto& g = geometry();
  // Upright: 0.10 + 0.06 + 0.26 + 0.12 + 0.12 up to the wrist, 0.06 forward to the tool roll
  // joint, then the tool tip's own offset (forward, up).
  const Eigen::Vector3d expected(0.06 + 0.03756246, 0.0, 0.66 + 0.02827643);
  const auto pose = arm_geometry::forwardKinematics(g, JointVector::Zero());
  EXPECT_NEAR((pose.translation() - expected).norm(), 0.0, 1e-12);
  EXPECT_NEAR(angleBetween(pose.linear(), Eigen::Matrix3d::Identity()), 0.0, 1e-12);

  // Turning the base by 90 degrees turns the forward reach onto the y axis.
  JointVector q = JointVector::Zero();
  q[0] = M_PI / 2;
  const auto turned = arm_geometry::forwardKinematics(g, q);
  EXPECT_NEAR(turned.translation().x(), 0.0, 1e-12);
  EXPECT_NEAR(turned.translation().y(), expected.x(), 1e-12);
  EXPECT_NEAR(turned.translation().z(), expected.z(), 1e-12);
}

// The 3D model poses joint n by writing the angle into one Euler component of its node: 1 about
// y, 2 about z, 3 about z negated, 4 about y, 5 about z, 6 about x; the tool tip sits at
// (0.03756246, 0.02827643, 0) in the node of joint 6. The table's frames are exactly that chain.
TEST(ArmGeometryTest, FramesAreTheModelNodeChain) {
  const Eigen::Vector3d nodeAxis[6] = {Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitZ(),
                                       Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX()};
  const double sign[6] = {1, 1, -1, 1, 1, 1};
  const double configs[][6] = {{0, 0, 0, 0, 0, 0}, {0.3, -0.5, 1.1, 0.7, -0.4, 1.2}, {-2.9, 2.0, -2.1, -3.0, 1.5, -1.5}};
  for (const auto& c : configs) {
    JointVector q;
    for (int i = 0; i < 6; ++i) q[i] = c[i];
    const auto base = arm_geometry::jointFrames(geometry(), q);
    Eigen::Isometry3d node = Eigen::Isometry3d::Identity();  // the model's root, y up
    for (int i = 0; i < 6; ++i) {
      node.translate(geometry().joints[i].origin);
      node.rotate(Eigen::AngleAxisd(sign[i] * q[i], nodeAxis[i]));
      const Eigen::Isometry3d inScene = arm_geometry::baseToModel() * base[i];
      EXPECT_LT((inScene.translation() - node.translation()).norm(), 1e-12) << "joint " << i + 1 << " at " << c[1];
      EXPECT_LT(angleBetween(inScene.linear(), node.linear()), 1e-12) << "joint " << i + 1 << " at " << c[1];
    }
    const Eigen::Vector3d tip = node * Eigen::Vector3d(0.03756246, 0.02827643, 0.0);
    EXPECT_LT((arm_geometry::baseToModel() * base[6].translation() - tip).norm(), 1e-12) << c[1];
    // Base (x, y, z) is scene (x, z, -y).
    const Eigen::Vector3d p = base[6].translation();
    EXPECT_LT((Eigen::Vector3d(p.x(), p.z(), -p.y()) - tip).norm(), 1e-12);
  }
}

TEST(ArmGeometryTest, InverseOfForwardReachesTheSamePose) {
  const double configs[][6] = {
      {0.0, -0.4, 0.8, 0.0, -0.4, 0.0},
      {-0.7, 0.9, -1.2, 0.5, -0.6, 0.8},
      {1.2, -0.3, 0.9, -1.0, 0.7, -0.4},
      {2.5, 0.2, -1.5, 2.0, 1.2, 1.3},
  };
  for (const auto& c : configs) {
    JointVector q;
    for (int i = 0; i < 6; ++i) q[i] = c[i];
    const auto target = arm_geometry::forwardKinematics(geometry(), q);
    // Seed away from the answer so that the solver has to work.
    JointVector seed = q;
    seed.array() += 0.35;
    const auto ik = arm_geometry::inverseKinematics(geometry(), target, seed);
    ASSERT_TRUE(ik.converged) << "config starting " << c[0];
    EXPECT_TRUE(arm_geometry::withinLimits(geometry(), ik.q));
    const auto reached = arm_geometry::forwardKinematics(geometry(), ik.q);
    EXPECT_LT((reached.translation() - target.translation()).norm(), 1e-4);
    EXPECT_LT(angleBetween(reached.linear(), target.linear()), 1e-3);
  }
}

TEST(ArmGeometryTest, TargetsOutOfReachDoNotConverge) {
  const Eigen::Quaterniond level = Eigen::Quaterniond::Identity();
  for (const Eigen::Vector3d& p : {Eigen::Vector3d(1.5, 0.0, 0.2), Eigen::Vector3d(0.0, 0.0, 1.2)}) {
    const auto ik = arm_geometry::inverseKinematics(geometry(), arm_geometry::poseFrom(p, level), JointVector::Zero());
    EXPECT_FALSE(ik.converged);
    EXPECT_GT(ik.positionError, 0.1);
  }
}

// A rotation read from outside: rounding to a few decimals passes; a zero, scaled, sheared or
// mirrored matrix, or one with a non-finite or overflowing entry, does not.
TEST(ArmGeometryTest, ProperRotationsAndWhatIsNone) {
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  Eigen::Matrix3d rounded = turned;
  for (int i = 0; i < 9; ++i) rounded.data()[i] = std::round(rounded.data()[i] * 1e4) / 1e4;
  Eigen::Matrix3d sheared = Eigen::Matrix3d::Identity();
  sheared(0, 1) = 0.01;
  Eigen::Matrix3d withNaN = Eigen::Matrix3d::Identity();
  withNaN(2, 2) = std::nan("");
  Eigen::Matrix3d huge = Eigen::Matrix3d::Constant(1e200);
  huge(0, 1) = -1e200;
  struct Row {
    const char* name;
    Eigen::Matrix3d r;
    bool proper;
  };
  const Row rows[] = {
      {"identity", Eigen::Matrix3d::Identity(), true},
      {"a turn", turned, true},
      {"a turn rounded to four decimals", rounded, true},
      {"half a turn about z", Eigen::Vector3d(-1, -1, 1).asDiagonal(), true},
      {"all zero", Eigen::Matrix3d::Zero(), false},
      {"scaled by 1.01", 1.01 * turned, false},
      {"sheared", sheared, false},
      {"mirrored", Eigen::Vector3d(-1, 1, 1).asDiagonal(), false},
      {"a NaN", withNaN, false},
      {"huge entries", huge, false},
  };
  for (const Row& row : rows) EXPECT_EQ(arm_geometry::isProperRotation(row.r), row.proper) << row.name;
}

// Nothing the tool reaches lies beyond the reach radius; the zero pose comes close to it.
TEST(ArmGeometryTest, TheReachRadiusBoundsEveryToolPosition) {
  const double radius = arm_geometry::reachRadius(geometry());
  EXPECT_NEAR(radius, 0.10 + 0.06 + 0.26 + 0.12 + 0.12 + 0.06 + std::hypot(0.03756246, 0.02827643), 1e-12);
  const double configs[][6] = {{0, 0, 0, 0, 0, 0}, {0.3, -0.5, 1.1, 0.7, -0.4, 1.2}, {-2.9, 2.0, -2.1, -3.0, 1.5, -1.5}};
  for (const auto& c : configs) {
    JointVector q;
    for (int i = 0; i < 6; ++i) q[i] = c[i];
    EXPECT_LE(arm_geometry::forwardKinematics(geometry(), q).translation().norm(), radius) << c[1];
  }
  EXPECT_GT(arm_geometry::forwardKinematics(geometry(), JointVector::Zero()).translation().norm(), 0.85 * radius);
}

TEST(ArmGeometryTest, LimitsComeFromTheTable) {
  JointVector q = JointVector::Zero();
  EXPECT_TRUE(arm_geometry::withinLimits(geometry(), q));
  q[4] = geometry().joints[4].maxRad + 1e-6;
  EXPECT_FALSE(arm_geometry::withinLimits(geometry(), q));
  q[4] = std::nan("");
  EXPECT_FALSE(arm_geometry::withinLimits(geometry(), q));
  EXPECT_NEAR(geometry().joints[1].maxRad, 125.0 * M_PI / 180.0, 1e-12);
}

}  // namespace
