// The cluster an assembly review estimates in: the one nearest the previous estimate's object.

#include "core/services/workstation_jobs/assembly_job_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// Checks by table which cluster rank is picked for a target point: that of the nearest centroid,
// or that of the first cluster in the list when no distance can be measured. Each row's clusters
// become a segmentation result, which goes to the picker with the optional target.
struct Cluster {
  std::int64_t rank;
  std::vector<double> centroid;
};

// Keeps the order of the list, on which the fallback and the tie rows depend.
core::PointCloudSegmentationResult segmentationOf(const std::vector<Cluster>& clusters) {
  core::PointCloudSegmentationResult segmentation;
  for (const Cluster& c : clusters) {
    core::PointCloudClusterInfo info;
    info.rank = c.rank;
    info.centroidXyz = c.centroid;
    segmentation.clusters.push_back(info);
  }
  return segmentation;
}

TEST(NearestCluster, ByCentroidDistanceWithTheFirstClusterAsFallback) {
  struct Row {
    const char* name;
    std::optional<std::vector<double>> target;
    std::vector<Cluster> clusters;
    std::int64_t rank;
  };
  // In the third row rank 2 is about 0.014 away and the others about 0.36. Only the first three
  // target values count, so a trailing 9 changes nothing.
  const Row rows[] = {
      {"no target", std::nullopt, {{3, {0, 0, 0}}, {1, {1, 1, 1}}}, 3},
      {"a target of two values", std::vector<double>{1, 1}, {{3, {0, 0, 0}}, {1, {1, 1, 0}}}, 3},
      {"the nearest is later", std::vector<double>{0.3, 0.2, 0.05}, {{1, {0, 0, 0}}, {2, {0.31, 0.2, 0.04}}, {3, {0.5, 0.5, 0}}}, 2},
      {"a target of four values", std::vector<double>{0.3, 0.2, 0.05, 9}, {{1, {0, 0, 0}}, {2, {0.3, 0.2, 0.05}}}, 2},
      {"equal distances: the first", std::vector<double>{0, 0, 0}, {{4, {1, 0, 0}}, {2, {0, 1, 0}}, {1, {0, 0, 1}}}, 4},
      {"a short centroid is passed over", std::vector<double>{0, 0, 0}, {{1, {5, 5, 5}}, {2, {0, 0}}, {3, {1, 1, 1}}}, 3},
      {"no centroid has three values", std::vector<double>{0, 0, 0}, {{7, {}}, {2, {0, 0}}}, 7},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core::_pickNearestClusterRank(segmentationOf(row.clusters), row.target), row.rank) << row.name;
  }
  // With no clusters there is no first one to fall back to, so even a usable target throws.
  EXPECT_THROW(core::_pickNearestClusterRank(segmentationOf({}), std::vector<double>{0, 0, 0}), std::invalid_argument);
}

}  // namespace
