/*
 * Builds a DiscoveryScreen whose storage folder, mDNS browser and service addresses are replaced
 * through provider overrides. A test calls start() itself, which brings up the simulator with its
 * endpoints, then the provider scope, then the page; the other helpers use these objects.
 * connectArm() drives the page's own connect routine, while setConfig() and storedConfig() go
 * straight to the provider. stop() disposes the arm links, then drops everything in reverse order.
 */
#pragma once

// A connection page over a simulated controller on loopback (one arm, the endpoint policy's
// loopback switch on unless a test turns it off), with the page's own waits shortened: for the
// manual-address and device-configuration tests.

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/arm_connect_attempt.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/page_sim_controller.h"
#include "tests/core/screens/screen_test_support.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"

#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace sim_page {

using namespace std::chrono_literals;
using discovery_test::settle;
using testing_support::waitUntil;

class SimPageTest : public testing_support::TempDirTest {
 public:
  // GoogleTest runs this even after a fatal assertion ended the test body, and it does nothing
  // more if the test already called stop().
  void TearDown() override { stop(); }

  void start(bool allowLoopback = true) {
    arm_sim::SimOptions options;
    options.armCount = 1;
    options.stateRateHz = 50.0;
    // A failure here leaves only start(), with scope and page still null, so callers should wrap
    // start() in ASSERT_NO_FATAL_FAILURE before using c() or the page.
    ASSERT_NO_FATAL_FAILURE(discovery_test::startPageSim(options, sim, ports, allowLoopback));
    core::UrdfTransferServiceOptions transfer;
    // Loopback here and in the product spec below, so requests to these addresses stay on this
    // machine.
    transfer.origin = QUrl(QStringLiteral("https://127.0.0.1:1/"));
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(
            platform::MdnsBrowserFactory([](const QString&) { return std::make_shared<discovery_test::FakeBrowser>(); })),
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::urdfTransferServiceOptionsProvider.overrideWithValue(transfer),
        core::productAppSpecProvider.overrideWithValue(core::ProductAppSpec::halvorn(QStringLiteral("https://127.0.0.1:1")))});
    page = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [] {});
    page->resize(1200, 860);
    page->show();
    settle();
  }

  void stop() {
    if (!scope) return;
    // The links go first, while the container and the simulator at their other end still exist; a
    // slot may hold a null link.
    for (const auto& [slot, link] : c().read(core::communicatorBySlotProvider)) {
      if (link) testing_support::runTask(link->dispose());
    }
    page.reset();
    settle();
    scope.reset();
    ports.reset();
    sim.reset();
  }

  platform::ProviderContainer& c() { return scope->container(); }
  QString serial() const { return QString::fromStdString(sim->arm(0).serial()); }
  QString armId() const { return QString::fromStdString(sim->arm(0).spec().armId); }
  QString controllerId() const { return QString::fromStdString(sim->options().controllerId); }

  void setConfig(const core::DeviceConfig& config) {
    c().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, serial());
  }
  // Reads under the simulated arm's serial, the same key setConfig() writes, so a test can compare
  // what the page stored.
  core::DeviceConfig storedConfig() { return c().notifier(core::robotDeviceConfigsProvider)->configForSerial(serial()); }

  // Connects the arm through the connect flow and waits until the attempt has ended.
  void connectArm() {
    // Shared with the coroutine, which may outlive this function when the wait below times out; a
    // reference to a local would dangle.
    auto done = std::make_shared<bool>(false);
    // Everything is passed as a parameter because a coroutine keeps its parameters in its frame,
    // whereas captures would die with this temporary lambda.
    platform::detach(
        [](QPointer<DiscoveryScreen> page, QString serial, QString id, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
          if (page) co_await page->_connectToArm(QStringLiteral("127.0.0.1"), serial, id, std::nullopt);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page.get()), serial(), controllerId(), done),
        QStringLiteral("test connect"));
    ASSERT_TRUE(waitUntil([&] { return *done; }, 15s));
    // The flag only says that the attempt ended, even if the page was gone; this checks that it
    // succeeded.
    ASSERT_TRUE(c().read(core::connectedArmInstancesProvider).contains(armId()));
  }

  // The widget with `key` inside the open dialogs of the page's window.
  template <typename W = QWidget>
  W* inDialog(const QString& key) {
    for (auto* overlay : page->window()->findChildren<LumaverilDialogOverlay*>()) {
      // A closing overlay is still a child of the window, so its controls would otherwise be
      // found.
      if (overlay->isClosing()) continue;
      if (auto* found = overlay->findChild<W*>(key)) return found;
    }
    return nullptr;
  }
  bool dialogOpen(const QString& key) { return inDialog(key) != nullptr; }

  // Declared before the page, so this and the limits below are in place when it is built and
  // outlast it.
  LumaverilMotionOverride still{false};
  // The simulator answers on this process's own event loop, which a busy machine holds up for
  // seconds at a time: no test here runs into these limits, so they leave plenty of room.
  platform::ScopedDurationOverride armsListLimit{core::kConnectArmsListLimit, 6000ms};
  platform::ScopedDurationOverride profileLimit{core::kConnectProductProfileLimit, 6000ms};
  platform::ScopedDurationOverride selectLimit{core::kConnectSelectLimit, 15000ms};
  platform::ScopedDurationOverride sessionLimit{core::kArmSessionConnectTimeout, 15000ms};
  // Members are destroyed in reverse, so ports still goes before sim when start() failed early and
  // stop() returned at once.
  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::unique_ptr<core::ScopedControllerEndpoints> ports;
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;
};

}  // namespace sim_page
