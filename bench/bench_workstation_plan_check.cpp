// The check of a workstation job's plan before the run's first command, on the UI loop when
// "执行" is pressed: seven poses the arm model reaches, each solved from the arm's joints or the
// pose before (Arg 0), and the same with its last pose within the reach radius but reached by no
// joint angles (Arg 1: the closed form finds no joints within the limits, and the iterative solver
// runs from the seed to its last iteration). Both should stay well under one frame's worth of the
// loop per pose.

#include "bench/bench_pairs.h"
#include "core/services/workstation_jobs/workstation_motion.h"
#include "core/utils/arm_geometry.h"

#include <benchmark/benchmark.h>

#include <array>
#include <exception>
#include <optional>
#include <vector>

namespace {

core::PoseMatrix reachedAt(const std::array<double, 6>& q) {
  arm_geometry::JointVector joints;
  for (int i = 0; i < 6; ++i) joints[i] = q[static_cast<std::size_t>(i)];
  const Eigen::Matrix4d m = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), joints).matrix();
  core::PoseMatrix out(4, std::vector<double>(4));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r][c] = m(r, c);
  }
  return out;
}

void BM_CheckPlan(benchmark::State& state) {
  using Profile = core::WorkstationArrivalProfile;
  std::vector<core::WorkstationPlannedMove> moves;
  const char* keys[] = {"pregraspPose", "graspPose", "liftPose", "preplacePose", "placePose", "insertionPose",
                        "retreatPose"};
  for (int i = 0; i < 7; ++i) {
    const double t = 0.1 * i;
    moves.push_back({keys[i], reachedAt({0.2 - t, -0.4 - 0.05 * t, 0.8 + 0.1 * t, 0.1 * t, -0.4 - 0.05 * t, 0.0}),
                     i % 2 == 0 ? Profile::critical : Profile::transit});
  }
  // Below the base: within the radius, out of every joint angle's reach.
  if (state.range(0) == 1) moves.back().pose[2][3] = -0.3;
  core::WorkstationMotionSettings settings;
  settings.speedMode = QStringLiteral("normal");
  settings.toolId = QStringLiteral("gripper_tcp");
  settings.speedParamsEntry = core::SpeedParams{30.0, 50.0, 10.0};
  const std::optional<core::PoseMatrix> start = reachedAt({0, 0, 0, 0, 0, 0});
  for (auto _ : state) {
    bool refused = false;
    try {
      core::_checkPlannedMoves(moves, {40.0}, settings, start, core::JointPositions{});
    } catch (const std::exception&) {
      refused = true;
    }
    if (refused != (state.range(0) == 1)) state.SkipWithError("the check did not decide as the plan asks");
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_CheckPlan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The plan with a pose no joint angles reach beside the plan the arm reaches.
  return bench::runWithFloors(argc, argv, {{"BM_CheckPlan/1", "BM_CheckPlan/0"}});
}
