// A still arm's state frames arriving in the station's full shell, tab by tab: the CPU of the
// event loop per frame (the frame decoded, written into the providers and followed by everything
// the shell and the tab watch, and the loop's turns after it) beside the same turns without a
// frame. No socket and no window system: this is the program's own work per frame on warm
// caches. A running program pays more per frame than this, chiefly the wake-up from its wait on
// the socket and caches grown cold in the 20 ms between two frames; comparing the two tells how
// much of a still arm's cost the program's code can still shed.

#include "bench/bench_pairs.h"
#include "bench/shell_bench_stage.h"
#include "core/providers/arm_state_providers.h"
#include "core/widgets/shell/control_app_tabs.h"
#include "tools/arm_sim/sim_arm.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = platform::ordered_json;

// The shell with its arm connected over the fake link, and the simulated arm's still frame for
// that link with the sequence number left to fill in.
struct ShellStage : bench::ShellBenchStage {
  ShellStage() : ShellBenchStage(QSize(1300, 820), true) {
    skipFirstStartTour();
    const core::ArmConnection connection = scope->container().read(core::activeArmConnectionProvider).value();
    armId = connection.armId;
    arm_sim::ArmSpec spec;
    spec.serial = connection.serial.toStdString();
    spec.armId = connection.armId.toStdString();
    arm_sim::SimArm arm(spec, 0, arm_sim::MotionSettings{}, true);
    arm.startRuntime(0);
    Json inner = arm.nextStateFrame(connection.connectionId.toStdString(), 1'000'000);
    inner["state_seq"] = 123456789;
    const Json wrapper{{"type", "state_frame"},
                       {"bridge_connection_id", connection.connectionId.toStdString()},
                       {"frame", inner.dump()}};
    const QString text = QString::fromStdString(wrapper.dump());
    const QLatin1String marker(R"(state_seq\":123456789)");
    const qsizetype at = text.indexOf(marker) + marker.size() - 9;
    head = text.left(at);
    tail = text.mid(at + 9);
    frame();
    bench::runLoopFor(300);
  }

  // One frame of the still arm, its text a fresh buffer as each frame off a socket is.
  void frame() { link->injectText(head + QString::number(++seq) + tail); }
  // Whether the last frame was taken into the arm's session.
  bool taken() {
    const auto status = scope->container().read(core::armSessionStatusByArmIdProvider).value(armId);
    return status && status->stateSeq == seq;
  }
  bool show(ControlAppTab tab) {
    QWidget* button = shell_test::byKey(shell, navigationKey(tab));
    if (button == nullptr) return false;
    shell_test::click(button);
    // The tab's arrival settles (the arm's picture glides into its stage) with frames coming.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < bench::smokeOr(3000, 300)) {
      frame();
      bench::runLoopFor(20);
    }
    return true;
  }

  QString armId;
  QString head;
  QString tail;
  std::int64_t seq = 1000;
};

ShellStage& stage() { return bench::shellBenchStage<ShellStage>(); }

// The loop's turns after each frame: what a frame posts runs in them.
void turns() { shell_test::settle(2); }

void BM_StillFrame(benchmark::State& state, ControlAppTab tab) {
  if (!stage().show(tab)) {
    state.SkipWithError("the tab is not offered");
    return;
  }
  for (auto _ : state) {
    stage().frame();
    turns();
  }
  if (!stage().taken()) state.SkipWithError("the frames were not taken");
}

void BM_FloorTurns(benchmark::State& state) {
  stage();
  for (auto _ : state) turns();
}
BENCHMARK(BM_FloorTurns)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Every tab the connected shell offers, in its order.
  std::vector<std::pair<std::string, std::string>> floors;
  for (const ControlAppTab tab : std::vector<ControlAppTab>(stage().shell->tabs())) {
    if (tab == ControlAppTab::connection) continue;
    const std::string benchName = "BM_StillFrame/" + name(tab).toStdString();
    benchmark::RegisterBenchmark(benchName.c_str(), BM_StillFrame, tab)->Unit(benchmark::kMicrosecond);
    floors.emplace_back(benchName, "BM_FloorTurns");
  }
  const int code = bench::runWithFloors(argc, argv, floors);
  bench::endShellBenchStage<ShellStage>();
  std::fflush(stdout);
  return code;
}
