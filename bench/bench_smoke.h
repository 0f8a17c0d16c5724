#pragma once

// Smoke runs: with PALOMET_BENCH_SMOKE set (not "0"), as ctest runs every benchmark of the test
// build (bench/smoke_run.sh), a benchmark takes its usual paths over small inputs, few iterations
// and short windows, so that one that no longer runs or prints no ratio is noticed at once. Its
// numbers then mean nothing; a measuring run leaves the variable unset.

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace bench {

inline bool smokeRun() {
  static const bool smoke = [] {
    const char* value = std::getenv("PALOMET_BENCH_SMOKE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return smoke;
}

// `measured` in a measuring run, `smoke` in a smoke run.
template <typename T>
T smokeOr(T measured, T smoke) {
  return smokeRun() ? smoke : measured;
}

// The length of a measured window: PALOMET_BENCH_SECONDS when set, else `fallback`; a smoke run's
// windows are short.
inline std::chrono::milliseconds measuredWindow(std::chrono::seconds fallback) {
  if (smokeRun()) return std::chrono::milliseconds(300);
  const char* text = std::getenv("PALOMET_BENCH_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? std::chrono::seconds(seconds) : fallback;
}

}  // namespace bench
