// The live 3D arm view over a simulated arm that streams 500 state frames a second, in this
// process: the arm's link, the state listener and the providers as in the application, the view
// rendering on the machine's GL ES (llvmpipe) offscreen. Three windows of equal length:
//   floor      the joints move at every frame, no view (link, listener, providers, simulator)
//   idle view  the view shown, the arm still (frames keep arriving with the same joints)
//   moving     the view shown, the joints move at every frame
// For each: frames rendered (the frame ticker bounds them to about 60 a second), this process's
// share of one core, and for the moving view the CPU time per rendered frame above the floor.
//
// PALOMET_BENCH_SECONDS sets the window (default 5 s).

#include "bench/arm_sim_process.h"
#include "core/providers/arm_state_providers.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/services/robot_state_listener.h"
#include "core/widgets/arm_3d_view.h"
#include "core/widgets/arm_3d_view_state.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_viewer.h"
#include "tests/support/sim_arms.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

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

struct Measurement {
  double seconds = 0;
  double cpuPercent = 0;
  std::uint64_t renders = 0;
};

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
  m.cpuPercent = (bench::cpuSeconds(getpid()) - cpuBefore) / m.seconds * 100.0;
  m.renders = view ? view->state().renderCount - rendersBefore : 0;
  motion.stop();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  platform::ProviderScope scope;
  testing_support::SimArms arms;
  QString error;
  if (!arms.start({.stateRateHz = 500.0, .armCount = 1}, &error)) {
    std::fprintf(stderr, "simulator: %s\n", qPrintable(error));
    return 1;
  }
  platform::Subscription live = scope.container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  testing_support::runTask(arms.connectArm(scope.container(), 0));

  const Measurement floor = measure(*arms.sim, nullptr, true);

  auto view = std::make_unique<core::Arm3DView>(core::Arm3DViewParams{});
  view->resize(960, 640);
  view->show();
  core::Arm3DViewState& state = view->state();
  if (!bench::spinUntil([&] { return state._viewer && state._viewer->mounted() && state._hasFrameCallback; }, 20s) ||
      !bench::spinUntil([&] { return !state._viewer->ticker()->isActive(); }, 10s)) {
    std::fprintf(stderr, "the view did not get ready: %s\n", qPrintable(state.placeholderText()));
    return 1;
  }
  const Measurement idle = measure(*arms.sim, view.get(), false);
  const Measurement moving = measure(*arms.sim, view.get(), true);

  std::printf("\n%-34s %8s %10s %10s %14s\n", "window (960 x 640, 500 Hz frames)", "seconds", "renders", "CPU %",
              "CPU ms/render");
  std::printf("%-34s %8.1f %10s %10.1f %14s\n", "floor: no view, joints moving", floor.seconds, "-", floor.cpuPercent, "-");
  std::printf("%-34s %8.1f %10llu %10.1f %14s\n", "idle view, arm still", idle.seconds,
              static_cast<unsigned long long>(idle.renders), idle.cpuPercent, "-");
  const double perRender = moving.renders > 0 ? (moving.cpuPercent - floor.cpuPercent) / 100.0 * moving.seconds * 1000.0 /
                                                    double(moving.renders)
                                              : 0.0;
  std::printf("%-34s %8.1f %10llu %10.1f %14.2f\n", "view, joints moving", moving.seconds,
              static_cast<unsigned long long>(moving.renders), moving.cpuPercent, perRender);
  std::printf("renders a second while moving: %.1f (the frame ticker's bound: %.1f); idle view vs floor CPU: %.2fx\n",
              moving.renders / moving.seconds, 1000.0 / 16.0,
              floor.cpuPercent > 0 ? idle.cpuPercent / floor.cpuPercent : 0.0);
  view.reset();
  bench::spinUntil([] { return core::LinuxArmViewer::sharedRegistry()->producerCount() == 0; });
  arms.disposeLinks();
  return 0;
}
