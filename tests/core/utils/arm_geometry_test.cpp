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

TEST(ArmGeometryTest, ZeroPoseFollowsTheLinkTable) {
  const auto& g = geometry();
  Eigen::Vector3d expected = g.flangeOffset;
  for (const auto& joint : g.joints) expected += joint.origin;  // no rotation at zero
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

TEST(ArmGeometryTest, InverseOfForwardReachesTheSamePose) {
  const double configs[][6] = {
      {0.0, 0.4, -0.8, 0.0, 0.4, 0.0},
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
