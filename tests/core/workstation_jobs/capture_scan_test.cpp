// The capture scan of a workstation job against the simulated controller's capture runtime: the
// scan gets the arm's connection once the runtime is ready; an arm that reconnects under another
// address while the runtime starts is asked again there, once; a second change ends the scan
// before it begins; a rejected start and an arm session that ends between two stages end it too.

#include "core/services/vision/capture_runtime_service.h"
#include "core/services/workstation_jobs/workstation_arm_task.h"
#include "platform/text/text_form.h"

#include "workstation_jobs_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace workstation_jobs_test {
namespace {

using core::WorkstationArmTask;

class CaptureScanTest : public JobSimTest {
 public:
  void SetUp() override {
    connect(0);
    step(50ms);
    task = WorkstationArmTask::capture(ref);
    ASSERT_TRUE(task);
  }

  // The scan as a page runs it: the task checked between the stages, the scan function noting
  // the address it was given.
  Background<QString> startScan() {
    const core::WorkstationArmTaskPtr pinned = task;
    const platform::ProviderReader reader = ref;
    return Background<QString>(WorkstationArmTask::scanWithCaptureRuntime<QString>(
        task, container.read(core::captureRuntimeServiceProvider),
        [pinned, reader] {
          if (!pinned->isCurrent(reader)) throw core::WorkstationArmTaskExpired();
        },
        [this](core::ArmConnection connection) -> QCoro::Task<QString> {
          scannedHosts.push_back(connection.ip);
          co_return connection.ip;
        }));
  }
  int capturesStarted() const {
    const std::vector<std::string> types = sim->controlRequestTypes();
    return static_cast<int>(std::count(types.begin(), types.end(), "start_capture_runtime"));
  }
  static QString failureText(const Background<QString>& scan) { return platform::errorText(scan.error()); }

  const platform::ProviderReader ref = platform::ProviderReader::reading(container);
  core::WorkstationArmTaskPtr task;
  std::vector<QString> scannedHosts;
};

TEST_F(CaptureScanTest, ScansOnceTheCaptureRuntimeIsReady) {
  const Background<QString> scan = startScan();
  EXPECT_EQ(finish(scan), QStringLiteral("127.0.0.1"));
  EXPECT_TRUE(vision().captureRunning());
  EXPECT_EQ(capturesStarted(), 1);
  EXPECT_EQ(scannedHosts, std::vector<QString>{QStringLiteral("127.0.0.1")});
}

TEST_F(CaptureScanTest, AnAddressThatChangedOnceIsAskedAgainThere) {
  sim->delayReplies("start_capture_runtime", 2s, 1);
  const Background<QString> scan = startScan();
  ASSERT_TRUE(stepUntil([&] { return capturesStarted() == 1; }, 2s));
  reconnect(0, kSecondHost);
  ASSERT_EQ(task->coordinator->connection().ip, kSecondHost);
  ASSERT_TRUE(task->isCurrent(ref)) << "a reconnect to the same runtime keeps the job";

  EXPECT_EQ(finish(scan), kSecondHost);
  EXPECT_EQ(capturesStarted(), 2);
  EXPECT_EQ(scannedHosts, std::vector<QString>{kSecondHost});
}

TEST_F(CaptureScanTest, AnAddressThatKeepsChangingEndsTheScanBeforeItBegins) {
  sim->delayReplies("start_capture_runtime", 2s, 2);
  const Background<QString> scan = startScan();
  ASSERT_TRUE(stepUntil([&] { return capturesStarted() == 1; }, 2s));
  reconnect(0, kSecondHost);
  ASSERT_TRUE(stepUntil([&] { return capturesStarted() == 2; }, 4s));
  reconnect(0, QStringLiteral("127.0.0.1"));

  ASSERT_TRUE(stepUntil([&] { return scan.done(); }, 5s));
  ASSERT_TRUE(scan.failed());
  EXPECT_EQ(failureText(scan), QStringLiteral("Bad state: 机械臂采集地址持续变化，请重新扫描"));
  EXPECT_TRUE(scannedHosts.empty());
}

TEST_F(CaptureScanTest, ARejectedStartFailsWithItsReason) {
  vision().setCameraDisabled(serial(0).toStdString(), true);
  const Background<QString> scan = startScan();
  ASSERT_TRUE(stepUntil([&] { return scan.done(); }, 5s));
  ASSERT_TRUE(scan.failed());
  EXPECT_EQ(failureText(scan), core::CaptureRuntimeService::_humanizeControlReason(QStringLiteral("camera_disabled")));
  EXPECT_TRUE(scannedHosts.empty());
}

TEST_F(CaptureScanTest, AnArmSessionThatEndsBetweenStagesExpiresTheScan) {
  sim->delayReplies("start_capture_runtime", 1s, 1);
  const Background<QString> scan = startScan();
  ASSERT_TRUE(stepUntil([&] { return capturesStarted() == 1; }, 2s));
  sim->restartRuntime(0);
  ASSERT_TRUE(stepUntil([&] { return scan.done(); }, 5s));
  ASSERT_TRUE(scan.failed());
  EXPECT_THROW(std::rethrow_exception(scan.error()), core::WorkstationArmTaskExpired);
  EXPECT_TRUE(scannedHosts.empty());
}

}  // namespace
}  // namespace workstation_jobs_test
