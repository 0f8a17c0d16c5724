// From an opened bridge link to an arm the providers call operational, against the simulated
// controller over loopback.

#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "platform/async/clock.h"
#include "platform/async/uncaught_error.h"
#include "platform/async/when_all.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

class ArmSessionSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0}, &error)) << error.toStdString();
  }
  void TearDown() override { disposeLinks(); }

  // Opens the arm's bridge and waits for its session with the connect limit on a manual clock;
  // once the link has delivered `frames` state frames, lets the whole limit pass.
  ArmSessionReadinessException timedOutWait(int arm, int frames = 3) {
    RobotCommunicatorPtr link = runTask(openBridge(arm));
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    QCoro::Task<ArmOperationalSession> wait = waitForSession(link, arm);
    // Subscribed after the wait, so the wait has every message this counter sees, and earlier.
    int stateFrames = 0;
    platform::Subscription counter = link->rawMessageStream().listen([&stateFrames](const QString& message) {
      if (message.contains(QLatin1String("\"state_frame\""))) ++stateFrames;
    });
    EXPECT_TRUE(waitUntil([&] { return stateFrames >= frames; }));
    clock.advance(kArmSessionConnectTimeout.get());
    try {
      runTask(std::move(wait));
    } catch (const ArmSessionReadinessException& error) {
      return error;
    }
    ADD_FAILURE() << "connected";
    return ArmSessionReadinessException(QString(), std::nullopt, {});
  }

  // What the connection must hold of the simulated arm's session.
  void expectSessionOf(int arm, const ArmConnection& c) {
    const arm_sim::SimArm& a = sim->arm(arm);
    EXPECT_EQ(c.serial, serial(arm));
    EXPECT_EQ(c.resource, QString::fromStdString(a.resource()));
    EXPECT_FALSE(c.connectionId.isEmpty());
    EXPECT_EQ(c.runtimeId, QString::fromStdString(a.runtimeId()));
    EXPECT_EQ(c.stateEpoch, QString::fromStdString(a.stateEpoch()));
    EXPECT_GT(c.stateSeq, 0);
    EXPECT_FALSE(c.eefName.isEmpty());
    EXPECT_FALSE(c.anchorId.isEmpty());
    EXPECT_EQ(c.discreteTargetTtlNs, a.settings().discreteTargetTtlNs);
    EXPECT_EQ(c.streamTargetTtlNs, a.settings().streamTargetTtlNs);
    EXPECT_EQ(c.tfLimitsContract, QStringLiteral("kestrix.tf_limits.v1"));
    ASSERT_TRUE(c.cartesianLimits.has_value());
    EXPECT_EQ(c.cartesianLimits->size(), 6u);
    ASSERT_TRUE(c.initialJointPositionsRad.has_value());
    EXPECT_EQ(std::vector<double>(c.initialJointPositionsRad->begin(), c.initialJointPositionsRad->end()),
              a.initialPose());
  }

  platform::ProviderContainer container;
};

TEST_F(ArmSessionSimTest, ConnectedArmIsOperationalInTheProviders) {
  const ArmConnection c = runTask(connectArm(container, 0));
  expectSessionOf(0, c);

  EXPECT_EQ(container.read(activeArmConnectionProvider), c);
  EXPECT_EQ(container.read(activeArmIdProvider), QStringLiteral("left_arm"));
  EXPECT_EQ(container.read(activeCommunicatorProvider), links.at(0));
  const std::optional<ArmSessionStatus> status = container.read(activeArmSessionStatusProvider);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, ArmConnectionPhase::operational);
  EXPECT_EQ(status->reason, QStringLiteral("operational"));
  EXPECT_EQ(status->stateSeq, c.stateSeq);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("已连接"));
  EXPECT_EQ(textMapValue(*container.read(selectedRobotProvider), QStringLiteral("serial")), serial(0));
  // The hand-over keeps the link open for the arm.
  EXPECT_EQ(sim->bridgeConnectionCount(0), 1);
}

TEST_F(ArmSessionSimTest, TwoArmsAtOnce) {
  std::vector<QCoro::Task<ArmConnection>> connects;
  connects.push_back(connectArm(container, 0));
  connects.push_back(connectArm(container, 1));
  const std::vector<ArmConnection> arms = runTask(platform::whenAll(std::move(connects)));
  expectSessionOf(0, arms[0]);
  expectSessionOf(1, arms[1]);
  EXPECT_NE(arms[0].connectionId, arms[1].connectionId);

  const BySlot<ArmConnection> bySlot = container.read(connectedArmsProvider);
  EXPECT_EQ(bySlot.value(ArmSlot::left), arms[0]);
  EXPECT_EQ(bySlot.value(ArmSlot::right), arms[1]);
  const ByArmId<ArmConnection> byId = container.read(connectedArmInstancesProvider);
  EXPECT_EQ(byId.value("left_arm"), arms[0]);
  EXPECT_EQ(byId.value("right_arm"), arms[1]);
  const ByArmId<RobotCommunicatorPtr> linksById = container.read(communicatorByArmIdProvider);
  ASSERT_EQ(linksById.size(), 2u);
  EXPECT_NE(*linksById.value("left_arm"), *linksById.value("right_arm"));
  for (const QString& id : {QStringLiteral("left_arm"), QStringLiteral("right_arm")}) {
    EXPECT_EQ(container.read(armSessionStatusByArmIdProvider).value(id)->phase, ArmConnectionPhase::operational) << id.toStdString();
  }
  // Whichever finished last is active, and the single-arm providers describe that arm.
  const QString active = *container.read(activeArmIdProvider);
  EXPECT_EQ(container.read(communicatorProvider), *linksById.value(active));
  EXPECT_EQ(container.read(activeArmConnectionProvider)->armId, active);
  EXPECT_EQ(sim->bridgeConnectionCount(0), 1);
  EXPECT_EQ(sim->bridgeConnectionCount(1), 1);
}

TEST_F(ArmSessionSimTest, IncompatibleHandshakeTimesOutWithItsReason) {
  sim->setHelloMode(0, arm_sim::HelloMode::WrongProtocol);
  const ArmSessionReadinessException error = timedOutWait(0);
  EXPECT_EQ(error.reason(), QStringLiteral("state_sync_timeout"));
  // The frames that kept coming after the refused hello are the last thing seen.
  EXPECT_EQ(error.lastReason(), QStringLiteral("state_received_before_session_hello"));
  EXPECT_EQ(describeArmSessionReadinessError(error),
            QStringLiteral("设备控制栈没有完成 protocol-v3 会话握手，请使用与当前 GUI 兼容的固件版本。"));
}

// A hello with a field of the wrong type is refused whole, so the arm never connects without,
// say, its runtime id (every command would fail later); the error is reported once.
TEST_F(ArmSessionSimTest, MalformedHelloIsRefusedWhole) {
  const struct {
    arm_sim::HelloMode mode;
    const char* field;
  } cases[] = {{arm_sim::HelloMode::RuntimeIdNotText, "runtime_id"},
               {arm_sim::HelloMode::TtlNotInteger, "capabilities.discrete_target_ttl_ns"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    QStringList reports;
    const platform::UncaughtErrorSink previous = platform::setUncaughtErrorSink(
        [&reports](const QString& context, const QString& message) { reports << context + QStringLiteral(": ") + message; });
    sim->setHelloMode(0, c.mode);
    const ArmSessionReadinessException error = timedOutWait(0);
    EXPECT_EQ(error.reason(), QStringLiteral("state_sync_timeout"));
    // No hello was taken, so the frames that followed came "before the hello".
    EXPECT_EQ(error.lastReason(), QStringLiteral("state_received_before_session_hello"));
    platform::setUncaughtErrorSink(previous);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains(QLatin1String(c.field))) << reports[0].toStdString();

    // Once the controller sends a proper hello, the arm connects with everything.
    runTask(links.back()->dispose());
    sim->setHelloMode(0, arm_sim::HelloMode::Normal);
    const ArmConnection c2 = runTask(connectArm(container, 0));
    expectSessionOf(0, c2);
    EXPECT_EQ(container.read(activeArmConnectionProvider)->runtimeId, QString::fromStdString(sim->arm(0).runtimeId()));
  }
}

TEST_F(ArmSessionSimTest, ControllerClosingTheLinkEndsTheWaitAtOnce) {
  sim->setHelloMode(0, arm_sim::HelloMode::Omit);
  RobotCommunicatorPtr link = runTask(openBridge(0));
  ASSERT_TRUE(waitUntil([&] { return sim->bridgeConnectionCount(0) == 1; }));
  sim->closeBridgeConnections(0);
  try {
    // The full connect limit: only the end of the stream can finish this in time.
    runTask(waitForSession(link, 0), 5s);
    ADD_FAILURE() << "connected";
  } catch (const ArmSessionReadinessException& error) {
    EXPECT_EQ(error.reason(), QStringLiteral("state_stream_closed"));
    EXPECT_EQ(error.lastReason(), std::nullopt);
    EXPECT_EQ(describeArmSessionReadinessError(error), QStringLiteral("机械臂状态连接已关闭，请检查设备控制进程。"));
  }
}

}  // namespace
}  // namespace core
