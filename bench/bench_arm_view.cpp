// The live 3D arm view over a simulated arm that streams 500 state frames a second, in this
// process: the arm's link, the state listener and the providers as in the application, the view
// rendering on the machine's GL ES (llvmpipe) offscreen. Three windows of equal length:
//   BM_FloorNoViewJointsMoving  the joints move at every frame, no view (link, listener,
//                               providers, simulator)
//   BM_ViewIdleArmStill         the view shown, the arm still (frames keep arriving with the same
//                               joints)
//   BM_ViewJointsMoving         the view shown, the joints move at every frame
// The time of each is the CPU time this process used in its window, so the ratio printed beside
// the floor is the view's CPU cost against the stream alone. Counters: the share of one core,
// frames rendered (the frame ticker bounds them to about 60 a second) and, for the moving view,
// the CPU time per rendered frame above the floor.
//
// PALOMET_BENCH_SECONDS sets the window (default 5 s).

#include "bench/arm_sim_process.h"
#include "bench/bench_pairs.h"
#include "core/providers/arm_state_providers.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_viewer.h"
#include "tests/support/sim_arms.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds window() {
  const int seconds = qEnvironmentVariableIntValue("PALOMET_BENCH_SECONDS");
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

struct Measurement {
  double seconds = 0;
  double cpuSeconds = 0;
  double cpuPercent = 0;
  std::uint64_t renders = 0;
};

// The simulated arm with its link and the state listener running, and the view once made.
struct Rig {
  platform::ProviderScope scope;
  testing_support::SimArms arms;
  platform::Subscription live;
  std::unique_ptr<core::Arm3DView> view;
  std::optional<Measurement> floor;
};
Rig* rig = nullptr;

// Runs the event loop for one window; `moving` moves joints 1 to 3 at every 2 ms.
Measurement measure(arm_sim::ArmSimulator& sim, core::Arm3DView* view, bool moving) {
  QTimer motion;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&motion, &QTimer::timeout, [&] {
    arm_geometry::JointVector q = sim.arm(0).jointPositions();
    const double t = clock.elapsed() / 1000.0;
    q[0] = 0.4 * std::sin(t);
    q[1] = 0.3 * std::sin(1.3 * t);
    q[2] = -0.5 + 0.3 * std::sin(0.7 * t);
    sim.arm(0).setJointPositions(q);
  });
  motion.setTimerType(Qt::PreciseTimer);
  if (moving) motion.start(2);
  const std::uint64_t rendersBefore = view ? view->state().renderCount : 0;
  const double cpuBefore = bench::cpuSeconds(getpid());
  QElapsedTimer wall;
  wall.start();
  bench::spin(window());
  Measurement m;
  m.seconds = wall.elapsed() / 1000.0;
  m.cpuSeconds = bench::cpuSeconds(getpid()) - cpuBefore;
  m.cpuPercent = m.cpuSeconds / m.seconds * 100.0;
  m.renders = view ? view->state().renderCount - rendersBefore : 0;
  motion.stop();
  return m;
}

// The view, shown and idle (its ticker stopped), made on first use.
core::Arm3DView* readyView(benchmark::State& state) {
  if (rig->view) return rig->view.get();
  rig->view = std::make_unique<core::Arm3DView>(core::Arm3DViewParams{});
  rig->view->resize(960, 640);
  rig->view->show();
  core::Arm3DViewState& s = rig->view->state();
  if (!bench::spinUntil([&] { return s._viewer && s._viewer->mounted() && s._hasFrameCallback; }, 20s) ||
      !bench::spinUntil([&] { return !s._viewer->ticker()->isActive(); }, 10s)) {
    state.SkipWithError(("the view did not get ready: " + s.placeholderText().toStdString()).c_str());
    return nullptr;
  }
  return rig->view.get();
}

void report(benchmark::State& state, const Measurement& m) {
  state.SetIterationTime(m.cpuSeconds);
  state.counters["cpu_pct"] = m.cpuPercent;
  state.counters["renders"] = double(m.renders);
  state.counters["renders_per_s"] = m.seconds > 0 ? double(m.renders) / m.seconds : 0.0;
}

void BM_FloorNoViewJointsMoving(benchmark::State& state) {
  for (auto _ : state) {
    const Measurement m = measure(*rig->arms.sim, nullptr, true);
    report(state, m);
    rig->floor = m;
  }
}
BENCHMARK(BM_FloorNoViewJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ViewIdleArmStill(benchmark::State& state) {
  core::Arm3DView* view = readyView(state);
  if (!view) return;
  for (auto _ : state) report(state, measure(*rig->arms.sim, view, false));
}
BENCHMARK(BM_ViewIdleArmStill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ViewJointsMoving(benchmark::State& state) {
  core::Arm3DView* view = readyView(state);
  if (!view) return;
  for (auto _ : state) {
    const Measurement m = measure(*rig->arms.sim, view, true);
    report(state, m);
    if (rig->floor && m.renders > 0) {
      state.counters["cpu_ms_per_render_above_floor"] =
          (m.cpuPercent - rig->floor->cpuPercent) / 100.0 * m.seconds * 1000.0 / double(m.renders);
    }
  }
}
BENCHMARK(BM_ViewJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Rig theRig;
  rig = &theRig;
  QString error;
  if (!theRig.arms.start({.stateRateHz = 500.0, .armCount = 1}, &error)) {
    std::fprintf(stderr, "simulator: %s\n", qPrintable(error));
    return 1;
  }
  theRig.live = theRig.scope.container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  testing_support::runTask(theRig.arms.connectArm(theRig.scope.container(), 0));

  const std::string floor = "BM_FloorNoViewJointsMoving/iterations:1/manual_time";
  const int status = bench::runWithFloors(argc, argv,
                                          {{"BM_ViewIdleArmStill/iterations:1/manual_time", floor},
                                           {"BM_ViewJointsMoving/iterations:1/manual_time", floor}});
  std::printf("(window 960 x 640, 500 Hz frames; time: CPU of the window; the frame ticker bounds renders to %.1f a second)\n",
              1000.0 / 16.0);
  theRig.view.reset();
  bench::spinUntil([] { return core::LinuxArmViewer::sharedRegistry()->producerCount() == 0; });
  theRig.arms.disposeLinks();
  rig = nullptr;
  return status;
}
