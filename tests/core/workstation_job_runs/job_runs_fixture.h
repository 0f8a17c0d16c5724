#pragma once

// A workstation job run end to end: the simulated controller with its capture runtime (stepped
// time, the application's live providers) and the workstation service peer with all its paths on
// loopback. A test plans through the service clients as a page does and hands the plan to the job
// state, which then executes it on the simulated arm.

#include "core/communication/robot_requests.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_service.h"
#include "core/services/vision/capture_runtime_service.h"
#include "core/services/workstation/assembly_service.h"
#include "core/services/workstation/print_bed_pickup_service.h"
#include "core/services/workstation_jobs/assembly_job_state.h"
#include "core/services/workstation_jobs/print_bed_pickup_job_state.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"

#include "../workstation_jobs/workstation_jobs_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace job_runs_test {

using namespace std::chrono_literals;
using core::PoseMatrix;
using core::WorkstationArmTaskPtr;
using workstation_jobs_test::Json;
using workstation_jobs_test::JobSim;
using testing_support::Background;

inline const QString kAssemblyOwner = QStringLiteral("tessel_gui:assembly:3");
inline const QString kPickupOwner = QStringLiteral("tessel_gui:print_bed_pickup:4");
inline const QString kPart = QStringLiteral("gear_housing");
inline const QString kInsertProcess = QStringLiteral("gear_housing_insert");  // with an insertion step
inline const QString kStageProcess = QStringLiteral("gear_housing_stage");    // without one

// A pose over the work table near joint 6's limit as the arm, from where it starts, reaches it,
// `raise` metres higher, as a plan writes it: 5 cm lower the arm reaches it only with its elbow
// turned over.
inline QString turningOverPose(double raise) {
  return QStringLiteral(
             "[[-0.153015707,-0.969511529,0.191399030,0.264803102],"
             "[0.621701389,0.056109583,0.781242023,0.149647684],"
             "[-0.768162468,0.238535344,0.594161016,%1],[0,0,0,1]]")
      .arg(QString::number(0.251262683 + raise, 'f', 9));
}

// The assembly page's state as the tests drive it: the planning inputs aim at the peer.
class AssemblyState : public core::AssemblyJobState {
 public:
  AssemblyState(platform::ProviderContainer& container, QString serviceBaseUrl)
      : AssemblyJobState(container, kAssemblyOwner), serviceBaseUrl(std::move(serviceBaseUrl)) {}
  using AssemblyJobState::_planRefusalFor;
  core::AssemblyPlanningInputs _capturePlanningInputs() const override {
    core::AssemblyPlanningInputs inputs;
    inputs.serviceBaseUrl = serviceBaseUrl;
    return inputs;
  }
  void adopt(std::optional<core::AssemblyPoseEstimateResult> estimate, std::optional<core::AssemblyProcessPlanResult> plan) {
    setState([&] {
      poseEstimate_ = std::move(estimate);
      planResult_ = std::move(plan);
    });
  }
  QString serviceBaseUrl;
};

class PickupState : public core::PrintBedPickupJobState {
 public:
  PickupState(platform::ProviderContainer& container, QString serviceBaseUrl)
      : PrintBedPickupJobState(container, kPickupOwner), serviceBaseUrl(std::move(serviceBaseUrl)) {}
  using PrintBedPickupJobState::_planRefusalFor;
  QString _serviceBaseUrl() const override { return serviceBaseUrl; }
  void adopt(std::optional<core::PrintBedPickupPlanResult> plan) {
    setState([&] { planResult_ = std::move(plan); });
  }
  QString serviceBaseUrl;
};

inline grasp_service_sim::GraspServiceOptions loopbackService() {
  grasp_service_sim::GraspServiceOptions options;
  options.port = 0;
  return options;
}

class JobRunTest : public ::testing::Test, public JobSim {
 public:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(service.start(&error)) << error.toStdString();
    grasp_service_sim::installWorkstationPaths(service);
    vision().setStartupTime(0ms);
    useDeviceConfig(0, gripperConfig());
    connect(0);
    ASSERT_TRUE(stepUntil([&] { return operational(0) && pose(); }, 2s));
  }

  template <typename State>
  void watch(State& state) {
    QObject::connect(&state, &core::WorkstationJobState::changed, [this, &state] {
      if (state.busyLabel() && (labels.empty() || labels.back() != *state.busyLabel())) labels.push_back(*state.busyLabel());
      if (state.notice() && (notices.empty() || notices.back() != *state.notice())) notices.push_back(*state.notice());
    });
    state.start();
  }

  std::optional<core::Pose> pose() { return container.read(core::endEffectorPoseByArmIdProvider).value(armId(0)); }
  platform::ProviderReader reader() { return platform::ProviderReader::reading(container); }

  // Runs `task` to its end, stepping both time lines.
  void runToEnd(const Background<void>& task, std::chrono::milliseconds limit = 240s) {
    ASSERT_TRUE(stepUntil([&] { return task.done(); }, limit, 20ms)) << "still running";
  }

  // The plan of `processId` for the part on the table, as the page's chain makes it (scan,
  // reconstruction, segmentation, estimate, plan, with `placePose` as the place pose when given);
  // the estimate and plan are handed to `state`.
  QCoro::Task<void> planAssembly(AssemblyState* state, WorkstationArmTaskPtr task, QString processId,
                                 std::optional<PoseMatrix> placePose = std::nullopt) {
    const QString base = service.baseUrl();
    const auto grasp = container.read(core::pointCloudGraspServiceProvider);
    const auto assembly = container.read(core::assemblyServiceProvider);
    const core::PointCloudScanResult scan = co_await core::WorkstationArmTask::scanWithCaptureRuntime<core::PointCloudScanResult>(
        task, container.read(core::captureRuntimeServiceProvider), [] {},
        [grasp, base](core::ArmConnection arm) {
          return grasp->startScan(base, core::buildHttpServiceOrigin(arm.ip), arm.serial, std::nullopt, 2, 0.0, 0.0);
        });
    const auto reconstruction = co_await grasp->reconstruct(base, scan.sessionId, core::assemblyGripperExclusionBoxMm(), false);
    const auto segmentation = co_await grasp->segment(base, reconstruction.sessionId, true, 3.0);
    const auto estimate = co_await assembly->estimatePose(base, segmentation.sessionId, kPart, 1);
    const auto plan = co_await assembly->planProcess(base, estimate.sessionId, kPart, processId,
                                                     core::_poseToMatrix(task->pose(reader())), placePose);
    state->adopt(estimate, plan);
  }

  QCoro::Task<void> planPickup(PickupState* state, WorkstationArmTaskPtr task) {
    const QString base = service.baseUrl();
    const auto pickup = container.read(core::printBedPickupServiceProvider);
    const auto printers = co_await pickup->listPrinters(base);
    const QString printerId = printers.printers.at(0).printerId;
    const auto recipes = co_await pickup->listRecipes(base, printerId);
    const QString recipeId = recipes.recipes.at(0).recipeId;
    const core::PointCloudScanResult scan = co_await core::WorkstationArmTask::scanWithCaptureRuntime<core::PointCloudScanResult>(
        task, container.read(core::captureRuntimeServiceProvider), [] {},
        [pickup, base, printerId, recipeId](core::ArmConnection arm) {
          return pickup->startScan(base, printerId, recipeId, core::buildHttpServiceOrigin(arm.ip), false,
                                   arm.serial + QStringLiteral("_") + printerId);
        });
    const auto estimate = co_await pickup->estimatePose(base, scan.sessionId, printerId, recipeId);
    const auto plan = co_await pickup->plan(base, estimate.sessionId, printerId, recipeId, false,
                                            core::_poseToMatrix(task->pose(reader())));
    state->adopt(plan);
  }

  // The "move_once" target the job sends for `pose`.
  Json moveTarget(const PoseMatrix& pose, const core::WorkstationMotionSettings& settings) {
    return core::_buildMoveOncePoseCommandFromMatrix(pose, settings).command["target"];
  }
  std::vector<Json> targetsSent() const {
    std::vector<Json> out;
    for (const Json& move : requestsOf("move_once")) out.push_back(move["params"]["target"]);
    return out;
  }
  std::vector<double> gripperPositionsSent() const {
    std::vector<double> out;
    for (const Json& step : requestsOf("set_gripper")) out.push_back(step["params"]["target_pos"].get<double>());
    return out;
  }
  // Commands that move the arm or its gripper, as the controller received them.
  std::size_t armCommands() const {
    return requestsOf("enable_hold").size() + requestsOf("move_once").size() + requestsOf("set_gripper").size();
  }
  std::array<double, 3> simPosition() {
    const Json p = sim->arm(0).eefPoseJson();
    return {p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>()};
  }
  // The simulated arm stands still within 2 cm of the translation of `pose`.
  void expectArmAt(const PoseMatrix& pose) {
    const std::array<double, 3> at = simPosition();
    EXPECT_NEAR(at[0], pose[0][3], 0.02);
    EXPECT_NEAR(at[1], pose[1][3], 0.02);
    EXPECT_NEAR(at[2], pose[2][3], 0.02);
    EXPECT_TRUE(standingStill(0));
  }
  void expectEveryCommandUnder(const QString& owner) {
    for (const Json& request : requests) {
      if (request.contains("owner")) EXPECT_EQ(request["owner"], owner.toStdString()) << request.dump();
    }
  }
  Json lastBodyTo(const QString& path) const {
    for (auto it = service.requests().rbegin(); it != service.requests().rend(); ++it) {
      if (it->path == path) return Json::parse(it->body.constBegin(), it->body.constEnd());
    }
    return Json();
  }
  int requestsTo(const QString& path) const {
    int n = 0;
    for (const auto& request : service.requests()) n += request.path == path ? 1 : 0;
    return n;
  }

  grasp_service_sim::GraspServiceSim service{loopbackService()};
  // The page states (gone before the peer and the simulator).
  std::unique_ptr<AssemblyState> assembly;
  std::unique_ptr<PickupState> pickup;
  std::vector<QString> labels;   // the busy labels in the order shown
  std::vector<QString> notices;  // the notices in the order shown
};

}  // namespace job_runs_test
