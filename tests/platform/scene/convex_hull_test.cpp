#include "platform/scene/convex_hull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace platform::scene {
namespace {

using V = Eigen::Vector3f;

bool contains(const std::vector<V>& list, const V& p) {
  return std::any_of(list.begin(), list.end(), [&](const V& q) { return q == p; });
}

std::vector<V> cubeCorners(float h) {
  std::vector<V> c;
  for (float x : {-h, h})
    for (float y : {-h, h})
      for (float z : {-h, h}) c.emplace_back(x, y, z);
  return c;
}

TEST(ConvexHull, CubeWithPointsInsideOnFacesAndOnEdgesHasItsEightCorners) {
  std::vector<V> points;
  // Interior, face centres and edge midpoints first, so the corners are not simply the first eight.
  for (float x : {-0.5f, 0.0f, 0.5f})
    for (float y : {-0.5f, 0.0f, 0.5f})
      for (float z : {-0.5f, 0.0f, 0.5f})
        if (std::abs(x) + std::abs(y) + std::abs(z) < 1.5f) points.emplace_back(x, y, z);
  points.emplace_back(0.1f, -0.2f, 0.3f);
  for (const V& c : cubeCorners(0.5f)) points.push_back(c);
  for (const V& c : cubeCorners(0.5f)) points.push_back(c);  // repeated corners count once

  const std::vector<V> hull = convexHullVertices(std::span<const V>(points));
  ASSERT_EQ(hull.size(), 8u);
  for (const V& c : cubeCorners(0.5f)) EXPECT_TRUE(contains(hull, c)) << c.transpose();
}

TEST(ConvexHull, RandomCloudEnclosesEveryPointAndKeepsTheExtremes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<V> points;
  while (points.size() < 3000) {
    V p(u(rng), u(rng), u(rng));
    if (p.norm() <= 1) points.push_back(p * 0.2f + V(3, -1, 2));  // off the origin, arm-sized
  }
  const std::vector<V> hull = convexHullVertices(std::span<const V>(points));
  ASSERT_GT(hull.size(), 20u);
  ASSERT_LT(hull.size(), points.size());
  for (const V& h : hull) EXPECT_TRUE(contains(points, h));
  // Every extreme point along several directions is a hull vertex, and no input point lies
  // beyond the hull's own extent in those directions.
  for (const V& dir : {V(1, 0, 0), V(0, -1, 0), V(0, 0, 1), V(1, 1, 1).normalized(), V(-2, 1, 0.5f).normalized()}) {
    const auto far = *std::max_element(points.begin(), points.end(),
                                       [&](const V& a, const V& b) { return a.dot(dir) < b.dot(dir); });
    EXPECT_TRUE(contains(hull, far)) << dir.transpose();
  }
  // No interior point of the cloud is a hull vertex.
  for (const V& h : hull) EXPECT_GT((h - V(3, -1, 2)).norm(), 0.17f);
}

TEST(ConvexHull, InputWithoutVolumeHasNoHull) {
  const std::vector<std::vector<V>> cases = {
      {},
      {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)},
      {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(1, 1, 0), V(0.5f, 0.5f, 0)},  // one plane
      {V(0, 0, 0), V(1, 1, 1), V(2, 2, 2), V(3, 3, 3)},                     // one line
      {V(1, 1, 1), V(1, 1, 1), V(1, 1, 1), V(1, 1, 1)},                     // one point
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(convexHullVertices(std::span<const V>(cases[i])).empty()) << "case " << i;
  }
}

TEST(ConvexHull, FlatArrayFormSkipsNonFinitePointsAndAnIncompleteTriple) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, nan, 5, 5, 0.1f, 0.1f, 0.1f, 9, 9};
  std::vector<float> hull = convexHullVertices(std::span<const float>(xyz));
  ASSERT_EQ(hull.size(), 12u);
  std::vector<V> got;
  for (std::size_t i = 0; i < hull.size(); i += 3) got.emplace_back(hull[i], hull[i + 1], hull[i + 2]);
  for (const V& c : {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)}) EXPECT_TRUE(contains(got, c));
}

}  // namespace
}  // namespace platform::scene
