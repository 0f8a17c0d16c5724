// A connected arm whose link ends, against the simulated controller over loopback in stepped
// time: the controller process restarting (all its state gone, the same address and ports), and
// a runtime stopped while the controller stays up.

#include "core/communication/controller_endpoints.h"
#include "core/models/product_profile.h"
#include "core/services/discovery/arm_link_reconnect.h"
#include "core/services/discovery/product_providers.h"
#include "platform/text/json_decode.h"

#include "../live_sim_fixture.h"

#include <algorithm>
#include <string>

namespace live_sim {
namespace {

class ArmLinkReconnectTest : public LiveSimTest {
 protected:
  void SetUp() override {
    endpoints.emplace(core::ControllerEndpoints{.controlPort = sim->controlPort(), .allowLoopbackControllers = true});
    // What connecting an arm leaves behind besides its link: its controller's profile.
    const Json list = platform::decodeJson(QString::fromUtf8(sim->armsListReply()));
    const core::ProductProfile profile = core::ProductProfile::fromJson(list["product_profile"]);
    container.notifier(core::productProfileByArmIdProvider)
        .set(container.read(core::productProfileByArmIdProvider).with(armId(0), profile).with(armId(1), profile));
    reconnect = container.listen(core::armLinkReconnectProvider, [](const std::monostate&) {});
    first = connect(0);
    step(50ms);
    firstLink = link(0);
  }
  void TearDown() override { reconnect.cancel(); }

  // Only the application's clock moves while no controller runs.
  void stepWithoutController(milliseconds duration) {
    for (milliseconds done{0}; done < duration; done += kStep) {
      clock.advance(kStep);
      QCoreApplication::processEvents();
      testing_support::spinFor(1ms);
    }
  }

  // The controller process ends and a fresh one (no runtime running, nothing remembered) starts
  // on the same address and ports, with `controllerId`, after the application has seen it gone
  // for longer than a reconnect interval.
  void restartController(const std::string& controllerId) {
    arm_sim::SimOptions options = sim->options();
    options.controlPort = sim->controlPort();
    options.bridgeBasePort = sim->bridgePort(0);
    options.secondBridgePort = sim->bridgePort(1);
    options.controllerId = controllerId;
    sim->stop();
    sim.reset();
    stepWithoutController(core::kArmLinkReconnectInterval.get() * 3 / 2);
    sim = std::make_unique<arm_sim::ArmSimulator>(options);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    ASSERT_FALSE(sim->arm(0).runtimeRunning());
    ASSERT_EQ(link(0), firstLink) << "the lost link is still the arm's";
  }

  core::RobotCommunicatorPtr link(int arm) {
    return container.read(core::communicatorByArmIdProvider).value(armId(arm)).value_or(nullptr);
  }
  std::optional<core::ArmConnection> connection(int arm) {
    return container.read(core::connectedArmInstancesProvider).value(armId(arm));
  }
  bool received(const std::string& type) {
    const std::vector<std::string> types = sim->controlRequestTypes();
    return std::find(types.begin(), types.end(), type) != types.end();
  }
  // The arm is back on a link it was not connected through, with the simulator's current runtime.
  bool reconnected(int arm) {
    const auto now = connection(arm);
    const core::RobotCommunicatorPtr current = link(arm);
    return current && std::find(links.begin(), links.end(), current) == links.end() && now &&
           now->runtimeId == QString::fromStdString(sim->arm(arm).runtimeId()) && operational(arm);
  }

  std::optional<core::ScopedControllerEndpoints> endpoints;
  platform::Subscription reconnect;
  core::ArmConnection first;
  core::RobotCommunicatorPtr firstLink;
};

TEST_F(ArmLinkReconnectTest, BothArmsOfARestartedControllerAreSelectedAgainAndReconnected) {
  const core::ArmConnection second = connect(1);
  step(50ms);
  ASSERT_NO_FATAL_FAILURE(restartController(sim->options().controllerId));

  // The first arm back rebuilds what follows the lost links: the second is still brought back.
  ASSERT_TRUE(stepUntil([&] { return reconnected(0) && reconnected(1); }, core::kArmLinkReconnectInterval.get() * 4))
      << "runtimes running: " << sim->arm(0).runtimeRunning() << sim->arm(1).runtimeRunning();
  EXPECT_TRUE(received("select_sn"));
  EXPECT_NE(connection(0)->runtimeId, first.runtimeId);
  EXPECT_NE(connection(1)->runtimeId, second.runtimeId);
  EXPECT_EQ(connection(0)->wsPort, sim->bridgePort(0));
  EXPECT_EQ(connection(1)->wsPort, sim->bridgePort(1));
  EXPECT_EQ(sim->bridgeConnectionCount(0), 1);
  EXPECT_EQ(sim->bridgeConnectionCount(1), 1);
  EXPECT_EQ(container.read(core::connectionStatusProvider), QStringLiteral("已连接"));
}

TEST_F(ArmLinkReconnectTest, AnotherControllerAtTheArmsAddressIsNotAskedToStartTheArm) {
  ASSERT_NO_FATAL_FAILURE(restartController("rdk-00000000000000aa"));

  ASSERT_TRUE(stepUntil([&] { return received("list_arms"); }, core::kArmLinkReconnectInterval.get() * 3));
  step(core::kArmLinkReconnectInterval.get());
  EXPECT_FALSE(received("select_sn"));
  EXPECT_FALSE(sim->arm(0).runtimeRunning());
  EXPECT_EQ(link(0), firstLink);
}

TEST_F(ArmLinkReconnectTest, ARuntimeStoppedWhileTheControllerStayedUpIsNotStartedAgainButFollowedOnceStarted) {
  // Someone stops the arm's runtime on purpose (maintenance); the controller stays up.
  const auto replies = sim->handleFrame(
      -1, QByteArray::fromStdString(Json{{"type", "shutdown_control"}, {"sn", serial(0).toStdString()}}.dump()));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_FALSE(sim->arm(0).runtimeRunning());
  ASSERT_TRUE(stepUntil([&] { return status(0) && status(0)->phase == core::ArmConnectionPhase::disconnected; }, 1s));

  step(core::kArmLinkReconnectInterval.get() * 3);
  EXPECT_FALSE(received("select_sn"));
  EXPECT_FALSE(sim->arm(0).runtimeRunning());

  // Once it is started again (another operator selects the arm), the link comes back.
  sim->startRuntime(0);
  ASSERT_TRUE(stepUntil([&] { return reconnected(0); }, core::kArmLinkReconnectInterval.get() * 3));
  EXPECT_FALSE(received("select_sn"));
}

}  // namespace
}  // namespace live_sim
