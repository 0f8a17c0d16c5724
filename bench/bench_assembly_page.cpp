// The assembly page open with a full plan in its 3D view while the simulated controller streams
// the arm's state at 500 frames a second: in one window the arm moves on every frame (its joints
// set a little further each 2 ms, so every frame carries a new end-effector pose), in the other
// it stands still. For each: the page's overlay rebuilds a second, the 3D views' frames a second,
// and this process's CPU share over the window (the simulator and the service peer run in the same
// process and thread, alike in both windows). The moving window is printed beside the still one,
// with the ratio. Goal: at most one rebuild per frame, and a CPU share at most twice the still one.
//
// PALOMET_BENCH_SECONDS sets each window (default 5 s).

#include "bench/arm_sim_process.h"
#include "bench/bench_pairs.h"
#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/workstation/assembly_task_screen.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/workstation/workstation_service_address.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds window() {
  const int seconds = qEnvironmentVariableIntValue("PALOMET_BENCH_SECONDS");
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

struct Rig {
  testing_support::SimArms arms;
  std::unique_ptr<grasp_service_sim::GraspServiceSim> service;
  QTemporaryDir support;
  std::unique_ptr<platform::ProviderContainer> container;
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
  platform::Subscription live;
  std::unique_ptr<AssemblyTaskScreen> page;
  arm_geometry::JointVector home{};
};
Rig* rig = nullptr;

void measure(benchmark::State& state, bool moving) {
  arm_sim::SimArm& arm = rig->arms.sim->arm(0);
  for (auto _ : state) {
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    long step = 0;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
      if (!moving) return;
      ++step;
      arm_geometry::JointVector q = rig->home;
      q[0] += 0.15 * std::sin(step * 0.004);
      q[4] += 0.1 * std::sin(step * 0.003);
      arm.setJointPositions(q);
    });
    const std::uint64_t rebuildsBefore = rig->page->overlayRebuilds();
    const std::uint64_t framesBefore = platform::scene::FrameScheduler::instance().frameCount();
    const double cpuBefore = bench::cpuSeconds(getpid());
    QElapsedTimer wall;
    wall.start();
    ticks.start(2);
    bench::spin(window());
    ticks.stop();
    const double seconds = wall.elapsed() / 1000.0;
    const double cpu = bench::cpuSeconds(getpid()) - cpuBefore;
    const double rebuilds = static_cast<double>(rig->page->overlayRebuilds() - rebuildsBefore);
    const double frames =
        static_cast<double>(platform::scene::FrameScheduler::instance().frameCount() - framesBefore);
    state.SetIterationTime(cpu);
    state.counters["cpu_pct"] = cpu / seconds * 100.0;
    state.counters["rebuilds_per_s"] = rebuilds / seconds;
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["poses_per_s"] = static_cast<double>(step) / seconds;
    if (rebuilds > frames + 1) state.SkipWithError("more overlay rebuilds than frames");
  }
  arm.setJointPositions(rig->home);
}

void BM_FloorArmStill(benchmark::State& state) { measure(state, false); }
BENCHMARK(BM_FloorArmStill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ArmMovingAt500Hz(benchmark::State& state) { measure(state, true); }
BENCHMARK(BM_ArmMovingAt500Hz)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Rig theRig;
  rig = &theRig;
  QString error;
  if (!theRig.arms.start({.stateRateHz = 500.0, .armCount = 1, .vision = true}, &error)) {
    std::fprintf(stderr, "the simulator did not start: %s\n", qPrintable(error));
    return 1;
  }
  theRig.arms.sim->vision()->setStartupTime(0ms);
  grasp_service_sim::GraspServiceOptions options;
  options.port = 0;
  theRig.service = std::make_unique<grasp_service_sim::GraspServiceSim>(options);
  if (!theRig.service->start(&error)) {
    std::fprintf(stderr, "the service peer did not start: %s\n", qPrintable(error));
    return 1;
  }
  grasp_service_sim::installWorkstationPaths(*theRig.service);
  theRig.container = std::make_unique<platform::ProviderContainer>(std::vector<platform::Override>{
      core::applicationSupportFolderProvider.overrideWithValue(theRig.support.path()),
      core::workstationServiceBaseUrlProvider.overrideWithValue(theRig.service->baseUrl())});
  core::ControllerEndpoints loopback;
  loopback.controlPort = theRig.arms.sim->controlPort();
  loopback.allowLoopbackControllers = true;
  loopback.captureServicePort = theRig.arms.sim->vision()->capturePort();
  loopback.previewServicePort = theRig.arms.sim->vision()->previewPort();
  loopback.calibrationRuntimePort = theRig.arms.sim->vision()->calibrationPort();
  theRig.endpoints = std::make_unique<core::ScopedControllerEndpoints>(loopback);
  platform::ProviderContainer& container = *theRig.container;
  theRig.live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  testing_support::runTask(theRig.arms.connectArm(container, 0), 30s);
  if (!bench::spinUntil([&] { return container.read(core::activeEndEffectorPoseProvider).has_value(); }, 10s)) {
    std::fprintf(stderr, "no pose from the simulator\n");
    return 1;
  }
  theRig.home = theRig.arms.sim->arm(0).jointPositions();

  theRig.page = std::make_unique<AssemblyTaskScreen>(container, nullptr, true);
  theRig.page->resize(1280, 1400);
  theRig.page->show();
  core::AssemblyTaskScreenState& state = theRig.page->state();
  state.setCaptureCountText(QStringLiteral("2"));
  state.setIntervalText(QStringLiteral("0"));
  state.setSettleText(QStringLiteral("0"));
  platform::detach(state._runOneClickPlanning(), QStringLiteral("bench one-click"));
  if (!bench::spinUntil([&] { return !state.busy() && state.selectedCandidate() != nullptr; }, 60s)) {
    std::fprintf(stderr, "no plan: %s\n", qPrintable(state.error().value_or(QStringLiteral("(busy)"))));
    return 1;
  }
  bench::spin(2s);  // the scene's first load and frames

  const int status = bench::runWithFloors(
      argc, argv, {{"BM_ArmMovingAt500Hz/iterations:1/manual_time", "BM_FloorArmStill/iterations:1/manual_time"}});
  std::printf("(page 1280 x 1400 offscreen with its 3D view and %zu overlay frames; state frames at 500 Hz; time: "
              "CPU of the window)\n",
              theRig.page->overlayFrames().size());
  theRig.page.reset();
  bench::spin(300ms);
  theRig.live.cancel();
  theRig.arms.disposeLinks();
  rig = nullptr;
  return status;
}
