// Connecting an arm from the connection page inside the private test network: a one-arm simulated
// controller advertises itself at the controller's end, the page's real mDNS browser lists it, the
// arm's connect button is pressed, and the arm ends in an operational session over the network.

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/discovery/mdns_discovery_service.h"
#include "core/services/discovery/mdns_service_record.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/discovery/robot_quick_access_service.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/screen_test_support.h"

#include <QAbstractButton>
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

}  // namespace
