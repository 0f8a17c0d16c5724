// The real joint page and the gizmo page ("3D 交互") with their glass panels over the moving
// 3D view, beside the view alone at the same size, over a simulated arm in this process that
// streams 500 state frames a second while joints 1 to 3 move at every frame:
//   BM_FloorNoViewJointsMoving  no view, no page: the stream's own cost
//   BM_ViewAloneJointsMoving    the 3D view alone, at the window's size
//   BM_JointPageJointsMoving    the joint page with its panels, at the window's size
//   BM_GizmoPageJointsMoving    the gizmo page with its panels, at the window's size
// The time of each is the CPU time this process used in its window (every thread). The table at
// the end gives each one's CPU per 3D frame above the stream's floor and the ratio of each page
// to the view alone: what the panels over the view cost per frame.
//
// --size=WxH (or PALOMET_BENCH_SIZE) sets the window, 1280x720 by default; PALOMET_BENCH_SECONDS
// sets the window of time (default 5 s).

#include "bench/arm_sim_process.h"
#include "bench/arm_view_bench.h"
#include "bench/bench_pairs.h"
#include "core/providers/arm_state_providers.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/screens/interactive/interactive_control_screen.h"
#include "core/screens/joint/joint_control_screen.h"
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
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

QSize windowSize{1280, 720};

using Measurement = bench::FrameWindow;

struct Rig {
  platform::ProviderScope scope;
  testing_support::SimArms arms;
  platform::Subscription live;
  std::optional<Measurement> floor;
  std::map<std::string, double> msPerFrame;
};
Rig* rig = nullptr;

Measurement measure(core::Arm3DView* view) {
  return bench::measureFrameWindow(*rig->arms.sim, [view]() -> std::uint64_t { return view ? view->state().renderCount : 0; },
                                   true);
}

void report(benchmark::State& state, const Measurement& m, const char* name) {
  state.SetIterationTime(m.cpuSeconds);
  state.counters["cpu_pct"] = m.cpuPercent;
  state.counters["renders_per_s"] = m.seconds > 0 ? double(m.renders) / m.seconds : 0.0;
  if (const auto ms = rig->floor ? m.msPerFrameAbove(*rig->floor) : std::nullopt) {
    state.counters["cpu_ms_per_render_above_floor"] = *ms;
    rig->msPerFrame[name] = *ms;
  }
}

// Shows `content` in a window of the chosen size, waits for its 3D view to settle, measures,
// and closes the window.
void measureShown(benchmark::State& state, QWidget* content, const std::function<core::Arm3DView*()>& findView,
                  const char* name) {
  auto host = std::make_unique<QWidget>();
  host->resize(windowSize);
  auto* layout = new QVBoxLayout(host.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  host->show();
  core::Arm3DView* view = nullptr;
  const bool ready = bench::spinUntil(
      [&] {
        view = findView();
        if (!view) return false;
        core::Arm3DViewState& s = view->state();
        return s._viewer && s._viewer->mounted() && s._hasFrameCallback && s._viewer->ticker() &&
               !s._viewer->ticker()->isActive();
      },
      30s);
  if (!ready) {
    state.SkipWithError("the 3D view did not get ready");
  } else {
    bench::spin(bench::smokeOr<std::chrono::milliseconds>(1s, 200ms));  // the panels' first backdrops
    for (auto _ : state) report(state, measure(view), name);
  }
  host.reset();
  bench::spinUntil([] { return core::LinuxArmViewer::sharedRegistry()->producerCount() == 0; }, 10s);
}

void BM_FloorNoViewJointsMoving(benchmark::State& state) {
  for (auto _ : state) {
    const Measurement m = measure(nullptr);
    state.SetIterationTime(m.cpuSeconds);
    state.counters["cpu_pct"] = m.cpuPercent;
    rig->floor = m;
  }
}
BENCHMARK(BM_FloorNoViewJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ViewAloneJointsMoving(benchmark::State& state) {
  auto* view = new core::Arm3DView(core::Arm3DViewParams{});
  measureShown(state, view, [view] { return view; }, "view");
}
BENCHMARK(BM_ViewAloneJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JointPageJointsMoving(benchmark::State& state) {
  auto* page = new JointControlScreen(rig->scope.container());
  QPointer<JointControlScreen> guard(page);
  measureShown(state, page, [guard] { return guard ? guard->findChild<core::Arm3DView*>() : nullptr; }, "joint page");
}
BENCHMARK(BM_JointPageJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GizmoPageJointsMoving(benchmark::State& state) {
  auto* page = new InteractiveControlScreen(rig->scope.container());
  QPointer<InteractiveControlScreen> guard(page);
  measureShown(state, page, [guard] { return guard ? guard->view() : nullptr; }, "gizmo page");
}
BENCHMARK(BM_GizmoPageJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void printFrameTable() {
  std::printf("\nwindow %d x %d, joints moving; CPU per 3D frame of all threads, above the stream's floor:\n",
              windowSize.width(), windowSize.height());
  const auto view = rig->msPerFrame.find("view");
  for (const char* name : {"view", "joint page", "gizmo page"}) {
    const auto it = rig->msPerFrame.find(name);
    if (it == rig->msPerFrame.end()) continue;
    std::printf("  %-11s %7.2f ms/frame", name, it->second);
    if (view != rig->msPerFrame.end() && it != view && view->second > 0) {
      std::printf("  %5.2fx the view alone", it->second / view->second);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::takeSizeOption(argc, argv, windowSize)) {
    std::fprintf(stderr, "--size takes WIDTHxHEIGHT, for example --size=1280x720\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Rig theRig;
  rig = &theRig;
  if (!bench::startStreamingArm(theRig.arms, theRig.scope.container(), theRig.live)) return 1;
  if (!bench::spinUntil([&] { return theRig.scope.container().read(core::activeJointStatesProvider).size() == 6; }, 10s)) {
    std::fprintf(stderr, "no joint states from the simulator\n");
    return 1;
  }

  // Whole windows beside the stream's floor; the pages against the view alone are compared per
  // 3D frame in the table below (a page draws fewer frames in the same window).
  const std::string floor = "BM_FloorNoViewJointsMoving/iterations:1/manual_time";
  const int status = bench::runWithFloors(argc, argv,
                                          {{"BM_ViewAloneJointsMoving/iterations:1/manual_time", floor},
                                           {"BM_JointPageJointsMoving/iterations:1/manual_time", floor},
                                           {"BM_GizmoPageJointsMoving/iterations:1/manual_time", floor}});
  printFrameTable();
  std::printf("(500 Hz state frames; time: CPU of the window)\n");
  theRig.arms.disposeLinks();
  rig = nullptr;
  return status;
}
