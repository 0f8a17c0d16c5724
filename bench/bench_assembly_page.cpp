// The assembly page open with a full plan in its 3D view while the `arm_sim` program (its own
// process, 500 state frames a second) reports the arm. Three windows in one run:
//   - the page with the arm still (gravity compensation runs, no hand moves the arm);
//   - the bare live 3D view alone (same scene, clouds and arm model, no frames) while a scripted
//     hand moves the arm through the program's control channel, so every state frame carries a
//     new pose: what following the arm costs the view itself;
//   - the page with the same moving arm.
// For each: the poses that reached the application a second, the 3D views' frames a second, the
// page's overlay rebuilds and whole refreshes a second, the UI thread's and the whole process's
// CPU share. The simulator's own work is in its own process and counts in none of them. The
// moving page is printed beside the still page and beside the moving bare view, with the ratios
// (UI thread's CPU time over the same window length), and the machine's load (`uptime`) after the
// run.
// Goal: at most one overlay rebuild per painted frame (the run fails otherwise), and a CPU share
// at most twice the still page's.
//
// PALOMET_BENCH_SECONDS sets each window (default 5 s).

#include "bench/arm_sim_process.h"
#include "bench/bench_pairs.h"
#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/workstation/assembly_task_screen.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/workstation/workstation_service_address.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_connect.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

using namespace std::chrono_literals;

// The hand's path: joints 1 and 5 swing about the program's initial pose, again and again.
const QString kHandPath = QStringLiteral("guide 1 0.6 loop 0.15,-0.4,0.8,0,-0.3,0 -0.15,-0.4,0.8,0,-0.5,0");
const QString kOwner = QStringLiteral("bench:assembly-hand");

std::chrono::milliseconds window() { return bench::measuredWindow(std::chrono::seconds(5)); }

quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

struct Rig {
  bench::ArmSimProcess program;
  std::unique_ptr<grasp_service_sim::GraspServiceSim> service;
  QTemporaryDir support;
  std::unique_ptr<platform::ProviderContainer> container;
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
  platform::Subscription live;
  platform::Subscription poses;
  std::uint64_t poseChanges = 0;
  std::optional<core::Pose> lastPose;
  core::RobotCommunicatorPtr link;
  std::unique_ptr<AssemblyTaskScreen> page;
};
Rig* rig = nullptr;

enum class Shown { stillPage, movingView, movingPage };

void measure(benchmark::State& state, Shown shown) {
  const bool moving = shown != Shown::stillPage;
  for (auto _ : state) {
    std::unique_ptr<core::PointCloudSceneView> view;
    if (shown == Shown::movingView) {
      // The page's view as the page sets it up, without the page and without its frames.
      core::PointCloudSceneViewParams params = rig->page->sceneView()->params();
      params.overlayFrames.clear();
      const QSize size = rig->page->sceneView()->size();
      rig->page->hide();
      view = std::make_unique<core::PointCloudSceneView>(params);
      view->resize(size);
      view->show();
      bench::spin(1500ms);  // its clouds load and its first frames
    }
    if (moving && rig->program.execute(kHandPath) != QLatin1String("ok")) {
      state.SkipWithError("the program refused the hand's path");
      break;
    }
    bench::spin(300ms);  // the arm under way
    const std::uint64_t rebuildsBefore = rig->page->overlayRebuilds();
    const int refreshesBefore = rig->page->refreshCount();
    const std::uint64_t framesBefore = platform::scene::FrameScheduler::instance().frameCount();
    const std::uint64_t posesBefore = rig->poseChanges;
    const double uiBefore = bench::threadCpuSeconds();
    const double cpuBefore = bench::cpuSeconds(getpid());
    QElapsedTimer wall;
    wall.start();
    bench::spin(window());
    const double seconds = wall.elapsed() / 1000.0;
    const double ui = bench::threadCpuSeconds() - uiBefore;
    const double cpu = bench::cpuSeconds(getpid()) - cpuBefore;
    const double rebuilds = static_cast<double>(rig->page->overlayRebuilds() - rebuildsBefore);
    const double refreshes = static_cast<double>(rig->page->refreshCount() - refreshesBefore);
    const double frames =
        static_cast<double>(platform::scene::FrameScheduler::instance().frameCount() - framesBefore);
    if (moving) rig->program.execute(QStringLiteral("guide 1 off"));
    view.reset();
    rig->page->show();
    bench::spin(300ms);
    state.SetIterationTime(ui);
    state.counters["ui_cpu_pct"] = ui / seconds * 100.0;
    state.counters["cpu_pct"] = cpu / seconds * 100.0;
    state.counters["poses_per_s"] = static_cast<double>(rig->poseChanges - posesBefore) / seconds;
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["rebuilds_per_s"] = rebuilds / seconds;
    state.counters["refreshes_per_s"] = refreshes / seconds;  // the page's whole refreshes from its state
    if (rebuilds > frames + 1) state.SkipWithError("more overlay rebuilds than frames");
  }
}

void BM_FloorPageArmStill(benchmark::State& state) { measure(state, Shown::stillPage); }
BENCHMARK(BM_FloorPageArmStill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FloorBareViewArmMoving(benchmark::State& state) { measure(state, Shown::movingView); }
BENCHMARK(BM_FloorBareViewArmMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PageArmMoving(benchmark::State& state) { measure(state, Shown::movingPage); }
BENCHMARK(BM_PageArmMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Rig theRig;
  rig = &theRig;
  const quint16 previewPort = freePort();
  const quint16 capturePort = freePort();
  const quint16 calibrationPort = freePort();
  if (!theRig.program.start(500, {QStringLiteral("--arms"), QStringLiteral("1"), QStringLiteral("--vision"),
                                  QStringLiteral("--preview-port"), QString::number(previewPort),
                                  QStringLiteral("--capture-port"), QString::number(capturePort),
                                  QStringLiteral("--calibration-port"), QString::number(calibrationPort)}) ||
      !theRig.program.selectArms()) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  QString error;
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
  loopback.controlPort = theRig.program.controlPort();
  loopback.allowLoopbackControllers = true;
  loopback.captureServicePort = capturePort;
  loopback.previewServicePort = previewPort;
  loopback.calibrationRuntimePort = calibrationPort;
  theRig.endpoints = std::make_unique<core::ScopedControllerEndpoints>(loopback);
  platform::ProviderContainer& container = *theRig.container;
  theRig.live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  theRig.poses = container.listen(core::activeEndEffectorPoseProvider, [](const std::optional<core::Pose>& pose) {
    if (pose == rig->lastPose) return;
    rig->lastPose = pose;
    ++rig->poseChanges;
  });
  testing_support::SimArmAddress address;
  address.bridgePort = theRig.program.bridgePort(0);
  address.serial = bench::ArmSimProcess::serial(0);
  address.armId = QStringLiteral("left_arm");
  address.displayName = QStringLiteral("Sim Left");
  testing_support::runTask(testing_support::connectSimArm(container, address,
                                                          [](const core::RobotCommunicatorPtr& l) { rig->link = l; }),
                           30s);
  if (!bench::spinUntil([&] { return container.read(core::activeEndEffectorPoseProvider).has_value(); }, 10s)) {
    std::fprintf(stderr, "no pose from the simulator\n");
    return 1;
  }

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
  // The hand moves the arm only while gravity compensation runs: it runs through every window,
  // the hand's path is set and taken away by the windows.
  const core::ArmCommandCoordinatorPtr coordinator = container.read(core::activeArmCommandCoordinatorProvider);
  if (!coordinator) {
    std::fprintf(stderr, "no command coordinator for the arm\n");
    return 1;
  }
  std::optional<core::ArmCommandResult> gravity;
  platform::detach([](core::ArmCommandCoordinatorPtr c, std::optional<core::ArmCommandResult>* out) -> QCoro::Task<void> {
    try {
      *out = co_await c->send(platform::ordered_json{{"type", "start_gravity_compensation"}}, kOwner);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "gravity compensation refused: %s\n", e.what());
    }
  }(coordinator, &gravity));
  if (!bench::spinUntil([&] { return gravity.has_value(); }, 10s)) {
    std::fprintf(stderr, "gravity compensation was not accepted\n");
    return 1;
  }
  bench::spin(2s);  // the scene's first load and frames

  const int status = bench::runWithFloors(argc, argv,
                                          {{"BM_PageArmMoving/iterations:1/manual_time", "BM_FloorPageArmStill/iterations:1/manual_time"},
                                           {"BM_PageArmMoving/iterations:1/manual_time",
                                            "BM_FloorBareViewArmMoving/iterations:1/manual_time"},
                                           {"BM_FloorBareViewArmMoving/iterations:1/manual_time",
                                            "BM_FloorPageArmStill/iterations:1/manual_time"}});
  std::printf("(page 1280 x 1400 offscreen with its 3D view and %zu overlay frames; arm_sim in its own process at 500 "
              "state frames a second, a scripted hand moving the arm; time: the UI thread's CPU over each window)\n",
              theRig.page->overlayFrames().size());
  QProcess uptime;
  uptime.start(QStringLiteral("uptime"), {});
  if (uptime.waitForFinished(5000)) std::printf("uptime: %s", uptime.readAllStandardOutput().constData());

  // The arm ends as it began: the hand gone, gravity compensation cancelled.
  theRig.program.execute(QStringLiteral("guide 1 off"));
  if (gravity && gravity->operationId) {
    bool done = false;
    platform::detach([](core::ArmCommandCoordinatorPtr c, platform::ordered_json id, bool* done) -> QCoro::Task<void> {
      try {
        co_await c->send(platform::ordered_json{{"type", "cancel_operation"}, {"operation_id", id}}, kOwner);
      } catch (...) {
      }
      *done = true;
    }(coordinator, *gravity->operationId, &done));
    bench::spinUntil([&] { return done; }, 5s);
  }
  theRig.page.reset();
  bench::spin(300ms);
  theRig.poses.cancel();
  theRig.live.cancel();
  if (theRig.link) testing_support::runTask(theRig.link->dispose());
  rig = nullptr;
  return status;
}
