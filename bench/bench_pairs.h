#pragma once

// Runs the registered benchmarks and then prints each measurement beside its floor (the same
// work as plain function calls) measured in the same run, with the ratio:
//
//   int main(int argc, char** argv) {
//     return bench::runWithFloors(argc, argv, {{"BM_StreamAdd/10", "BM_FloorCalls/10"}});
//   }

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The console output, plus the time per iteration of every run by name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      nanos[run.benchmark_name()] =
          run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
          benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanos;
};

inline int runWithFloors(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-44s %12s   %-40s %12s %8s\n", "measurement", "ns", "floor (plain calls)", "ns", "ratio");
  for (const auto& [measured, floor] : pairs) {
    const auto m = reporter.nanos.find(measured);
    const auto f = reporter.nanos.find(floor);
    if (m == reporter.nanos.end() || f == reporter.nanos.end()) continue;  // filtered out
    std::printf("%-44s %12.1f   %-40s %12.1f %7.1fx\n", measured.c_str(), m->second, floor.c_str(), f->second,
                f->second > 0 ? m->second / f->second : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
