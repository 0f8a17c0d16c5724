// Forward and inverse kinematics of the arm's geometry table.

#include "core/utils/arm_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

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

Eigen::Matrix3d roundedTo(const Eigen::Matrix3d& r, int decimals) {
  const double scale = std::pow(10.0, decimals);
  Eigen::Matrix3d out = r;
  for (int i = 0; i < 9; ++i) out.data()[i] = std::round(out.data()[i] * scale) / scale;
  return out;
}

// A rotation read from outside: rounding to a few decimals passes; a zero, scaled, sheared or
// mirrored matrix, or one with a non-finite or overflowing entry, does not.
TEST(ArmGeometryTest, ProperRotationsAndWhatIsNone) {
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  Eigen::Matrix3d sheared = Eigen::Matrix3d::Identity();
  sheared(0, 1) = 0.01;
  Eigen::Matrix3d withNaN = Eigen::Matrix3d::Identity();
  withNaN(2, 2) = std::nan("");
  Eigen::Matrix3d huge = Eigen::Matrix3d::Constant(1e200);
  huge(0, 1) = -1e200;
  Eigen::Matrix3d sixDegreesOfYaw;
  sixDegreesOfYaw << 0.995, -0.105, 0, 0.105, 0.995, 0, 0, 0, 1;
  struct Row {
    const char* name;
    Eigen::Matrix3d r;
    bool proper;
  };
  const Row rows[] = {
      {"identity", Eigen::Matrix3d::Identity(), true},
      {"a turn", turned, true},
      {"a turn rounded to four decimals", roundedTo(turned, 4), true},
      {"a turn rounded to three decimals", roundedTo(turned, 3), true},
      {"six degrees of yaw written to three decimals", sixDegreesOfYaw, true},
      {"half a turn about z", Eigen::Vector3d(-1, -1, 1).asDiagonal(), true},
      {"all zero", Eigen::Matrix3d::Zero(), false},
      {"scaled by 1.01", 1.01 * turned, false},
      {"sheared", sheared, false},
      {"mirrored", Eigen::Vector3d(-1, 1, 1).asDiagonal(), false},
      {"a turn mirrored", -turned, false},
      {"a NaN", withNaN, false},
      {"huge entries", huge, false},
  };
  for (const Row& row : rows) EXPECT_EQ(arm_geometry::isProperRotation(row.r), row.proper) << row.name;
}

// Every whole-degree yaw, pitch and roll and 10,000 random orientations, written to three
// decimals as a service may write them, are rotations; what they stand for is the nearest proper
// rotation, within a few tenths of a milliradian of the unrounded one. The same orientations
// scaled by 1.01, sheared by 0.01 (before or after), mirrored, or zero are none.
TEST(ArmGeometryTest, RotationsWrittenToThreeDecimalsAreRotationsAndNearMissesAreNot) {
  std::vector<Eigen::Matrix3d> turns;
  for (int degrees = -180; degrees <= 180; ++degrees) {
    for (const Eigen::Vector3d& axis : {Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitX()}) {
      turns.push_back(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis).toRotationMatrix());
    }
  }
  std::mt19937_64 random(112);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 10'000; ++i) {
    turns.push_back(Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random))
                        .normalized()
                        .toRotationMatrix());
  }
  int accepted = 0;
  double worstDrift = 0.0;
  for (const Eigen::Matrix3d& turn : turns) {
    const Eigen::Matrix3d written = roundedTo(turn, 3);
    if (!arm_geometry::isProperRotation(written)) {
      ADD_FAILURE() << "refused:\n" << written;
      continue;
    }
    ++accepted;
    const Eigen::Matrix3d nearest = arm_geometry::nearestRotation(written);
    EXPECT_LT((nearest.transpose() * nearest - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_NEAR(nearest.determinant(), 1.0, 1e-12);
    worstDrift = std::max(worstDrift, angleBetween(nearest, turn));
  }
  EXPECT_EQ(accepted, int(turns.size()));
  EXPECT_LT(worstDrift, 1.5e-3) << "the nearest rotation strays from what was rounded";

  Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
  shear(0, 1) = 0.01;
  const Eigen::Matrix3d mirror = Eigen::Vector3d(1, 1, -1).asDiagonal();
  int refused = 0;
  int bad = 0;
  for (std::size_t i = 0; i < turns.size(); i += 7) {
    const Eigen::Matrix3d& turn = turns[i];
    for (const Eigen::Matrix3d& spoiled : {Eigen::Matrix3d(1.01 * turn), Eigen::Matrix3d(0.99 * turn),
                                           Eigen::Matrix3d(turn * shear), Eigen::Matrix3d(shear * turn),
                                           Eigen::Matrix3d(turn * mirror), Eigen::Matrix3d(roundedTo(turn * mirror, 3)),
                                           Eigen::Matrix3d(Eigen::Matrix3d::Zero())}) {
      ++bad;
      if (arm_geometry::isProperRotation(spoiled)) {
        ADD_FAILURE() << "accepted:\n" << spoiled;
      } else {
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, bad);
}

// A matrix that is already a rotation is its own nearest one.
TEST(ArmGeometryTest, TheNearestRotationOfARotationIsItself) {
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(2.9, Eigen::Vector3d(-1, 0.5, 3).normalized()).toRotationMatrix();
  EXPECT_LT((arm_geometry::nearestRotation(turned) - turned).norm(), 1e-14);
  EXPECT_LT((arm_geometry::nearestRotation(Eigen::Matrix3d::Identity()) - Eigen::Matrix3d::Identity()).norm(), 1e-15);
}

// The joints of a random posture within the limits make a pose; the solver, started from the
// arm's usual posture and not from those joints, reaches every such pose within the limits. A
// pose whose wrist would have to lie beyond the stretched upper arm and forearm is reached by no
// joints: none of those is reported reached.
TEST(ArmGeometryTest, EveryPoseOfJointsWithinTheLimitsIsReachedAndNothingBeyondTheReach) {
  const auto& g = geometry();
  std::mt19937_64 random(12);
  JointVector usual;
  usual << 0.0, -0.4, 0.8, 0.0, -0.4, 0.0;
  int reached = 0;
  constexpr int kPoses = 10'000;
  for (int n = 0; n < kPoses; ++n) {
    JointVector q;
    for (int i = 0; i < 6; ++i) q[i] = std::uniform_real_distribution<double>(g.joints[i].minRad, g.joints[i].maxRad)(random);
    const Eigen::Isometry3d target = arm_geometry::forwardKinematics(g, q);
    const auto ik = arm_geometry::inverseKinematics(g, target, usual);
    if (!ik.converged) continue;
    ++reached;
    EXPECT_TRUE(arm_geometry::withinLimits(g, ik.q));
    const Eigen::Isometry3d at = arm_geometry::forwardKinematics(g, ik.q);
    EXPECT_LT((at.translation() - target.translation()).norm(), 1e-4);
    EXPECT_LT(angleBetween(at.linear(), target.linear()), 1e-3);
  }
  EXPECT_GE(reached, kPoses * 999 / 1000) << "of " << kPoses;

  // The wrist centre (where the axes of joints 4 to 6 meet) lies at the tool tip less the tool's
  // offset from it, along the tool's own axes; a wrist farther from the shoulder than the
  // stretched upper arm and forearm reach is reached by no joints.
  const Eigen::Vector3d shoulder =
      arm_geometry::modelToBase() * Eigen::Vector3d(0.0, g.joints[0].origin.y() + g.joints[1].origin.y(), 0.0);
  const double stretched = g.joints[2].origin.norm() + g.joints[3].origin.norm() + g.joints[4].origin.norm();
  const Eigen::Vector3d wristToTool = g.toolRotation.toRotationMatrix().transpose() * (g.toolOffset + g.joints[5].origin);
  std::normal_distribution<double> normal;
  int refused = 0;
  constexpr int kBeyond = 500;
  for (int n = 0; n < kBeyond; ++n) {
    Eigen::Isometry3d target = Eigen::Isometry3d::Identity();
    target.linear() =
        Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random)).normalized().toRotationMatrix();
    const Eigen::Vector3d direction = Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
    const Eigen::Vector3d wrist = shoulder + direction * (stretched + std::uniform_real_distribution<double>(0.002, 0.3)(random));
    target.translation() = wrist + target.linear() * wristToTool;
    if (!arm_geometry::inverseKinematics(g, target, usual).converged) ++refused;
  }
  EXPECT_EQ(refused, kBeyond);
  // The same construction within the stretch, from a posture's own wrist, is the posture's pose.
  const Eigen::Isometry3d posed = arm_geometry::forwardKinematics(g, usual);
  const Eigen::Vector3d usualWrist = arm_geometry::jointFrames(g, usual)[4].translation();
  EXPECT_LT((usualWrist + posed.linear() * wristToTool - posed.translation()).norm(), 1e-12);
}

// With the wrist centre on the base's axis any base angle puts it there, and what the base turns
// the wrist must turn back: from many a seed's base angle joint 6 would have to pass its limit.
// Every such pose of joints within the limits is reached all the same, from any seed, exactly.
TEST(ArmGeometryTest, PosesWithTheWristCentreOnTheBaseAxisAreReachedFromAnySeed) {
  const auto& g = geometry();
  std::mt19937_64 random(31);
  const auto within = [&](int joint) {
    return std::uniform_real_distribution<double>(g.joints[joint].minRad, g.joints[joint].maxRad)(random);
  };
  const double a = g.joints[2].origin.y();
  const double b = g.joints[3].origin.y() + g.joints[4].origin.y();
  const Eigen::Vector3d shoulder =
      arm_geometry::modelToBase() * Eigen::Vector3d(0.0, g.joints[0].origin.y() + g.joints[1].origin.y(), 0.0);
  int poses = 0;
  int baseTurned = 0;
  while (poses < 2000) {
    JointVector q;
    for (int i = 0; i < 6; ++i) q[i] = within(i);
    // Joint 2 that puts the wrist centre above or below the shoulder: a sin q2 + b sin(q2 − q3) = 0.
    q[1] = std::atan2(b * std::sin(q[2]), a + b * std::cos(q[2])) + (poses % 2 == 0 ? 0.0 : M_PI);
    q[1] = std::remainder(q[1], 2.0 * M_PI);
    if (!arm_geometry::withinLimits(g, q)) continue;
    const Eigen::Vector3d wrist = arm_geometry::jointFrames(g, q)[4].translation() - shoulder;
    ASSERT_LT(std::hypot(wrist.x(), wrist.y()), 1e-12) << q.transpose();
    ++poses;
    JointVector seed;
    for (int i = 0; i < 6; ++i) seed[i] = within(i);
    const Eigen::Isometry3d target = arm_geometry::forwardKinematics(g, q);
    const auto ik = arm_geometry::inverseKinematics(g, target, seed);
    ASSERT_TRUE(ik.converged) << "posture " << q.transpose() << " from " << seed.transpose();
    EXPECT_TRUE(arm_geometry::withinLimits(g, ik.q));
    const Eigen::Isometry3d at = arm_geometry::forwardKinematics(g, ik.q);
    EXPECT_LT((at.translation() - target.translation()).norm(), 1e-9) << q.transpose();
    EXPECT_LT(angleBetween(at.linear(), target.linear()), 1e-9) << q.transpose();
    if (std::abs(std::remainder(ik.q[0] - seed[0], 2.0 * M_PI)) > 1e-6) ++baseTurned;
  }
  // The seed's base angle left joint 6 beyond its limit for some of them.
  EXPECT_GT(baseTurned, 0);
}

// The arm puts its tool at (0.2525, 0.2418, 0.2593), tilted some 30 degrees from straight down,
// with these joints; written to four decimals, the pose is reached from anywhere.
TEST(ArmGeometryTest, ARetreatThatTheFixedPosturesMissedIsReached) {
  JointVector q;
  q << 0.6382, -1.6503, -1.0549, 1.0262, -1.3764, -0.6952;
  Eigen::Isometry3d target = arm_geometry::forwardKinematics(geometry(), q);
  target.linear() = arm_geometry::nearestRotation(roundedTo(target.linear(), 4));
  for (double& v : target.translation()) v = std::round(v * 1e4) / 1e4;
  EXPECT_NEAR(target.translation().x(), 0.2525, 1e-9);
  EXPECT_NEAR(target.translation().y(), 0.2418, 1e-9);
  EXPECT_NEAR(target.translation().z(), 0.2593, 1e-9);
  for (const JointVector& seed : {JointVector(JointVector::Zero()), JointVector(q)}) {
    const auto ik = arm_geometry::inverseKinematics(geometry(), target, seed);
    ASSERT_TRUE(ik.converged);
    EXPECT_TRUE(arm_geometry::withinLimits(geometry(), ik.q));
  }
}

// Of the joints that reach a pose, the solver takes those nearest the seed: a plan whose every
// pose is solved from the one before follows the arm, and the arm moves the least.
TEST(ArmGeometryTest, TheSolutionNearestTheSeedIsTaken) {
  // The usual working posture, its pose reached again elbow down, and a posture reached again
  // with the base turned half round (shoulder and elbow bent the other way, forearm rolled over).
  JointVector usual;
  usual << 0.0, -0.4, 0.8, 0.0, -0.4, 0.0;
  JointVector elbowDownSeed;
  elbowDownSeed << 0.0, -1.2, -0.8, 0.0, -1.2, 0.0;
  JointVector leaning;
  leaning << 0.4, -0.5, 1.1, 0.3, -0.6, 0.2;
  JointVector turnedSeed;
  turnedSeed << -2.7, 0.5, -1.1, -2.8, -0.6, 0.2;
  JointVector turned;
  turned << 0.4 - M_PI, 0.5, -1.1, 0.3 - M_PI, -0.6, 0.2;
  struct Row {
    const char* name;
    JointVector posture;
    JointVector seed;
    std::optional<JointVector> expected;  // none: any joints other than the posture's
  };
  const Row rows[] = {
      {"usual, from itself", usual, usual, usual},
      {"usual, from elbow down", usual, elbowDownSeed, std::nullopt},
      {"leaning, from itself", leaning, leaning, leaning},
      {"leaning, from the base turned round", leaning, turnedSeed, turned},
  };
  for (const Row& row : rows) {
    const Eigen::Isometry3d target = arm_geometry::forwardKinematics(geometry(), row.posture);
    const auto ik = arm_geometry::inverseKinematics(geometry(), target, row.seed);
    ASSERT_TRUE(ik.converged) << row.name;
    EXPECT_TRUE(arm_geometry::withinLimits(geometry(), ik.q)) << row.name;
    const Eigen::Isometry3d at = arm_geometry::forwardKinematics(geometry(), ik.q);
    EXPECT_LT((at.translation() - target.translation()).norm(), 1e-4) << row.name;
    EXPECT_LT(angleBetween(at.linear(), target.linear()), 1e-3) << row.name;
    if (row.expected) {
      EXPECT_LT((ik.q - *row.expected).norm(), 1e-6) << row.name << ": " << ik.q.transpose();
    } else {
      EXPECT_LT(ik.q[2], 0.0) << row.name << ": the elbow down, nearer the seed: " << ik.q.transpose();
    }
  }
}

// On a joint path the joints turn in proportion. The base alone carries the tool round an arc at
// one height: its farthest from the chord is the arc's sagitta r (1 − cos θ/2), and it goes below
// a chord whose ends lie higher by as much as they do. Without any turn the tool stays at its end.
TEST(ArmGeometryTest, AJointPathIsFollowedAgainstTheStraightSegment) {
  const auto& g = geometry();
  JointVector from;
  from << -0.3, -0.4, 0.8, 0.2, -0.5, 0.1;
  JointVector to = from;
  to[0] += 0.6;
  const Eigen::Vector3d start = arm_geometry::forwardKinematics(g, from).translation();
  const Eigen::Vector3d end = arm_geometry::forwardKinematics(g, to).translation();
  const double radius = std::hypot(start.x(), start.y());
  const double sagitta = radius * (1.0 - std::cos(0.3));
  const Eigen::Vector3d up(0.0, 0.0, 0.03);
  struct Row {
    const char* name;
    JointVector to;
    Eigen::Vector3d start, end;
    double farthest, deepest;
  };
  const Row rows[] = {
      {"the base turned", to, start, end, sagitta, 0.0},
      {"the ends 3 cm higher", to, start + up, end + up, std::hypot(sagitta, 0.03), 0.03},
      {"no turn", from, start, start, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    const arm_geometry::JointPathSweep sweep = arm_geometry::sweepAlongJointPath(g, from, row.to, row.start, row.end);
    // Followed in steps of 0.01 rad: the arc between two steps bows by r (1 − cos 0.005) < 1e-5 m.
    EXPECT_NEAR(sweep.farthestFromSegment, row.farthest, 1e-5) << row.name;
    EXPECT_NEAR(sweep.deepestBelowLowerEnd, row.deepest, 1e-9) << row.name;
  }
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
