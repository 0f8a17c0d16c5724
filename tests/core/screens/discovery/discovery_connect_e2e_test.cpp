// Connecting an arm from the connection page inside the private test network: a one-arm simulated
// controller advertises itself at the controller's end, the page's real mDNS browser lists it, the
// arm's connect button is pressed, and the arm ends in an operational session over the network.

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/discovery/mdns_discovery_service.h"
#include "core/services/discovery/mdns_service_record.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/discovery/robot_quick_access_service.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/detach.h"
#include "core/screens/discovery/arm_connect_attempt.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using discovery_test::settle;
using screen_test::shownToast;
using testing_support::E2eProcess;
using testing_support::runTask;
using testing_support::waitUntil;

constexpr auto kNetworkWait = std::chrono::seconds(15);
constexpr quint16 kControlPort = 18820;

class DiscoveryConnectE2eTest : public testing_support::TempDirTest {
 protected:
  // The simulators answer on this process's own event loop, which a busy machine holds up for
  // seconds: the attempt's short waits leave room for that (no test here runs into them).
  platform::ScopedDurationOverride armsListLimit{core::kConnectArmsListLimit, std::chrono::milliseconds(6000)};
  platform::ScopedDurationOverride profileLimit{core::kConnectProductProfileLimit, std::chrono::milliseconds(6000)};
  void openPage() {
    core::ControllerEndpoints endpoints;
    endpoints.controlPort = kControlPort;
    ports = std::make_unique<core::ScopedControllerEndpoints>(endpoints);
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(platform::MdnsBrowserFactory(&platform::createDnsSdBrowser)),
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::productAppSpecProvider.overrideWithValue(core::ProductAppSpec::halvorn(QStringLiteral("https://127.0.0.1:1")))});
    // The arms' state frames flow into the providers, as in the application.
    live = c().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    page = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [this] { ++connected; });
    page->resize(1200, 800);
    page->show();
  }
  void TearDown() override {
    if (scope) {
      for (const auto& [slot, link] : scope->container().read(core::communicatorBySlotProvider)) {
        if (link) runTask(link->dispose());
      }
    }
    page.reset();
    settle();
    live.cancel();
    scope.reset();
    ports.reset();
  }
  platform::ProviderContainer& c() { return scope->container(); }

  E2eProcess startController(const testing_support::E2eNetwork& network, const QString& name, const QString& id,
                             const QStringList& extra = {}) {
    const QStringList arguments{"-q", "--address", network.controllerIp, "--control-port", QString::number(kControlPort),
                                "--bridge-port", "0", "--second-bridge-port", "0", "--arms", "1", "--controller-id", id,
                                "--mdns", "--mdns-name", name};
    return E2eProcess(QStringLiteral(ARM_SIM_PROGRAM), arguments + extra);
  }
  // The connect button of the controller's listed arm, once the controller is listed with it (the
  // network's daemons may still list a controller of an earlier test with the same serial).
  QAbstractButton* connectButton(const QString& id, const QString& serial) {
    settle();
    auto* row = page->findChild<QWidget*>(QStringLiteral("discovery.single.") + id);
    return row != nullptr ? row->findChild<QAbstractButton*>(QStringLiteral("discovery.host.") + serial) : nullptr;
  }

  LumaverilMotionOverride still{false};
  std::unique_ptr<core::ScopedControllerEndpoints> ports;
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;
  platform::Subscription live;
  int connected = 0;
};

TEST_F(DiscoveryConnectE2eTest, AnAdvertisedArmConnectsFromItsButton) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000101");
  const QString serial = QStringLiteral("SIMARM0001");
  E2eProcess sim = startController(network, QStringLiteral("e2e-connect"), id);
  QAbstractButton* button = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (button = connectButton(id, serial)) != nullptr; }, kNetworkWait)) << sim.output().toStdString();
  QTest::mouseClick(button, Qt::LeftButton);

  ASSERT_TRUE(waitUntil([&] { return connected == 1; }, kNetworkWait)) << sim.output().toStdString();
  const auto arm = c().read(core::connectedArmsProvider).value(core::ArmSlot::left);
  ASSERT_TRUE(arm.has_value());
  EXPECT_EQ(arm->serial, serial);
  EXPECT_EQ(arm->ip, network.controllerIp);
  EXPECT_FALSE(arm->connectionId.isEmpty());
  EXPECT_EQ(c().read(core::connectionStatusProvider), QStringLiteral("已连接"));
  EXPECT_EQ(c().read(core::armSessionStatusBySlotProvider).value(core::ArmSlot::left)->phase,
            core::ArmConnectionPhase::operational);
  EXPECT_NE(c().read(core::communicatorProvider), nullptr);
  const auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->tone, LumaverilTone::success);
  EXPECT_TRUE(toast->message.endsWith(QStringLiteral("，开始控制吧"))) << toast->message.toStdString();
  const auto saved = runTask(c().read(core::robotQuickAccessServiceProvider)->loadState());
  EXPECT_EQ(saved.lastConnectedSerial, serial);
  EXPECT_EQ(saved.lastConnectedControllerId, id);
  // The arm's state keeps arriving over the network: the session becomes ready for motion.
  EXPECT_TRUE(waitUntil([&] { return c().read(core::activeArmOperationalProvider); }));
  const auto before = c().read(core::armSessionStatusBySlotProvider).value(core::ArmSlot::left)->stateSeq;
  EXPECT_TRUE(waitUntil([&] {
    const auto status = c().read(core::armSessionStatusBySlotProvider).value(core::ArmSlot::left);
    return status && status->stateSeq > before;
  }));
}

TEST_F(DiscoveryConnectE2eTest, ARefusedSelectShowsItsReason) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000102");
  const QString serial = QStringLiteral("SIMARM0001");
  E2eProcess sim = startController(network, QStringLiteral("e2e-connect-ota"), id,
                                   {"--exec", "reject select_sn ota_in_progress"});
  QAbstractButton* button = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (button = connectButton(id, serial)) != nullptr; }, kNetworkWait)) << sim.output().toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return c().read(core::connectionStatusProvider) == QStringLiteral("连接失败"); }, kNetworkWait))
      << sim.output().toStdString();
  const auto toast = shownToast(page.get());
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->message, QStringLiteral("设备正在升级固件，请等待升级完成后再连接。"));
  EXPECT_EQ(toast->tone, LumaverilTone::danger);
  EXPECT_TRUE(c().read(core::connectedArmsProvider).empty());
  EXPECT_EQ(connected, 0);
}

// Two controllers on the application host's two addresses of the test network (simulators in this
// process, so that the test sees what reached which of them), the same control port on both.
class TwoControllersE2eTest : public DiscoveryConnectE2eTest {
 protected:
  std::unique_ptr<arm_sim::ArmSimulator> startSim(const QString& address, const QString& id, int arms,
                                                  const std::string& serialPrefix) {
    arm_sim::SimOptions options;
    options.address = QHostAddress(address);
    options.controlPort = kControlPort;
    options.bridgeBasePort = 0;
    options.secondBridgePort = 0;
    options.armCount = arms;
    options.controllerId = id.toStdString();
    options.serialPrefix = serialPrefix;
    auto sim = std::make_unique<arm_sim::ArmSimulator>(options);
    QString error;
    EXPECT_TRUE(sim->start(&error)) << error.toStdString();
    return sim;
  }
  // Runs the connect flow for one arm and waits until the attempt has ended.
  void connectArm(const QString& ip, const QString& serial, const QString& id) {
    auto done = std::make_shared<bool>(false);
    platform::detach(
        [](QPointer<DiscoveryScreen> page, QString ip, QString serial, QString id, std::shared_ptr<bool> flag)
            -> QCoro::Task<void> {
          if (page) co_await page->_connectToArm(ip, serial, id, std::nullopt);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page.get()), ip, serial, id, done),
        QStringLiteral("test connect"));
    ASSERT_TRUE(waitUntil([&] { return *done; }, kNetworkWait));
  }
  QString chipText(const char* key) {
    settle();
    auto* chip = testing_support::byKey<DiscoveryActionButton>(page.get(), QString::fromLatin1(key));
    return chip != nullptr ? chip->text() : QString();
  }
  template <typename W = QWidget>
  W* inDialog(const QString& key) {
    for (auto* overlay : page->window()->findChildren<LumaverilDialogOverlay*>()) {
      if (overlay->isClosing()) continue;
      if (auto* found = overlay->findChild<W*>(key)) return found;
    }
    return nullptr;
  }

  // Chooses the custom end effector for the connected arm `serial` of `ip` in its device
  // configuration and saves: the dialog closes and the arm is connected anew.
  void applyCustomEndEffector(const QString& name, const QString& ip, const QString& serial) {
    const int before = connected;
    auto closed = std::make_shared<bool>(false);
    platform::detach(
        [](QPointer<DiscoveryScreen> page, QString name, QString ip, QString serial,
           std::shared_ptr<bool> flag) -> QCoro::Task<void> {
          if (page) co_await page->_showDeviceConfigDialog(name, ip, serial);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page.get()), name, ip, serial, closed),
        QStringLiteral("test device configuration"));
    ASSERT_TRUE(waitUntil([&] { return inDialog<QComboBox>(QStringLiteral("settings.eef")) != nullptr; }));
    screen_test::choose(inDialog<QComboBox>(QStringLiteral("settings.eef")), core::name(core::EndEffectorType::custom4310),
                        Qt::UserRole);
    settle();
    QTest::mouseClick(inDialog<QAbstractButton>(QStringLiteral("settings.save")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return *closed; }, kNetworkWait)) << "the dialog stayed open";
    ASSERT_TRUE(waitUntil([&] { return connected == before + 1; }, kNetworkWait));
  }

  std::unique_ptr<arm_sim::ArmSimulator> x;
  std::unique_ptr<arm_sim::ArmSimulator> y;
};

TEST_F(TwoControllersE2eTest, ARefusedConnectLeavesTheConnectedControllerAndWhatActsOnAnArmTakesItsOwn) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString xId = QStringLiteral("rdk-e2e0000000000111");
  const QString yId = QStringLiteral("rdk-e2e0000000000112");
  x = startSim(network.appIp, xId, 1, "XARM");
  y = startSim(network.appIp2, yId, 2, "YARM");
  const QString xSerial = QStringLiteral("XARM0001");  // arm "left_arm" of X
  const QString ySerial = QStringLiteral("YARM0002");  // arm "right_arm" of Y

  // X's arm connects (left slot, the default).
  ASSERT_NO_FATAL_FAILURE(connectArm(network.appIp, xSerial, xId));
  ASSERT_EQ(connected, 1);
  ASSERT_TRUE(waitUntil([&] { return chipText("connected-arm-left").endsWith(QStringLiteral(" · 已连接")); }, kNetworkWait))
      << chipText("connected-arm-left").toStdString();

  // Y's arm goes to the right slot (the left one is X's: a connect there would be refused before
  // anything is opened), and Y refuses its select: the attempt fails.
  core::DeviceConfig right;
  right.armSlot = core::ArmSlot::right;
  c().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(right, ySerial);
  y->rejectRequests("select_sn", "ota_in_progress");
  ASSERT_NO_FATAL_FAILURE(connectArm(network.appIp2, ySerial, yId));
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto toast = shownToast(page.get());
        return toast && toast->message == QStringLiteral("设备正在升级固件，请等待升级完成后再连接。");
      },
      kNetworkWait));
  EXPECT_EQ(connected, 1);
  // The connected controller is still X, and X's arm keeps its status and its chip.
  EXPECT_EQ(c().read(core::connectedControllerIpProvider), std::optional<QString>(network.appIp));
  ASSERT_TRUE(c().read(core::connectedProductProfileProvider).has_value());
  EXPECT_EQ(c().read(core::connectedProductProfileProvider)->controllerId, xId);
  EXPECT_EQ(c().read(core::connectedArmsProvider).value(core::ArmSlot::left)->serial, xSerial);
  const auto status = c().read(core::armSessionStatusBySlotProvider).value(core::ArmSlot::left);
  ASSERT_TRUE(status.has_value()) << "the connected arm's status went with the failed attempt";
  EXPECT_EQ(status->phase, core::ArmConnectionPhase::operational);
  EXPECT_TRUE(chipText("connected-arm-left").endsWith(QStringLiteral(" · 已连接"))) << chipText("connected-arm-left").toStdString();
  EXPECT_EQ(c().read(core::connectionStatusProvider), QStringLiteral("已连接"));

  // Y's arm connects in the right slot: arms on two controllers, Y connected last.
  ASSERT_NO_FATAL_FAILURE(connectArm(network.appIp2, ySerial, yId));
  ASSERT_EQ(connected, 2);
  ASSERT_EQ(c().read(core::connectedProductProfileProvider)->controllerId, yId);

  // X's arm gets a custom end effector: X applies it (X's controller id reached X) and the arm
  // comes back.
  core::DeviceConfig gripper;
  gripper.endEffectorType = core::EndEffectorType::gripper;
  gripper.gripperModel = core::GripperModel::standardParallel;
  c().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(gripper, xSerial);
  x->clearControlRequestTypes();
  y->clearControlRequestTypes();
  ASSERT_NO_FATAL_FAILURE(applyCustomEndEffector(QStringLiteral("X 臂"), network.appIp, xSerial));
  ASSERT_EQ(connected, 3);
  EXPECT_FALSE(c().notifier(core::robotDeviceConfigsProvider)->configForSerial(xSerial).endEffectorConfigPending);
  EXPECT_EQ(x->arm(0).endEffectorConfig().value("type", ""), "custom");
  const auto xTypes = x->controlRequestTypes();
  EXPECT_EQ(std::count(xTypes.begin(), xTypes.end(), "configure_end_effector"), 1);
  EXPECT_TRUE(y->controlRequestTypes().empty()) << "nothing of X's change reached Y";

  // X connected last now: Y's arm still reads its cameras from Y's profile.
  ASSERT_EQ(c().read(core::connectedProductProfileProvider)->controllerId, xId);
  core::setActiveArmId(c(), QStringLiteral("right_arm"));
  ASSERT_EQ(core::textMapValue(*c().read(core::selectedRobotProvider), QStringLiteral("serial")), std::optional<QString>(ySerial));
  const std::set<QString> yCameras = c().read(core::productProfileByArmIdProvider).value(QStringLiteral("right_arm"))
                                         ->cameraCapabilitiesForArm(QStringLiteral("right_arm"));
  EXPECT_FALSE(yCameras.empty());
  EXPECT_EQ(c().read(core::activeCameraCapabilitiesProvider), yCameras);
  core::setActiveArmId(c(), QStringLiteral("left_arm"));
  EXPECT_EQ(c().read(core::activeCameraCapabilitiesProvider),
            c().read(core::connectedProductProfileProvider)->cameraCapabilitiesForArm(QStringLiteral("left_arm")));
}

bool commandTaken(const core::ArmCommandResult& result) {
  return result.type == core::ArmCommandResultType::accepted || result.type == core::ArmCommandResultType::completed;
}

// Single-arm controllers all call their arm "left_arm": the second such arm (put in the right slot)
// is connected too, under a key of its own, and whatever is said to its controller names the arm
// as its controller does.
TEST_F(TwoControllersE2eTest, TwoControllersWhoseArmsShareAnArmIdAreTwoConnectedArms) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString xId = QStringLiteral("rdk-e2e0000000000121");
  const QString yId = QStringLiteral("rdk-e2e0000000000122");
  x = startSim(network.appIp, xId, 1, "XARM");
  y = startSim(network.appIp2, yId, 1, "YARM");
  const QString xSerial = QStringLiteral("XARM0001");  // "left_arm" of X
  const QString ySerial = QStringLiteral("YARM0001");  // "left_arm" of Y
  const QString yKey = QStringLiteral("left_arm@YARM0001");

  ASSERT_NO_FATAL_FAILURE(connectArm(network.appIp, xSerial, xId));
  ASSERT_EQ(connected, 1);
  core::DeviceConfig right;
  right.armSlot = core::ArmSlot::right;
  c().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(right, ySerial);
  ASSERT_NO_FATAL_FAILURE(connectArm(network.appIp2, ySerial, yId));
  ASSERT_EQ(connected, 2) << (shownToast(page.get()) ? shownToast(page.get())->message.toStdString() : std::string());

  // Both arms connected, each under its own key, each link to its own controller.
  const auto instances = c().read(core::connectedArmInstancesProvider);
  ASSERT_EQ(instances.size(), 2U);
  ASSERT_TRUE(instances.value(QStringLiteral("left_arm")).has_value());
  ASSERT_TRUE(instances.value(yKey).has_value());
  EXPECT_EQ(instances.value(QStringLiteral("left_arm"))->serial, xSerial);
  EXPECT_EQ(instances.value(QStringLiteral("left_arm"))->controllerArmIdOrKey(), QStringLiteral("left_arm"));
  EXPECT_EQ(instances.value(yKey)->serial, ySerial);
  EXPECT_EQ(instances.value(yKey)->slot, core::ArmSlot::right);
  EXPECT_EQ(instances.value(yKey)->controllerArmIdOrKey(), QStringLiteral("left_arm"));
  EXPECT_EQ(c().read(core::connectedArmsProvider).size(), 2U);
  EXPECT_EQ(c().read(core::productProfileByArmIdProvider).value(yKey)->controllerId, yId);
  EXPECT_EQ(c().read(core::productProfileByArmIdProvider).value(QStringLiteral("left_arm"))->controllerId, xId);
  ASSERT_TRUE(waitUntil([&] { return chipText("connected-arm-left").endsWith(QStringLiteral(" · 已连接")) &&
                                     chipText("connected-arm-right").endsWith(QStringLiteral(" · 已连接")); },
                        kNetworkWait))
      << chipText("connected-arm-left").toStdString() << " / " << chipText("connected-arm-right").toStdString();

  // The selection names the keyed arm by its controller's arm id, beside its serial.
  core::setActiveArmId(c(), yKey);
  const auto selected = c().read(core::selectedRobotProvider);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(core::textMapValue(*selected, QStringLiteral("arm_id")), std::optional<QString>(QStringLiteral("left_arm")));
  EXPECT_EQ(core::textMapValue(*selected, QStringLiteral("serial")), std::optional<QString>(ySerial));

  // Each arm's coordinator commands its own controller's arm.
  ASSERT_EQ(x->arm(0).enabledState(), "ALL_ENABLED");
  ASSERT_EQ(y->arm(0).enabledState(), "ALL_ENABLED");
  const core::ArmCommandCoordinatorPtr yCoordinator = c().read(core::armCommandCoordinatorForArmIdProvider(yKey));
  const core::ArmCommandCoordinatorPtr xCoordinator =
      c().read(core::armCommandCoordinatorForArmIdProvider(QStringLiteral("left_arm")));
  ASSERT_TRUE(yCoordinator && xCoordinator);
  ASSERT_NE(yCoordinator, xCoordinator);
  EXPECT_TRUE(commandTaken(runTask(yCoordinator->send(platform::ordered_json{{"type", "disable"}}, QStringLiteral("test")))));
  EXPECT_TRUE(waitUntil([&] { return y->arm(0).enabledState() == "DISABLED"; }, kNetworkWait));
  EXPECT_EQ(x->arm(0).enabledState(), "ALL_ENABLED");
  EXPECT_TRUE(commandTaken(runTask(xCoordinator->send(platform::ordered_json{{"type", "disable"}}, QStringLiteral("test")))));
  EXPECT_TRUE(waitUntil([&] { return x->arm(0).enabledState() == "DISABLED"; }, kNetworkWait));

  // The keyed arm's end effector is applied through the device configuration: its controller
  // hears of "left_arm" (it knows no other), and the arm comes back under its key.
  core::DeviceConfig gripper = right;
  gripper.endEffectorType = core::EndEffectorType::gripper;
  gripper.gripperModel = core::GripperModel::standardParallel;
  c().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(gripper, ySerial);
  x->clearControlRequestTypes();
  ASSERT_NO_FATAL_FAILURE(applyCustomEndEffector(QStringLiteral("Y 臂"), network.appIp2, ySerial));
  ASSERT_EQ(connected, 3);
  EXPECT_FALSE(c().notifier(core::robotDeviceConfigsProvider)->configForSerial(ySerial).endEffectorConfigPending);
  EXPECT_EQ(y->arm(0).endEffectorConfig().value("type", ""), "custom");
  EXPECT_TRUE(x->controlRequestTypes().empty()) << "nothing of Y's change reached X";
  EXPECT_EQ(c().read(core::connectedArmInstancesProvider).value(yKey)->serial, ySerial);
  EXPECT_EQ(c().read(core::connectedArmInstancesProvider).value(QStringLiteral("left_arm"))->serial, xSerial);
}

}  // namespace
