#pragma once

// Runs the registered benchmarks and then prints each measurement beside its floor (the same
// work done the plainest way) measured in the same run, with the ratio:
//
//   int main(int argc, char** argv) {
//     return bench::runWithFloors(argc, argv, {{"BM_StreamAdd/10", "BM_FloorCalls/10"}});
//   }

#include "bench/bench_smoke.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The console output, plus the time per iteration of every run by name: its full name, and also
// the name without a fixed iteration count or minimum time ("BM_Stream/iterations:3/real_time"
// is also "BM_Stream/real_time"), which stays the same when a smoke run shortens them.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double toNanos =
          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) / benchmark::GetTimeUnitMultiplier(run.time_unit);
      benchmark::BenchmarkName shortName = run.run_name;
      shortName.iterations.clear();
      shortName.min_time.clear();
      for (const std::string& name : {run.benchmark_name(), shortName.str()}) {
        nanos[name] = run.GetAdjustedRealTime() * toNanos;
        // The benchmark's own thread's CPU time, under the name with " cpu" after it.
        nanos[name + cpuSuffix] = run.GetAdjustedCPUTime() * toNanos;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanos;
  static constexpr const char* cpuSuffix = " cpu";
};

// A measurement, its floor, and the most that their ratio should be (0: shown without a goal). A name with " cpu" after
// it stands for the CPU time of the benchmark's own thread (work it hands to other threads is not
// in it), the name alone for the wall time.
struct FloorGoal {
  std::string measured;
  std::string floor;
  double maxRatio = 0;
};

namespace detail {
inline void printPairs(const std::map<std::string, double>& nanos,
                       const std::vector<std::pair<std::string, std::string>>& pairs,
                       const std::map<std::string, double>& goals = {}) {
  std::printf("\n%-44s %12s   %-40s %12s %8s\n", "measurement", "ns", "floor", "ns", "ratio");
  for (const auto& [measured, floor] : pairs) {
    const auto m = nanos.find(measured);
    const auto f = nanos.find(floor);
    if (m == nanos.end() || f == nanos.end()) continue;  // filtered out
    const double ratio = f->second > 0 ? m->second / f->second : 0.0;
    std::printf("%-44s %12.1f   %-40s %12.1f %7.2fx", measured.c_str(), m->second, floor.c_str(), f->second, ratio);
    if (const auto goal = goals.find(measured); goal != goals.end() && goal->second > 0) {
      std::printf("   goal <= %.2fx: %s", goal->second, ratio <= goal->second ? "met" : "NOT MET");
    }
    std::printf("\n");
  }
}

// Runs the registered benchmarks, then prints the pairs `pairsOf` gives for the times measured.
template <typename PairsOf>
int runAndPrint(int argc, char** argv, PairsOf pairsOf, const std::map<std::string, double>& goals = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printPairs(reporter.nanos, pairsOf(reporter.nanos), goals);
  benchmark::Shutdown();
  return 0;
}
}  // namespace detail

// Each pair: (measurement, its floor).
inline int runWithFloors(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  return detail::runAndPrint(argc, argv, [&pairs](const auto&) { return pairs; });
}

// Each measurement beside its floor, with the ratio's goal.
inline int runWithFloorGoals(int argc, char** argv, const std::vector<FloorGoal>& goals) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::string, double> most;
  for (const FloorGoal& goal : goals) {
    pairs.emplace_back(goal.measured, goal.floor);
    most[goal.measured] = goal.maxRatio;
  }
  return detail::runAndPrint(argc, argv, [&pairs](const auto&) { return pairs; }, most);
}

}  // namespace bench
