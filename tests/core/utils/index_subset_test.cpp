#include "core/utils/index_subset.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using core::IndexSubset;

namespace {

// The permutation is a bijection of 0 .. count − 1 at every size (around the powers of two its
// range is built on, too); keeps() accepts exactly min(count, limit) indices and member() names as
// many distinct ones; the same count and limit give the same subset.
TEST(IndexSubsetTest, ExactlyTheLimitOfDistinctIndicesAtEverySize) {
  struct Case {
    std::int64_t count;
    std::int64_t limit;
  } cases[] = {{0, 5},    {1, 1},     {1, 0},     {2, 1},      {3, 2},      {4, 3},     {5, 2},
               {7, 7},    {8, 3},     {9, 4},     {10, 3},     {100, 100},  {100, 250}, {255, 17},
               {256, 64}, {257, 128}, {1000, 1},  {1023, 500}, {1025, 512}, {4096, 1},  {65537, 4096}};
  for (const Case& c : cases) {
    const IndexSubset subset(c.count, c.limit);
    const std::int64_t size = std::min(c.count, c.limit);
    ASSERT_EQ(subset.size(), size) << c.count << "/" << c.limit;
    std::vector<bool> hit(std::size_t(c.count), false);
    std::int64_t kept = 0;
    for (std::int64_t i = 0; i < c.count; ++i) {
      const std::int64_t p = subset.permuted(i);
      ASSERT_GE(p, 0) << c.count << " index " << i;
      ASSERT_LT(p, c.count) << c.count << " index " << i;
      ASSERT_FALSE(hit[std::size_t(p)]) << c.count << ": " << p << " twice";
      hit[std::size_t(p)] = true;
      if (subset.keeps(i)) ++kept;
    }
    EXPECT_EQ(kept, size) << c.count << "/" << c.limit;
    std::set<std::int64_t> members;
    for (std::int64_t j = 0; j < size; ++j) members.insert(subset.member(j));
    EXPECT_EQ(std::int64_t(members.size()), size) << c.count << "/" << c.limit;
    if (!members.empty()) EXPECT_LT(*members.rbegin(), c.count) << c.count << "/" << c.limit;
    EXPECT_FALSE(subset.keeps(-1));
    EXPECT_FALSE(subset.keeps(c.count));
    const IndexSubset same(c.count, c.limit);
    for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(same.keeps(i), subset.keeps(i)) << c.count << " index " << i;
  }
}

// Indices that repeat a pattern of any period (objects listed in turn, rows of a scan) are all
// represented: for periods from 2 to 4096, each phase of the period holds its share of the subset.
TEST(IndexSubsetTest, EveryPhaseOfARepeatingOrderKeepsItsShare) {
  constexpr std::int64_t kCount = 400'000;
  constexpr std::int64_t kLimit = 25'000;  // one in 16, the view's ratio for a 4 M cloud
  const IndexSubset subset(kCount, kLimit);
  for (const std::int64_t period : {2, 3, 4, 16, 64, 1000, 4096}) {
    // Eight groups of phases (the period cut in eighths), each expected to hold an eighth.
    const std::int64_t groups = std::min<std::int64_t>(period, 8);
    std::vector<std::int64_t> perGroup(std::size_t(groups), 0);
    for (std::int64_t i = 0; i < kCount; ++i) {
      if (subset.keeps(i)) ++perGroup[std::size_t((i % period) * groups / period)];
    }
    for (std::int64_t g = 0; g < groups; ++g) {
      const double share = double(perGroup[std::size_t(g)]) / double(kLimit);
      const double expected = double((g + 1) * period / groups - g * period / groups) / double(period);
      EXPECT_NEAR(share, expected, 0.15 * expected) << "period " << period << " group " << g;
    }
  }
}

}  // namespace
