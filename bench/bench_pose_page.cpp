// The pose page under a slider drag: 200 change events a second for 5 s on the Z slider (a
// triangle of 1 mm steps between the arm's height and 6 cm below it), the page streaming its POSE
// targets to the `arm_sim` program (its own process, 100 state frames a second) and the 3D view
// following the arm. Its floor, measured in the same run: the same page open and the same
// targets, at the same rate, streamed by a bare ArmTargetSession (the arm and the view move
// alike, the sliders stay). The time of each is this process's CPU time over its window; the
// ratio is printed beside the floor. Each window ends like a drag: the last target is flushed,
// and the run fails unless the last target sent is the last one asked for.
//
// PALOMET_BENCH_SECONDS sets the window (default 5 s).

#include "bench/arm_sim_process.h"
#include "bench/bench_pairs.h"
#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/joint/joint_control_widgets.h"
#include "core/screens/pose/pose_control_screen.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_validation.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_connect.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using Json = platform::ordered_json;

constexpr int kEventsPerSecond = 200;
constexpr int kTriangleSteps = 60;  // millimetres up, then down

std::chrono::milliseconds window() { return bench::measuredWindow(std::chrono::seconds(5)); }

struct Rig {
  bench::ArmSimProcess program;
  platform::ProviderScope scope;
  platform::Subscription live;
  platform::Subscription transport;
  core::RobotCommunicatorPtr link;
  std::unique_ptr<QWidget> window;
  PoseControlScreen* page = nullptr;
  double z0 = 0;                      // the slider's start, in whole millimetres
  std::optional<double> lastSentZ;    // of the newest POSE target on the wire
  long sentTargets = 0;
};
Rig* rig = nullptr;

// The slider's value at event i: a triangle from z0 down by kTriangleSteps mm and back.
double zAt(long i) {
  const long phase = i % (2 * kTriangleSteps);
  const long down = phase <= kTriangleSteps ? phase : 2 * kTriangleSteps - phase;
  return rig->z0 - static_cast<double>(down) / 1000.0;
}

struct Measurement {
  double seconds = 0;
  double cpuSeconds = 0;
  long events = 0;
  double lastAsked = 0;
};

// One window: `event(i)` at 200 a second, then `finish()` (a coroutine: the drag's end).
Measurement measure(const std::function<void(long)>& event, const std::function<QCoro::Task<void>()>& finish) {
  Measurement m;
  QTimer ticks;
  ticks.setTimerType(Qt::PreciseTimer);
  QElapsedTimer wall;
  // Every tick makes the events that have fallen due by the wall clock, so that a turn of the
  // loop held up by a frame of the view still ends the window at 200 events a second.
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    const long due = wall.elapsed() * kEventsPerSecond / 1000;
    while (m.events < due) {
      ++m.events;
      m.lastAsked = zAt(m.events);
      event(m.events);
    }
  });
  const double cpuBefore = bench::cpuSeconds(getpid());
  wall.start();
  ticks.start(1000 / kEventsPerSecond);
  bench::spin(window());
  ticks.stop();
  bool finished = false;
  platform::detach([&]() -> QCoro::Task<void> {
    co_await finish();
    finished = true;
  });
  bench::spinUntil([&] { return finished; }, 10s);
  m.seconds = wall.elapsed() / 1000.0;
  m.cpuSeconds = bench::cpuSeconds(getpid()) - cpuBefore;
  return m;
}

void report(benchmark::State& state, const Measurement& m) {
  state.SetIterationTime(m.cpuSeconds);
  state.counters["cpu_pct"] = m.cpuSeconds / m.seconds * 100.0;
  state.counters["events_per_s"] = static_cast<double>(m.events) / m.seconds;
  // The drag ended with its last target sent.
  if (!rig->lastSentZ || std::abs(*rig->lastSentZ - m.lastAsked) > 1e-9) {
    state.SkipWithError("the last target asked for was not the last one sent");
  }
}

void BM_FloorBareSessionPageOpen(benchmark::State& state) {
  const auto coordinator = rig->scope.container().read(core::activeArmCommandCoordinatorProvider);
  const core::ArmConnection& connection = coordinator->connection();
  // What the page sends for the same slider values: JOINT planning under "normal".
  const core::SpeedParams speed = *rig->scope.container().read(core::speedParamsProvider).value(QStringLiteral("normal"));
  Json requirements{{"path", "JOINT"}, {"mode", 1}, {"speed_scale", 1.0}};
  // Kept in a variable: items() of a temporary would outlive the value it walks.
  const Json limits = core::buildTfMotionLimits(connection, core::SpeedParameters{speed.vel, speed.acc, speed.jerk}, 0);
  for (const auto& [key, value] : limits.items()) requirements[key] = value;
  const core::Pose pose = *rig->scope.container().read(core::activeEndEffectorPoseProvider);
  const core::EulerZYX e = pose.eulerZYX();
  const core::QuaternionWXYZ q = core::eulerZYXToQuaternion(e.rx, e.ry, e.rz);
  const auto session = core::ArmTargetSession::create(coordinator, QStringLiteral("bench:bare_pose"), requirements);
  for (auto _ : state) {
    const Measurement m = measure(
        [&](long i) {
          Json target{{"type", "POSE"},
                      {"frame", "base"},
                      {"tool_id", connection.eefName.toStdString()},
                      {"position_m", Json::array({pose.x, pose.y, zAt(i)})},
                      {"orientation_xyzw", Json::array({q.x, q.y, q.z, q.w})}};
          platform::detach(
              [](std::shared_ptr<core::ArmTargetSession> s, Json t, Json r) -> QCoro::Task<void> {
                try {
                  co_await s->update(std::move(t), std::move(r));
                } catch (const core::ArmCommandException&) {
                  // A refused target counts like the page's: the arm keeps the earlier one.
                }
              }(session, std::move(target), requirements),
              QStringLiteral("bench target"));
        },
        [&]() -> QCoro::Task<void> {
          try {
            co_await session->flush();
          } catch (...) {
          }
        });
    report(state, m);
  }
  testing_support::runTask(session->cancel());
  testing_support::runTask(coordinator->releaseOwner(QStringLiteral("bench:bare_pose")));
}
BENCHMARK(BM_FloorBareSessionPageOpen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PageSliderDrag(benchmark::State& state) {
  LumaverilSlider* knob = rig->page->slider(core::kPoseZ)->slider();
  for (auto _ : state) {
    knob->setSliderDown(true);
    const Measurement m = measure([&](long i) { knob->setValue(static_cast<int>(std::lround(zAt(i) * 1000))); },
                                  [&]() -> QCoro::Task<void> {
                                    knob->setSliderDown(false);  // the drag's end flushes the session
                                    if (auto session = rig->page->state().targetSession()) {
                                      try {
                                        co_await session->flush();
                                      } catch (...) {
                                      }
                                    }
                                  });
    report(state, m);
  }
}
BENCHMARK(BM_PageSliderDrag)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Rig theRig;
  rig = &theRig;
  if (!theRig.program.start(100) || !theRig.program.selectArms()) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  platform::ProviderContainer& container = theRig.scope.container();
  theRig.live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  theRig.transport = core::RobotTransportDiagnostics::events().listen([](const Json& event) {
    if (event.value("direction", "") != "sent") return;
    const auto payload = event.find("payload");
    if (payload == event.end() || !payload->is_object() || payload->value("method", "") != "move_once") return;
    const Json params = payload->value("params", Json::object());
    if (!params.contains("target") || params["target"].value("type", "") != "POSE") return;
    rig->lastSentZ = params["target"]["position_m"][2].get<double>();
    ++rig->sentTargets;
  });
  testing_support::SimArmAddress address;
  address.bridgePort = theRig.program.bridgePort(0);
  address.serial = bench::ArmSimProcess::serial(0);
  address.armId = QStringLiteral("left_arm");
  address.displayName = QStringLiteral("Sim Left");
  testing_support::runTask(testing_support::connectSimArm(container, address,
                                                          [](const core::RobotCommunicatorPtr& l) { rig->link = l; }));
  if (!bench::spinUntil([&] { return container.read(core::activeEndEffectorPoseProvider).has_value(); }, 10s)) {
    std::fprintf(stderr, "no pose from the simulator\n");
    return 1;
  }
  theRig.window = std::make_unique<QWidget>();
  theRig.window->resize(1400, 900);
  auto* layout = new QVBoxLayout(theRig.window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  theRig.page = new PoseControlScreen(container);
  layout->addWidget(theRig.page);
  theRig.window->show();
  if (!bench::spinUntil([&] { return theRig.page->state().slidersEnabled(); }, 10s)) {
    std::fprintf(stderr, "the page did not bind\n");
    return 1;
  }
  bench::spin(1s);  // the view's first frames
  theRig.z0 = std::round(theRig.page->state().targets()[core::kPoseZ] * 1000) / 1000;

  const int status = bench::runWithFloors(
      argc, argv, {{"BM_PageSliderDrag/iterations:1/manual_time", "BM_FloorBareSessionPageOpen/iterations:1/manual_time"}});
  std::printf("(%d change events a second; page 1400 x 900 offscreen with its 3D view; time: CPU of the window; %ld POSE "
              "targets on the wire in all)\n",
              kEventsPerSecond, theRig.sentTargets);
  theRig.window.reset();
  bench::spin(500ms);
  theRig.transport.cancel();
  if (theRig.link) testing_support::runTask(theRig.link->dispose());
  rig = nullptr;
  return status;
}
