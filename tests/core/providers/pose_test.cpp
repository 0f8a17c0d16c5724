/*
 * Checks reading a pose from JSON and turning a quaternion into angles about x, y and z in
 * radians. Reading throws on bad fields and scales the quaternion to unit length; the conversion
 * is also called directly, and accepts quaternions that are not unit or are all zero.
 */
#include "core/providers/pose.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace core {
namespace {

using platform::ordered_json;

TEST(PoseTest, ReadsAndNormalisesQuaternion) {
  // The quaternion has length 2, so qw 2 is stored as 1.
  const Pose pose = Pose::fromJson(ordered_json::parse(R"({"x":0,"y":0,"z":0.2,"qw":2,"qx":0,"qy":0,"qz":0})"));
  EXPECT_EQ(pose, (Pose{0.0, 0.0, 0.2, 1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(pose.toString(), "Pose(x: 0.000, y: 0.000, z: 0.200, roll: 0.000, pitch: 0.000, yaw: 0.000 rad)");
}

TEST(PoseTest, RejectsMalformedFields) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A number in quotes is not converted, and a missing field is reported in the same way as a null
  // one. In the last row each component is finite, but 1e300 squared overflows to infinity, so the
  // length is not.
  const Case cases[] = {
      {R"({"x":0,"y":0,"z":0.2,"qw":0,"qx":0,"qy":0,"qz":0})", "End-effector quaternion must be a finite non-zero vector"},
      {R"({"x":"0.1","y":0,"z":0.2,"qw":1,"qx":0,"qy":0,"qz":0})", "End-effector pose field x must be finite"},
      {R"({"x":0,"y":0,"z":0.2,"qx":0,"qy":0,"qz":0})", "End-effector pose field qw must be finite"},
      {R"({"x":0,"y":null,"z":0.2,"qw":1,"qx":0,"qy":0,"qz":0})", "End-effector pose field y must be finite"},
      {R"({"x":0,"y":0,"z":0.2,"qw":1e300,"qx":1e300,"qy":0,"qz":0})",
       "End-effector quaternion must be a finite non-zero vector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      Pose::fromJson(ordered_json::parse(c.json));
      // Reached only when the read does not throw, so accepting a malformed pose fails the row.
      ADD_FAILURE() << "no error";
    } catch (const platform::FormatException& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(PoseTest, EulerConversionTable) {
  const double halfPi = std::numbers::pi / 2.0;
  const double s = std::sqrt(0.5);
  struct Case {
    double qw, qx, qy, qz;
    double rx, ry, rz;
  };
  // The fifth row is a turn of pi/4 about y with its components doubled, so it passes only if the
  // length of 2 is divided out.
  const Case cases[] = {
      {1, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0},  // degenerate norm is taken as 1
      {s, s, 0, 0, halfPi, 0, 0},
      {s, 0, 0, s, 0, 0, halfPi},
      {2 * std::cos(std::numbers::pi / 8), 0, 2 * std::sin(std::numbers::pi / 8), 0, 0, halfPi / 2, 0},  // not unit
      {std::cos(std::numbers::pi / 8), 0, -std::sin(std::numbers::pi / 8), 0, 0, -halfPi / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.qw << "," << c.qx << "," << c.qy << "," << c.qz);
    const EulerZYX e = quaternionToEulerZYX(c.qw, c.qx, c.qy, c.qz);
    EXPECT_NEAR(e.rx, c.rx, 1e-12);
    EXPECT_NEAR(e.ry, c.ry, 1e-12);
    EXPECT_NEAR(e.rz, c.rz, 1e-12);
    EXPECT_FALSE(std::isnan(e.rx) || std::isnan(e.ry) || std::isnan(e.rz));
  }
  const auto map = quaternionToEulerZYX(s, s, 0, 0).toMap();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_NEAR(map.at("rx"), halfPi, 1e-12);
}

TEST(PoseTest, PitchIsExactlyHalfPiWhenSineReachesOne) {
  // 2(w*y - z*x) rounds to 1.0000000000000002 for this input; asin of it would be NaN.
  const double w = std::sqrt(0.5);
  // Both signs are tried because the sine can overshoot at -1 as well; the comparison below is
  // exact, with no tolerance.
  for (double sign : {1.0, -1.0}) {
    const EulerZYX e = quaternionToEulerZYX(w, 0, sign * w, 0);
    EXPECT_EQ(e.ry, sign * std::numbers::pi / 2.0);
  }
}

}  // namespace
}  // namespace core
