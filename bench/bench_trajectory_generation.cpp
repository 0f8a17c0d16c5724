// Generating the largest line the generators allow (100,000 points, timed segment by segment),
// as the trajectory editor does on the UI thread when the operator presses a button, beside the
// floor of a plain loop that writes the same positions and orientations into a reserved vector,
// measured in the same run with the ratio. The generation must stay well under a frame budget
// of 20 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_pairs.h"
#include "core/trajectory/path_generators.h"

namespace {

// 200 × 499.994140625 = 99998.83 → 99,999 steps at 0.25 m/s and 50 Hz: exactly the cap.
const core::LineGeneratorConfig& cappedLine() {
  static const core::LineGeneratorConfig config = [] {
    core::LineGeneratorConfig c;
    c.start = {0.3, 0.0, 0.2};
    c.end = {0.3 + 499.994140625, 0.0, 0.2};
    c.qw = 0.0;
    c.qx = 1.0;
    return c;
  }();
  return config;
}
const core::VelocityConstraints kLimits{0.25, 0.5, 0.8, 1.6};

void BM_GenerateCappedLine(benchmark::State& state) {
  std::size_t points = 0;
  for (auto _ : state) {
    const core::Trajectory t = core::LineGenerator(cappedLine()).generate(kLimits);
    points = t.points.size();
    benchmark::DoNotOptimize(t.points.data());
  }
  if (points != static_cast<std::size_t>(core::kMaxTrajectoryPoints)) state.SkipWithError("not the capped line");
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_GenerateCappedLine)->Unit(benchmark::kMicrosecond);

// The same positions and the one orientation written into a reserved vector, nothing timed.
void BM_FloorPlainLoop(benchmark::State& state) {
  const core::LineGeneratorConfig& c = cappedLine();
  const int count = core::kMaxTrajectoryPoints;
  for (auto _ : state) {
    std::vector<core::TrajectoryPoint> points;
    points.reserve(count);
    for (int i = 0; i < count; ++i) {
      const double t = static_cast<double>(i) / (count - 1);
      points.push_back(core::TrajectoryPoint{c.start.x + (c.end.x - c.start.x) * t, c.start.y + (c.end.y - c.start.y) * t,
                                             c.start.z + (c.end.z - c.start.z) * t, c.qw, c.qx, c.qy, c.qz, 0, 0, 0});
    }
    benchmark::DoNotOptimize(points.data());
  }
}
BENCHMARK(BM_FloorPlainLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithFloors(argc, argv, {{"BM_GenerateCappedLine", "BM_FloorPlainLoop"}});
}
