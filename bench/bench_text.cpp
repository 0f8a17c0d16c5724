// Cost of the text helpers on the hot paths: the text form of a typical state-like object and
// the shortest float text used for every real written to a log or journal.

#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <benchmark/benchmark.h>

namespace {

platform::ordered_json sampleObject() {
  platform::ordered_json joints = platform::ordered_json::array();
  for (int i = 1; i <= 6; ++i) {
    joints.push_back({{"id", i}, {"position", 0.1234567 * i}, {"velocity", -0.002 * i}, {"torque", 1.5}, {"enable", true}});
  }
  return {{"kind", "full_arm_state"}, {"state_seq", 123456}, {"state_epoch", "e-42"}, {"joints", joints},
          {"fault", nullptr}, {"flags", platform::ordered_json::array({"a", "b"})}};
}

void BM_TextFormNestedObject(benchmark::State& state) {
  const auto value = sampleObject();
  for (auto _ : state) benchmark::DoNotOptimize(platform::textForm(value));
}
BENCHMARK(BM_TextFormNestedObject);

void BM_DoubleText(benchmark::State& state) {
  double x = 0.1234567890123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::doubleText(x));
    x += 1.0000001;
  }
}
BENCHMARK(BM_DoubleText);

void BM_ToFixed(benchmark::State& state) {
  double x = 2.675;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::toFixed(x, 2));
    x += 0.001;
  }
}
BENCHMARK(BM_ToFixed);

}  // namespace

BENCHMARK_MAIN();
