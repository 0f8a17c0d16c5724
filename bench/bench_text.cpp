// Cost of the text helpers on the hot paths: the text form of a typical state-like object and
// the shortest float text used for every real written to a log or journal; the joint page's
// feedback signature for a still arm's frame, formatted and remembered (the remembered one beside
// the formatted one, with the ratio).

#include "bench/bench_pairs.h"
#include "core/utils/joint_feedback_display.h"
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

// A still arm's joints as the simulator reports them, all six displayed.
core::JointStates stillJoints() {
  core::JointStates states;
  const double torque[] = {0.0, 0.778836684617301, -1.4347121817990456, 0.0, 0.0, 0.0};
  for (int joint = 1; joint <= 6; ++joint) {
    core::MotorState s;
    s.position = 0.4 * (joint % 3);
    s.torque = torque[joint - 1];
    s.enable = true;
    states[joint] = s;
  }
  return states;
}

void BM_JointFeedbackSignature_EachFrameFormatted(benchmark::State& state) {
  const core::JointStates states = stillJoints();
  for (auto _ : state) benchmark::DoNotOptimize(core::jointFeedbackDisplaySignature(states, true, 1));
}
BENCHMARK(BM_JointFeedbackSignature_EachFrameFormatted);

void BM_JointFeedbackSignature_StillFrameRemembered(benchmark::State& state) {
  const core::JointStates states = stillJoints();
  core::JointFeedbackSignatureMemo memo(true, 1);
  for (auto _ : state) benchmark::DoNotOptimize(memo.signature(states));
}
BENCHMARK(BM_JointFeedbackSignature_StillFrameRemembered);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithFloors(
      argc, argv, {{"BM_JointFeedbackSignature_StillFrameRemembered", "BM_JointFeedbackSignature_EachFrameFormatted"}});
}
