// The check of a workstation job's plan before the run's first command, on the UI loop when
// "执行" is pressed: an assembly plan as the workstation service writes one (the tool straight
// down; pre-grasp, grasp and lift one above the other, then pre-place, place, insertion and
// retreat above the fixture), solved from the arm standing upright, each pose from the joints of
// the pose before, and each short move followed along the joints the arm will turn (Arg 0). The
// same with its retreat within the reach radius but reached by no joint angles (Arg 1: the closed
// form finds no joints within the limits, and the iterative solver runs from the seed to its last
// iteration), and with a grasp that the arm reaches from its pre-grasp only by changing its
// configuration (Arg 2: refused on the grasp's joint path). Each should stay well under one
// frame's worth of the loop.

#include "bench/bench_pairs.h"
#include "core/services/workstation/assembly_service_models.h"
#include "core/services/workstation_jobs/workstation_motion.h"
#include "core/utils/arm_geometry.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <exception>
#include <optional>
#include <vector>

namespace {

core::AssemblyPoseInfo poseAt(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position) {
  core::AssemblyPoseInfo pose;
  pose.matrix.assign(4, std::vector<double>(4, 0.0));
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) pose.matrix[r][c] = rotation(r, c);
    pose.matrix[r][3] = position[r];
  }
  pose.matrix[3][3] = 1.0;
  pose.translationXyz = {position.x(), position.y(), position.z()};
  return pose;
}

core::AssemblyPlanCandidate plan(int variant) {
  const Eigen::Matrix3d down = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Vector3d part(0.28, -0.05, 0.03);
  const Eigen::Vector3d fixture(0.22, 0.20, 0.05);
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  core::AssemblyPlanCandidate c;
  c.gripperWidthMm = 40.0;
  c.pregraspPose = poseAt(down, part + 0.06 * up);
  c.graspPose = poseAt(down, part);
  c.liftPose = poseAt(down, part + 0.08 * up);
  c.preplacePose = poseAt(down, fixture + 0.07 * up);
  c.placePose = poseAt(down, fixture);
  c.insertionPose = poseAt(down, fixture - 0.02 * up);
  c.retreatPose = poseAt(down, fixture + 0.04 * up);
  if (variant == 1) c.retreatPose = poseAt(down, Eigen::Vector3d(0.0, 0.0, -0.3));
  if (variant == 2) {
    // Near joint 6's limit: 5 cm lower, the arm must take its other elbow.
    Eigen::Matrix3d r;
    r << -0.153015707, -0.969511529, 0.191399030, 0.621701389, 0.056109583, 0.781242023, -0.768162468, 0.238535344,
        0.594161016;
    c.pregraspPose = poseAt(r, Eigen::Vector3d(0.264803102, 0.149647684, 0.251262683));
    c.graspPose = poseAt(r, Eigen::Vector3d(0.264803102, 0.149647684, 0.201262683));
  }
  return c;
}

void BM_CheckPlan(benchmark::State& state) {
  const core::AssemblyPlanCandidate candidate = plan(static_cast<int>(state.range(0)));
  core::WorkstationMotionSettings settings;
  settings.speedMode = QStringLiteral("normal");
  settings.toolId = QStringLiteral("gripper_tcp");
  settings.speedParamsEntry = core::SpeedParams{30.0, 50.0, 10.0};
  const Eigen::Matrix4d upright =
      arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), arm_geometry::JointVector::Zero()).matrix();
  core::PoseMatrix start(4, std::vector<double>(4));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) start[r][c] = upright(r, c);
  }
  for (auto _ : state) {
    bool refused = false;
    try {
      core::checkAssemblyCandidate(candidate, false, settings, start, core::JointPositions{});
    } catch (const std::exception&) {
      refused = true;
    }
    if (refused != (state.range(0) != 0)) state.SkipWithError("the check did not decide as the plan asks");
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_CheckPlan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The plans refused (no joint angles reach a pose; a move leaves its straight path) beside the
  // plan the arm runs.
  return bench::runWithFloors(argc, argv, {{"BM_CheckPlan/1", "BM_CheckPlan/0"}, {"BM_CheckPlan/2", "BM_CheckPlan/0"}});
}
