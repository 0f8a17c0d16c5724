// Normalisation with its fallback, shortest-arc interpolation, the x-y-z-w quaternion's product
// and inverse, and reading one from a map.

#include "core/utils/quat_utils.h"
#include "core/utils/quaternion_interpolation.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace core;

namespace {

constexpr double kQuaternionNaN = std::numeric_limits<double>::quiet_NaN();

TEST(QuaternionTest, NormalisationFallsBackOnDegenerateInput) {
  const QuaternionValue fallback{0, 0, 0, 3};  // returned as it is, not normalised
  struct Case {
    QuaternionValue q;
    QuaternionValue expected;
  } cases[] = {
      {{0, 0, 0, 0}, fallback},
      {{1e-13, 0, 0, 0}, fallback},  // squared norm 1e-26
      {{kQuaternionNaN, 0, 0, 0}, fallback},
      {{1e200, 1e200, 0, 0}, fallback},  // squared norm overflows
      {{2, 0, 0, 0}, {1, 0, 0, 0}},
      {{0, 3, 0, 4}, {0, 0.6, 0, 0.8}},
      {{1e-11, 0, 0, 0}, {1, 0, 0, 0}},  // squared norm 1e-22
  };
  for (const Case& c : cases) {
    const QuaternionValue got = normalizeQuaternion(c.q, fallback);
    EXPECT_DOUBLE_EQ(got.qw, c.expected.qw);
    EXPECT_DOUBLE_EQ(got.qx, c.expected.qx);
    EXPECT_DOUBLE_EQ(got.qy, c.expected.qy);
    EXPECT_DOUBLE_EQ(got.qz, c.expected.qz);
  }
  EXPECT_EQ(normalizeQuaternion({0, 0, 0, 0}), QuaternionValue{});
}

TEST(QuaternionTest, InterpolationTakesTheShorterArc) {
  const double h = std::sqrt(0.5);
  const QuaternionValue q{0.5, 0.5, -0.5, 0.5};
  const QuaternionValue minusQ{-0.5, -0.5, 0.5, -0.5};
  for (double t : {0.0, 0.3, 1.0, 2.0}) {
    const QuaternionValue got = interpolateQuaternionShortestPath(q, minusQ, t);
    EXPECT_NEAR(got.qw, q.qw, 1e-12) << t;
    EXPECT_NEAR(got.qx, q.qx, 1e-12) << t;
    EXPECT_NEAR(got.qy, q.qy, 1e-12) << t;
    EXPECT_NEAR(got.qz, q.qz, 1e-12) << t;
  }
  // Halfway from the identity to a quarter turn about Z is an eighth turn about Z.
  const QuaternionValue half = interpolateQuaternionShortestPath({1, 0, 0, 0}, {h, 0, 0, h}, 0.5);
  EXPECT_NEAR(half.qw, std::cos(M_PI / 8), 1e-12);
  EXPECT_NEAR(half.qz, std::sin(M_PI / 8), 1e-12);
  // A zero end falls back to the start; a zero start to the identity.
  EXPECT_EQ(interpolateQuaternionShortestPath({0, 2, 0, 0}, {0, 0, 0, 0}, 0.7), (QuaternionValue{0, 1, 0, 0}));
  EXPECT_EQ(interpolateQuaternionShortestPath({0, 0, 0, 0}, {0, 0, 0, 0}, 0.7), QuaternionValue{});
}

TEST(QuaternionTest, XyzwProductInverseAndMapReading) {
  const Quat q{0.1, -0.7, 0.1, 0.7};
  const double n = std::sqrt(0.01 + 0.49 + 0.01 + 0.49);
  const Quat unit{q.x / n, q.y / n, q.z / n, q.w / n};
  EXPECT_EQ(Quat{} * q, q);
  const Quat round = unit * unit.inverse();
  EXPECT_NEAR(round.x, 0, 1e-15);
  EXPECT_NEAR(round.y, 0, 1e-15);
  EXPECT_NEAR(round.z, 0, 1e-15);
  EXPECT_NEAR(round.w, 1, 1e-15);
  EXPECT_EQ(q.inverse(), (Quat{-0.1, 0.7, -0.1, 0.7}));
  // i × j = k, j × i = −k.
  EXPECT_EQ((Quat{1, 0, 0, 0} * Quat{0, 1, 0, 0}), (Quat{0, 0, 1, 0}));
  EXPECT_EQ((Quat{0, 1, 0, 0} * Quat{1, 0, 0, 0}), (Quat{0, 0, -1, 0}));

  using Json = platform::ordered_json;
  EXPECT_EQ(quatFromMap(Json::object()), (Quat{0, 0, 0, 1}));
  EXPECT_EQ(quatFromMap(Json{{"qw", 0.5}}), (Quat{0, 0, 0, 0.5}));
  EXPECT_EQ(quatFromMap(Json{{"qx", 1}, {"qy", nullptr}, {"qz", -2}, {"qw", nullptr}}), (Quat{1, 0, -2, 1}));
  EXPECT_THROW(quatFromMap(Json{{"qx", "0.1"}}), platform::TypeError);
  EXPECT_THROW(quatFromMap(Json{{"qw", true}}), platform::TypeError);
  EXPECT_THROW(quatFromMap(Json::array()), platform::TypeError);
}

}  // namespace
