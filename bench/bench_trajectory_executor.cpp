// The adaptive trajectory executor streaming a 10,000-point Cartesian trajectory (5 s of motion)
// to the simulated controller on loopback for 5 s: this process's CPU time over the window,
// beside the floor of a target session fed the same points by a bare 20 ms timer (each tick the
// point due by then), measured in the same run with the ratio. The `arm_sim` program runs in its
// own process, so only this side's work is counted.

#include "bench/arm_sim_process.h"
#include "bench/bench_pairs.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/utils/arm_geometry.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_connect.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace std::chrono_literals;
using Json = platform::ordered_json;

// The last point falls due exactly at the window's end, so points lie about 0.5 ms apart (5 s over
// 9,999 gaps), or about 1 ms in a smoke run.
const int kPoints = bench::smokeOr(10000, 500);
// The type is spelled out because 5s and 500ms are different duration types, from which smokeOr
// could not deduce one.
const std::chrono::milliseconds kWindow = bench::smokeOr<std::chrono::milliseconds>(5s, 500ms);
const QString kOwner = QStringLiteral("tessel_gui:trajectory_pose:bench");

// Members are destroyed in reverse order, so the simulator process, declared first, outlives the
// link and the coordinator that talk to it.
struct Rig {
  bench::ArmSimProcess program;
  core::RobotCommunicatorPtr link;
  core::ArmConnection connection;
  std::shared_ptr<core::ArmCommandCoordinator> coordinator;
  core::Trajectory trajectory;

  Rig() {
    if (!program.start(50) || !program.selectArms()) std::abort();
    testing_support::SimArmAddress address;
    address.bridgePort = program.bridgePort(0);
    address.serial = bench::ArmSimProcess::serial(0);
    address.armId = QStringLiteral("left_arm");
    link = testing_support::runTask(testing_support::openSimBridge(address));
    connection = testing_support::simArmConnection(
        address, testing_support::runTask(testing_support::waitForSimSession(link, address)));
    coordinator = core::ArmCommandCoordinator::create(link, connection, [] { return true; });
    bench::spin(500ms);  // a few frames bring the device time anchor

    // 2 cm along +X from the tool's pose at the program's initial joints, over 5 s.
    arm_geometry::JointVector q;
    q << 0.0, -0.4, 0.8, 0.0, -0.4, 0.0;
    const Eigen::Isometry3d pose = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), q);
    const Eigen::Quaterniond o(pose.rotation());
    std::vector<core::TrajectoryPoint> points;
    points.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      // Runs from 0 to 1 with both ends included: i = 0 gives the start pose at time 0, i = 9,999
      // gives +0.02 m at 5 s. The division needs at least two points.
      const double f = static_cast<double>(i) / (kPoints - 1);
      points.push_back(core::TrajectoryPoint{pose.translation().x() + 0.02 * f, pose.translation().y(),
                                             pose.translation().z(), o.w(), o.x(), o.y(), o.z(),
                                             std::chrono::duration<double>(kWindow).count() * f, 0, 0});
    }
    trajectory = core::Trajectory(QStringLiteral("Line_20mm"), std::move(points), core::TrajectoryType::line);
  }
  ~Rig() {
    // The coordinator was created over the link, so it is disposed while the link still stands.
    testing_support::runTask(coordinator->dispose());
    testing_support::runTask(link->dispose());
  }

  // The pose's orientation goes out with w last, though the points were filled with w first.
  Json target(const core::TrajectoryPoint& p) const {
    return Json{{"type", "POSE"},
                {"frame", "base"},
                {"tool_id", connection.eefName.toStdString()},
                {"position_m", {p.x, p.y, p.z}},
                {"orientation_xyzw", {p.qx, p.qy, p.qz, p.qw}}};
  }

  // CPU seconds of this process over the window that `start` begins; `finish` ends the stream.
  template <typename Start, typename Finish>
  double cpuOver(Start start, Finish finish) {
    // Read before start(), so the cost of starting the stream counts. The second reading comes
    // before finish(), so stopping and the 300 ms of loop turns after it do not.
    const double before = bench::cpuSeconds(getpid());
    start();
    bench::spin(kWindow);
    const double cpu = bench::cpuSeconds(getpid()) - before;
    finish();
    bench::spin(300ms);
    return cpu;
  }

  double executorRun(int& sent) {
    core::AdaptiveTrajectoryExecutor executor(coordinator, kOwner);
    int changes = 0;
    // A connected slot makes the delivery of each change signal part of the measured work.
    QObject::connect(&executor, &core::AdaptiveTrajectoryExecutor::changed, [&] { ++changes; });
    return cpuOver(
        [&] { platform::detach(executor.execute(trajectory, 1.0)); },
        [&] {
          // The index is read before stop() is run, as the stream stands at the window's end.
          sent = static_cast<int>(executor.currentPointIndex());
          testing_support::runTask(executor.stop());
        });
  }

  // The locals are captured by reference, which holds because cpuOver turns the loop and finishes
  // the stream before this function returns.
  double bareSessionRun(int& sent) {
    auto session = core::ArmTargetSession::create(coordinator, kOwner);
    QTimer timer;
    QElapsedTimer clock;
    std::size_t next = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const double now = static_cast<double>(clock.elapsed()) / 1000.0;
      // The elapsed time picks the point, not the number of ticks, so a late tick skips ahead. At
      // 20 ms, point 39 (19.5 ms) is due and 40 (20.002 ms) is not: 39 is sent, next becomes 40,
      // and the points before 39 are never sent.
      std::size_t due = next;
      while (due + 1 < trajectory.points.size() && trajectory.points[due + 1].timeFromStart <= now) ++due;
      next = due + 1;
      platform::detach(session->update(target(trajectory.points[due]), Json{{"path", "CARTESIAN"}, {"speed_scale", 1.0}}));
    });
    return cpuOver(
        [&] {
          // The clock starts first, since each tick reads it.
          clock.start();
          timer.start(20);
        },
        [&] {
          // Stopped first, so that no tick updates the session while it is being cancelled. The
          // owner is released last, as the executor's run uses the same one.
          timer.stop();
          sent = static_cast<int>(next);
          testing_support::runTask(session->cancel());
          testing_support::runTask(coordinator->releaseOwner(kOwner));
        });
  }
};

// A pointer, because the rig needs the application object and so cannot be built before main.
Rig* rig = nullptr;

void BM_ExecutorStreams10000Points(benchmark::State& state) {
  int reached = 0;
  for (auto _ : state) state.SetIterationTime(rig->executorRun(reached));
  state.counters["index_reached"] = reached;
}
// One iteration is a whole window, and manual time makes the reported figure the CPU seconds
// handed to SetIterationTime instead of elapsed time.
BENCHMARK(BM_ExecutorStreams10000Points)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloorBareSessionTimer(benchmark::State& state) {
  int reached = 0;
  for (auto _ : state) state.SetIterationTime(rig->bareSessionRun(reached));
  state.counters["index_reached"] = reached;
}
BENCHMARK(BM_FloorBareSessionTimer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Built after the application, whose event loop its setup turns, and destroyed before it.
  Rig theRig;
  rig = &theRig;
  std::printf("Times are this process's CPU time over a %.1f s window; the ratio is that of the CPU shares.\n",
              std::chrono::duration<double>(kWindow).count());
  // The names carry the suffixes the library adds for a fixed iteration count and manual time;
  // changing either registration changes the name to match here.
  const int status =
      bench::runWithFloors(argc, argv, {{"BM_ExecutorStreams10000Points/iterations:1/manual_time",
                                         "BM_FloorBareSessionTimer/iterations:1/manual_time"}});
  rig = nullptr;
  return status;
}
