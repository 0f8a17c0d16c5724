// What both job pages refuse before anything is sent: a run without an executable plan, and a run
// on a device that has no gripper (or no gripper model).

#include "job_runs_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace job_runs_test {
namespace {

using core::EndEffectorType;

// The two fields are set independently, so a row can pair a gripper model with a tool that is not
// a gripper.
core::DeviceConfig deviceWith(EndEffectorType type, std::optional<core::GripperModel> model) {
  core::DeviceConfig config;
  config.endEffectorType = type;
  config.gripperModel = model;
  return config;
}

struct Refusal {
  const char* name;
  // When false, both pages still adopt a plan result, but one whose `selectedPlan` is empty.
  bool withCandidate;
  core::DeviceConfig device;
  const char* assemblyError;
  const char* pickupError;
};

class JobRefusalTest : public JobRunTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(JobRefusalTest, IsShownAndNothingIsSent) {
  const Refusal& row = GetParam();
  useDeviceConfig(0, row.device);
  assembly = std::make_unique<AssemblyState>(container, service.baseUrl());
  pickup = std::make_unique<PickupState>(container, service.baseUrl());
  ASSERT_TRUE(assembly->_beginArmAction(true));
  ASSERT_TRUE(pickup->_beginArmAction(true));
  core::AssemblyProcessPlanResult assemblyPlan;
  core::PrintBedPickupPlanResult pickupPlan;
  // The candidates are default-constructed, with no planned poses or width. These rows expect the
  // gripper text, so the device has to be refused before the candidate's contents are.
  if (row.withCandidate) {
    assemblyPlan.selectedPlan = core::AssemblyPlanCandidate{};
    pickupPlan.selectedPlan = core::PrintBedPickupPlanCandidate{};
  }
  assembly->adopt(std::nullopt, assemblyPlan);
  pickup->adopt(pickupPlan);
  // Drops what connecting and beginning the arm actions sent, so `armCommands()` counts from here.
  // The service's log is not cleared: its check below covers the whole test.
  requests.clear();

  // The runs go one after the other, as both pages use the same arm.
  runToEnd(Background<void>(assembly->_executePlan()));
  runToEnd(Background<void>(pickup->_executePlan()));
  EXPECT_EQ(assembly->error(), QString::fromUtf8(row.assemblyError));
  EXPECT_EQ(pickup->error(), QString::fromUtf8(row.pickupError));
  EXPECT_FALSE(assembly->busy());
  EXPECT_FALSE(pickup->busy());
  EXPECT_EQ(armCommands(), 0u);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(assembly->armTask()) << "a refusal keeps the job's arm";
}

// Each row leaves one reason to refuse: "no_candidate" has a working gripper, and "a_screwdriver"
// keeps a gripper model so that the type alone decides. The names become test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, JobRefusalTest,
    ::testing::Values(
        Refusal{"no_candidate", false, JobSim::gripperConfig(), "当前没有可执行的装配规划",
                "请先生成可执行的打印板取件规划"},
        Refusal{"no_end_effector", true, deviceWith(EndEffectorType::none, std::nullopt),
                "当前设备未启用夹爪，无法执行抓取装配", "当前设备未启用夹爪，无法执行板载取件"},
        Refusal{"a_screwdriver", true, deviceWith(EndEffectorType::screwdriver, core::GripperModel::standardParallel),
                "当前设备未启用夹爪，无法执行抓取装配", "当前设备未启用夹爪，无法执行板载取件"},
        Refusal{"a_gripper_without_model", true, deviceWith(EndEffectorType::gripper, std::nullopt),
                "当前设备未启用夹爪，无法执行抓取装配", "当前设备未启用夹爪，无法执行板载取件"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace job_runs_test
