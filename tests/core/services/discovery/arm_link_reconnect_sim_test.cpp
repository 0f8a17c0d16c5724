// A connected arm whose link ends, against the simulated controller over loopback in stepped
// time: the controller process restarting (all its state gone, the same address and ports), and
// a runtime stopped while the controller stays up.

#include "core/communication/controller_endpoints.h"
#include "core/models/product_profile.h"
#include "core/providers/arm_session_status_label.h"
#include "core/providers/connected_arm_names.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/discovery/arm_link_reconnect.h"
#include "core/services/discovery/product_providers.h"
#include "platform/text/json_decode.h"

#include "../live_sim_fixture.h"

#include <QTcpServer>

#include <algorithm>
#include <random>
#include <set>
#include <string>

namespace live_sim {
namespace {

class ArmLinkReconnectTest : public LiveSimTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(moveControllerBelowEphemeralPorts());
    endpoints.emplace(core::ControllerEndpoints{.controlPort = sim->controlPort(), .allowLoopbackControllers = true});
    // What connecting an arm leaves behind besides its link: its controller's profile.
    const Json list = platform::decodeJson(QString::fromUtf8(sim->armsListReply()));
    const core::ProductProfile profile = core::ProductProfile::fromJson(list["product_profile"]);
    container.notifier(core::productProfileByArmIdProvider)
        .set(container.read(core::productProfileByArmIdProvider).with(armId(0), profile).with(armId(1), profile));
    log = container.read(core::appLogServiceProvider);
    reconnect = container.listen(core::armLinkReconnectProvider, [](const std::monostate&) {});
    first = connect(0);
    if (settleAfterConnect) step(50ms);
    firstLink = link(0);
  }
  void TearDown() override { reconnect.cancel(); }

  // Whether the set-up lets the application settle after the connect (its controller watch open).
  bool settleAfterConnect = true;

  // The controller restarts on the ports it had. A port the system picked for a listener is one
  // it may also give a client socket of the application (a reconnect attempt, the controller
  // watch) while the controller is down, and the restart could not listen there; ports below the
  // system's ephemeral range are never given out so.
  void moveControllerBelowEphemeralPorts() {
    std::set<quint16> taken;
    arm_sim::SimOptions options = sim->options();
    options.controlPort = freePortBelowEphemeralRange(taken);
    options.bridgeBasePort = freePortBelowEphemeralRange(taken);
    options.secondBridgePort = freePortBelowEphemeralRange(taken);
    ASSERT_EQ(taken.size(), 3u) << "no free ports below the ephemeral range";
    std::vector<bool> running;
    for (int arm = 0; arm < sim->armCount(); ++arm) running.push_back(sim->arm(arm).runtimeRunning());
    sim->stop();
    sim.reset();
    sim = std::make_unique<arm_sim::ArmSimulator>(options);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    for (int arm = 0; arm < sim->armCount(); ++arm) {
      if (running[static_cast<std::size_t>(arm)]) sim->startRuntime(arm);
    }
  }
  static quint16 freePortBelowEphemeralRange(std::set<quint16>& taken) {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<quint16>(pick(random));
      if (taken.count(port) != 0) continue;
      QTcpServer probe;
      if (!probe.listen(QHostAddress::LocalHost, port)) continue;
      taken.insert(port);
      return port;
    }
    return 0;
  }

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
  void restartController(const std::string& controllerId, const std::string& serialPrefix = "SIMARM") {
    arm_sim::SimOptions options = sim->options();
    options.serialPrefix = serialPrefix;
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

  // The controller process ends and a fresh one starts on the same address and ports after
  // `downtime` of the application's time (none: before the application has handled anything).
  void restartControllerAfter(milliseconds downtime) {
    arm_sim::SimOptions options = sim->options();
    options.controlPort = sim->controlPort();
    options.bridgeBasePort = sim->bridgePort(0);
    options.secondBridgePort = sim->bridgePort(1);
    sim->stop();
    sim.reset();
    if (downtime > milliseconds(0)) stepWithoutController(downtime);
    sim = std::make_unique<arm_sim::ArmSimulator>(options);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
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

  // How many log entries read `message`, and all of them for a failure's message.
  int logged(const QString& message) const {
    int count = 0;
    for (const core::AppLogEntry& entry : log->entries()) count += entry.message == message ? 1 : 0;
    return count;
  }
  std::string loggedText() const {
    std::string out;
    for (const core::AppLogEntry& entry : log->entries()) out += "\n  " + entry.message.toStdString();
    return out;
  }

  std::optional<core::ScopedControllerEndpoints> endpoints;
  platform::Subscription reconnect;
  std::shared_ptr<core::AppLogService> log;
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
  // The restart and the selections are in the log, each arm named; the operator is told.
  EXPECT_EQ(logged(QStringLiteral("控制器已重启，机械臂运行时随之停止，正在重新选择：") + core::armLogName(first)), 1)
      << loggedText();
  EXPECT_EQ(logged(QStringLiteral("控制器重启后已重新选择机械臂：") + core::armLogName(second)), 1) << loggedText();
  EXPECT_TRUE(container.read(core::armControllerRestartNoticeProvider).value_or(QString()).contains(QStringLiteral("控制器已重启")));
  EXPECT_FALSE(container.read(core::armLinkRecoveryProvider).value(armId(0)).has_value());
}

// A controller at the arm's address that will not take the arm back (another controller, or the
// arm's own without its serial) says why, on screen and once in the log, and that the link comes
// back once the arm's own controller answers again; which it does. Only the arm's own controller
// is logged as restarted.
TEST_F(ArmLinkReconnectTest, AControllerThatWillNotTakeTheArmBackSaysWhyAndTheArmReturnsWithItsOwn) {
  const std::string own = sim->options().controllerId;
  const QString back = QStringLiteral("这台机械臂所属的控制器重新应答后，连接会自动恢复。");
  const QString restarted = QStringLiteral("控制器已重启，机械臂运行时随之停止，正在重新选择：") + core::armLogName(first);
  struct Row {
    const char* name;
    std::string controllerId;
    std::string serialPrefix;
    QString why;
    QString code;     // the controller's own code, in the log only
    bool restart;     // logged as the arm's controller restarting
    bool selected;    // asked to start the arm
  };
  const Row rows[] = {
      {"another controller", "rdk-00000000000000aa", "SIMARM",
       QStringLiteral("该地址上应答的是另一台控制器（rdk-00000000000000aa），不是这台机械臂所属的控制器，"
                      "不会在其上启动机械臂；") + back,
       QStringLiteral("controller_identity_mismatch"), false, false},
      {"the arm's controller without its serial", own, "OTHERARM",
       QStringLiteral("控制器上已没有这台机械臂（序列号 ") + first.serial + QStringLiteral("）；") + back,
       QStringLiteral("invalid_sn"), true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int restartsBefore = logged(restarted);
    ASSERT_NO_FATAL_FAILURE(restartController(row.controllerId, row.serialPrefix));
    ASSERT_TRUE(stepUntil([&] { return container.read(core::armLinkRecoveryProvider).value(armId(0)) == row.why; },
                          core::kArmLinkReconnectInterval.get() * 4))
        << loggedText();
    step(core::kArmLinkReconnectInterval.get() * 3);
    EXPECT_EQ(received("select_sn"), row.selected);
    EXPECT_FALSE(sim->arm(0).runtimeRunning());
    EXPECT_EQ(link(0), firstLink);
    EXPECT_EQ(container.read(core::armLinkRecoveryProvider).value(armId(0)), row.why);
    EXPECT_TRUE(core::armLinkNotice(status(0), row.why)->endsWith(QStringLiteral("请在现场确认；") + row.why));
    EXPECT_EQ(logged(QStringLiteral("没有重新选择机械臂 ") + core::armLogName(first) + QStringLiteral("：") + row.why), 1)
        << loggedText();
    EXPECT_EQ(logged(restarted) - restartsBefore, row.restart ? 1 : 0) << loggedText();
    // The controller's own code goes to the log, not to the screen.
    bool codeLogged = false;
    for (const core::AppLogEntry& entry : log->entries()) {
      codeLogged = codeLogged || core::textMapValue(entry.details, QStringLiteral("reason")) == row.code;
    }
    EXPECT_TRUE(codeLogged) << loggedText();
    EXPECT_FALSE(row.why.contains(row.code));

    // The arm's own controller answers again: the link comes back by itself, as said.
    ASSERT_NO_FATAL_FAILURE(restartController(own));
    ASSERT_TRUE(stepUntil([&] { return reconnected(0); }, core::kArmLinkReconnectInterval.get() * 5)) << loggedText();
    EXPECT_FALSE(container.read(core::armLinkRecoveryProvider).value(armId(0)).has_value());
    firstLink = link(0);
    links.push_back(firstLink);
  }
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

// Whichever the order of the arm's runtime stopping and its link ending, and however short the
// controller's outage (down to none: back before the application handled the link's end), the
// controller that came back without the arm's runtime gets the arm selected again.
TEST_F(ArmLinkReconnectTest, AControllerBackAfterAnyOutageGetsTheArmSelectedAgain) {
  enum class First { runtimeStop, linkEnd };
  for (const First first : {First::runtimeStop, First::linkEnd}) {
    for (const milliseconds downtime : {0ms, 200ms, 500ms, 900ms, 1200ms, 2000ms}) {
      SCOPED_TRACE(std::string(first == First::runtimeStop ? "runtime stop first" : "link end first") + ", down " +
                   std::to_string(downtime.count()) + " ms");
      ASSERT_TRUE(operational(0));
      const core::RobotCommunicatorPtr before = link(0);
      links.push_back(before);
      if (first == First::runtimeStop) {
        sim->handleFrame(-1, QByteArray::fromStdString(Json{{"type", "shutdown_control"}, {"sn", serial(0).toStdString()}}.dump()));
      } else {
        sim->closeBridgeConnections(0);
      }
      ASSERT_NO_FATAL_FAILURE(restartControllerAfter(downtime));
      ASSERT_FALSE(sim->arm(0).runtimeRunning());
      EXPECT_TRUE(stepUntil([&] { return reconnected(0) && link(0) != before; }, core::kArmLinkReconnectInterval.get() * 5))
          << "runtime running: " << sim->arm(0).runtimeRunning();
      EXPECT_TRUE(received("select_sn"));
      step(100ms);
    }
  }
}

// The controller restarts right after the arm was connected, before the application has settled
// (its watch of the controller may not have opened yet): the arm is selected again all the same.
class ArmLinkReconnectUnwatchedTest : public ArmLinkReconnectTest {
 protected:
  ArmLinkReconnectUnwatchedTest() { settleAfterConnect = false; }
};

TEST_F(ArmLinkReconnectUnwatchedTest, AControllerThatRestartsBeforeItsWatchOpenedGetsTheArmSelectedAgain) {
  const core::RobotCommunicatorPtr before = link(0);
  links.push_back(before);
  ASSERT_NO_FATAL_FAILURE(restartControllerAfter(0ms));
  ASSERT_FALSE(sim->arm(0).runtimeRunning());
  EXPECT_TRUE(stepUntil([&] { return reconnected(0) && link(0) != before; }, core::kArmLinkReconnectInterval.get() * 5))
      << "runtime running: " << sim->arm(0).runtimeRunning() << loggedText();
  EXPECT_TRUE(received("select_sn"));
}

}  // namespace
}  // namespace live_sim
