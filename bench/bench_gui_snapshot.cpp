// One UI snapshot of the full shell (an arm connected: status bar, navigation dock, the current
// page), as the diagnostics scope takes it after every frame it asks for, beside the frame
// itself: a full paint of the same window into an image.

#include "bench/bench_pairs.h"
#include "bench/shell_bench_stage.h"
#include "core/services/diagnostics/gui_snapshot.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

struct ShellStage : bench::ShellBenchStage {
  ShellStage() : ShellBenchStage(QSize(1200, 800), false) {}
};

ShellStage& stage() { return bench::shellBenchStage<ShellStage>(); }

void BM_SnapshotOfTheShell(benchmark::State& state) {
  QWidget* window = stage().shell;
  std::size_t controls = 0;
  for (auto _ : state) {
    platform::ordered_json body = core::collectGuiSnapshot(window);
    controls = body["controls"].size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["controls"] = static_cast<double>(controls);
}
BENCHMARK(BM_SnapshotOfTheShell)->Unit(benchmark::kMicrosecond);

void BM_FloorPaintOfTheShell(benchmark::State& state) {
  QWidget* window = stage().shell;
  for (auto _ : state) {
    QPixmap frame = window->grab();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_FloorPaintOfTheShell)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int code = bench::runWithFloors(argc, argv, {{"BM_SnapshotOfTheShell", "BM_FloorPaintOfTheShell"}});
  bench::endShellBenchStage<ShellStage>();
  std::fflush(stdout);
  return code;
}
