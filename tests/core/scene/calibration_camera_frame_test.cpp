#include "core/scene/calibration_camera_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace core;

namespace {

using Rows = std::vector<std::vector<double>>;
const Rows kIdentity{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

TEST(CalibrationCameraFrameTest, IdentityHandEyeAtAPose) {
  const Pose pose{0.3, 0.0, 0.2, 1, 0, 0, 0};
  const auto t = computeCalibrationCameraFrameTransform(pose, kIdentity);
  ASSERT_TRUE(t);
  const CalibrationCameraDisplayPose& p = t->displayPose;
  EXPECT_NEAR(p.x, 0.3, 1e-12);
  EXPECT_NEAR(p.y, 0.2, 1e-12);
  EXPECT_NEAR(p.z, 0.0, 1e-12);
  EXPECT_NEAR(p.qw, 0.0, 1e-9);
  EXPECT_NEAR(p.qx, std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(p.qy, 0.0, 1e-9);
  EXPECT_NEAR(p.qz, std::sqrt(0.5), 1e-9);

  // The permutation's quaternion comes from the last branch (trace 0).
  const auto q = _rotationMatrixToQuaternion(cameraAxisPermutation);
  ASSERT_TRUE(q);
  EXPECT_NEAR((*q)[0], -0.5, 1e-12);
  EXPECT_NEAR((*q)[1], 0.5, 1e-12);
  EXPECT_NEAR((*q)[2], -0.5, 1e-12);
  EXPECT_NEAR((*q)[3], 0.5, 1e-12);
}

TEST(CalibrationCameraFrameTest, TheCameraOffsetRidesWithTheGripper) {
  // The camera sits 5 cm along the gripper's x axis: the matrix maps gripper to camera
  // coordinates, so its translation is −0.05 in x. The gripper is turned 90° about base z, so the
  // camera ends 5 cm along base y, which is scene −z.
  const Rows h{{1, 0, 0, -0.05}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  const Pose pose{0.3, 0.0, 0.2, std::sqrt(0.5), 0, 0, std::sqrt(0.5)};
  const auto t = computeCalibrationCameraFrameTransform(pose, h);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->displayPose.x, 0.3, 1e-12);
  EXPECT_NEAR(t->displayPose.y, 0.2, 1e-12);
  EXPECT_NEAR(t->displayPose.z, -0.05, 1e-12);
}

TEST(CalibrationCameraFrameTest, MalformedMatricesHideTheFrame) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Pose pose{0.3, 0.0, 0.2, 1, 0, 0, 0};
  struct Case {
    const char* name;
    Rows matrix;
  } cases[] = {
      {"three rows", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
      {"a row of three", {{1, 0, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"a row of five", {{1, 0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"an infinite entry", {{1, 0, 0, inf}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"not a number", {{1, 0, 0, 0}, {0, nan, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(computeCalibrationCameraFrameTransform(pose, c.matrix)) << c.name;
  }
}

TEST(CalibrationCameraFrameTest, Helpers) {
  // A zero quaternion is the identity; a pose with one is an unrotated frame.
  EXPECT_EQ(_normalizeQuaternion({0, 0, 0, 0}), (QuaternionWxyz{1, 0, 0, 0}));
  const Matrix4x4 unrotated = _poseToMatrix(Pose{1, 2, 3, 0, 0, 0, 0});
  EXPECT_EQ(unrotated, (Matrix4x4{{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}}));

  // A rigid transform times its inverse is the identity.
  const Matrix4x4 rigid = _poseToMatrix(Pose{0.1, -0.2, 0.3, 0.9, 0.1, -0.3, 0.2});
  const Matrix4x4 product = _multiply4x4(rigid, _invertRigidTransform(rigid));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(product[i][j], i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
  }

  // Each branch of the matrix-to-quaternion conversion turns a rotation back into itself.
  for (const QuaternionWxyz& q : {QuaternionWxyz{0.9, 0.1, -0.3, 0.2}, QuaternionWxyz{0.1, 0.95, 0.2, -0.1},
                                  QuaternionWxyz{0.1, 0.2, 0.95, -0.1}, QuaternionWxyz{0.05, -0.1, 0.2, 0.95}}) {
    const QuaternionWxyz unit = _normalizeQuaternion(q);
    const auto back = _rotationMatrixToQuaternion(_poseToMatrix(Pose{0, 0, 0, unit[0], unit[1], unit[2], unit[3]}));
    ASSERT_TRUE(back);
    const double sign = ((*back)[0] * unit[0] + (*back)[1] * unit[1] + (*back)[2] * unit[2] + (*back)[3] * unit[3]) < 0 ? -1 : 1;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sign * (*back)[i], unit[i], 1e-12);
  }
  // A non-finite rotation gives none.
  Matrix4x4 broken = _poseToMatrix(Pose{});
  broken[0][0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(_rotationMatrixToQuaternion(broken));

  // Base to scene: −90° about x, applied on the left.
  const QuaternionWxyz turn = _axisAngleQuaternion(-M_PI / 2);
  EXPECT_NEAR(turn[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(turn[1], -std::sqrt(0.5), 1e-12);
  const QuaternionWxyz twice = _quaternionMultiply(turn, turn);
  EXPECT_NEAR(twice[0], 0, 1e-12);
  EXPECT_NEAR(twice[1], -1, 1e-12);
}

}  // namespace
