// One halo step of the status bar's pulsing connection dot, in the station's shell on the joint
// page (the 3D view, the page's panels and the bar's glass lie beneath the dot):
//   BM_HaloStepAlone            a step as the pulse clock runs it: the dot repaints alone over
//                               its copy of what lies beneath
//   BM_HaloStepRepaintingBeneath  the same dot repainted as a translucent widget: Qt paints every
//                               widget beneath it in its box first (what each step cost before)
//   BM_FloorTurns               the event loop's turns of each step with nothing to paint
// The time is this process's CPU per step (offscreen: no window system round trip, which both
// pay alike).

#include "bench/bench_pairs.h"
#include "bench/shell_bench_stage.h"
#include "core/widgets/lumaveril/lumaveril_pulse_clock.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/status_summary_chip.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

// The shell on the joint page, the pulse clock held (the benchmark steps it).
struct ShellStage : bench::ShellBenchStage {
  ShellStage() : ShellBenchStage(QSize(1300, 820), true) {
    skipFirstStartTour();
    shell_test::click(shell_test::byKey(shell, QStringLiteral("shell.navigation.joints")));
    // The page's arrival settles (the arm's picture glides into its stage for a second or two).
    bench::runLoopFor(bench::smokeOr(3000, 300));
  }

  // The connection chip with a rate (its dot pulses), settled with the copy beneath taken.
  LumaverilPulseDot* pulsingDot() {
    StatusSummaryChip* chip = shell->statusBar()->connectionChip();
    chip->setValue(QStringLiteral("50 Hz"), QStringLiteral("50 Hz"));
    bench::runLoopFor(300);
    LumaverilPulseDot* dot = chip->dot();
    return dot != nullptr && dot->isPulsing() ? dot : nullptr;
  }

  LumaverilPulseClockHold hold;
};

ShellStage& stage() { return bench::shellBenchStage<ShellStage>(); }

// Half a period on: the halo alternates between two looks, so that every step repaints.
void stepHalf() { LumaverilPulseClock::instance()->advanceBy(LumaverilPulseClock::kPeriodMs / 2.0); }

void BM_HaloStepAlone(benchmark::State& state) {
  QPointer<LumaverilPulseDot> dot = stage().pulsingDot();
  if (dot == nullptr) {
    state.SkipWithError("no pulsing dot");
    return;
  }
  LumaverilPulseClock::instance()->advanceBy(LumaverilPulseClock::kPeriodMs * (1.1 - LumaverilPulseClock::instance()->value()));
  shell_test::settle(4);
  const int before = dot->ownStepPaints();
  for (auto _ : state) {
    stepHalf();
    shell_test::settle(2);
  }
  state.counters["alone"] = benchmark::Counter(dot ? dot->ownStepPaints() - before : 0);
}
BENCHMARK(BM_HaloStepAlone)->Unit(benchmark::kMicrosecond);

void BM_HaloStepRepaintingBeneath(benchmark::State& state) {
  QPointer<LumaverilPulseDot> dot = stage().pulsingDot();
  if (dot == nullptr) {
    state.SkipWithError("no pulsing dot");
    return;
  }
  const int before = dot->ownStepPaints();
  for (auto _ : state) {
    dot->update();
    shell_test::settle(2);
  }
  state.counters["alone"] = benchmark::Counter(dot ? dot->ownStepPaints() - before : 0);
}
BENCHMARK(BM_HaloStepRepaintingBeneath)->Unit(benchmark::kMicrosecond);

// The loop's own turns, with nothing to paint.
void BM_FloorTurns(benchmark::State& state) {
  stage();
  for (auto _ : state) shell_test::settle(2);
}
BENCHMARK(BM_FloorTurns)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int code = bench::runWithFloors(argc, argv, {{"BM_HaloStepRepaintingBeneath", "BM_HaloStepAlone"},
                                                         {"BM_HaloStepAlone", "BM_FloorTurns"},
                                                         {"BM_HaloStepRepaintingBeneath", "BM_FloorTurns"}});
  bench::endShellBenchStage<ShellStage>();
  std::fflush(stdout);
  return code;
}
