// The connection page's mDNS search inside the private test network: simulated controllers at the
// controller's end advertise themselves through their own Avahi daemon, and the page's real dns_sd
// browser lists them, follows their changes and checks their control ports.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "support/recording_diagnostics.h"
#include "tests/core/screens/discovery/discovery_test_support.h"

#include <QLabel>
#include <QAbstractButton>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using core::MdnsEndpointHealth;
using discovery_test::settle;
using testing_support::E2eProcess;
using testing_support::waitUntil;

constexpr auto kListingNetworkWait = std::chrono::seconds(15);

class DiscoveryE2eTest : public ::testing::Test {
 protected:
  // Liveness every 200 ms instead of 5 s; each connection attempt keeps the application's 900 ms,
  // which a busy machine needs to see even a listening port's answer.
  platform::ScopedDurationOverride liveness{core::kMdnsLivenessInterval, std::chrono::milliseconds(200)};
  testing_support::RecordingDiagnostics::Installed diagnostics;
  discovery_test::RecordingFactory factory;
  QTemporaryDir stateFolder;  // the names and quick-access files of this test
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;

  void openPage() {
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(factory.wrap(&platform::createDnsSdBrowser)),
        core::applicationSupportFolderProvider.overrideWithValue(stateFolder.path())});
    page = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [] {});
    page->resize(1200, 800);
    page->show();
    ASSERT_TRUE(waitUntil([&] { return page->mdns().isLivenessTimerActive(); }));
  }
  void TearDown() override {
    page.reset();
    settle();
    scope.reset();
  }

  // A simulated controller at the controller's end, advertised under `name` with `id`.
  E2eProcess startController(const testing_support::E2eNetwork& network, const QString& name, const QString& id, int port,
                             QStringList extra = {}) {
    QStringList arguments{"-q", "--address", network.controllerIp, "--control-port", QString::number(port),
                          "--bridge-port", "0", "--second-bridge-port", "0", "--arms", "1",
                          "--controller-id", id, "--mdns", "--mdns-name", name};
    return E2eProcess(QStringLiteral(ARM_SIM_PROGRAM), arguments + extra);
  }

  std::vector<core::MdnsServiceRecord> listed(const QString& id) const {
    std::vector<core::MdnsServiceRecord> out;
    for (const core::MdnsServiceRecord& s : page->mdns().services()) {
      if (s.attributes.value(QStringLiteral("controller_id")) == id) out.push_back(s);
    }
    return out;
  }
  int indexOf(const QString& id) const {
    const auto& services = page->mdns().services();
    for (std::size_t i = 0; i < services.size(); ++i) {
      if (services[i].attributes.value(QStringLiteral("controller_id")) == id) return static_cast<int>(i);
    }
    return -1;
  }
  MdnsEndpointHealth health(const QString& id) const { return page->mdns().endpointHealth().statusFor(id); }
};


TEST_F(DiscoveryE2eTest, AControllerIsListedOnceWithItsAddressesAndBecomesReachable) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000001");
  E2eProcess sim = startController(network, QStringLiteral("e2e-listed"), id, 18801);
  ASSERT_TRUE(waitUntil([&] { return health(id) == MdnsEndpointHealth::reachable; }, kListingNetworkWait)) << sim.output().toStdString();
  const auto records = listed(id);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, QStringLiteral("e2e-listed"));
  // Resolved on either link; the advertised address comes first.
  ASSERT_TRUE(records[0].host.has_value());
  EXPECT_TRUE(network.controllerIps().contains(*records[0].host));
  QStringList ips{network.controllerIp};
  if (*records[0].host != network.controllerIp) ips.push_back(*records[0].host);
  EXPECT_EQ(core::_getIpsFromService(records[0]), ips);
  EXPECT_EQ(core::_getControlWsPort(records[0]), 18801);
  EXPECT_EQ(core::_getAvailableSerials(records[0]), QStringList{QStringLiteral("SIMARM0001")});
  settle();
  QWidget* card = page->findChild<QWidget*>(QStringLiteral("discovery.single.") + id);
  ASSERT_NE(card, nullptr);
  // The other link's answer may have added its address by now: one address reads "IP: …",
  // several "可用 IP: … / …", the advertised one first.
  const auto shownRecords = listed(id);
  ASSERT_EQ(shownRecords.size(), 1u);
  const QStringList shownIps = core::_getIpsFromService(shownRecords[0]);
  ASSERT_FALSE(shownIps.isEmpty());
  EXPECT_EQ(shownIps.front(), network.controllerIp);
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("discovery.ip-line.") + id)->text(),
            shownIps.size() == 1 ? "IP: " + network.controllerIp
                                 : QStringLiteral("可用 IP: ") + shownIps.join(QStringLiteral(" / ")));
  const auto candidates = diagnostics->of(QStringLiteral("discovery_candidate"));
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.back()["controller_id"], id.toStdString());
  EXPECT_EQ(candidates.back()["port"], 18801);
}

TEST_F(DiscoveryE2eTest, ATxtChangeOrANewServiceNameReplacesTheRecordInPlace) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString first = QStringLiteral("rdk-e2e0000000000002");
  const QString second = QStringLiteral("rdk-e2e0000000000003");
  E2eProcess a = startController(network, QStringLiteral("e2e-replace-a"), first, 18802);
  ASSERT_TRUE(waitUntil([&] { return indexOf(first) >= 0; }, kListingNetworkWait)) << a.output().toStdString();
  E2eProcess b = startController(network, QStringLiteral("e2e-replace-b"), second, 18803);
  ASSERT_TRUE(waitUntil([&] { return indexOf(second) >= 0; }, kListingNetworkWait)) << b.output().toStdString();
  ASSERT_LT(indexOf(first), indexOf(second));
  const int place = indexOf(first);

  a.send(QStringLiteral("mdns txt sw_version=7.7.7"));
  ASSERT_TRUE(waitUntil([&] { return !listed(first).empty() && core::_getServiceFirmwareVersion(listed(first)[0]) == "7.7.7"; },
                        kListingNetworkWait));
  EXPECT_EQ(indexOf(first), place);
  EXPECT_EQ(listed(first).size(), 1u);

  // The same controller advertised under a new name (the old one still announced) stays one record.
  a.send(QStringLiteral("mdns add-name e2e-replace-renamed"));
  ASSERT_TRUE(waitUntil([&] { return !listed(first).empty() && listed(first)[0].name == "e2e-replace-renamed"; },
                        kListingNetworkWait));
  EXPECT_EQ(indexOf(first), place);
  EXPECT_EQ(listed(first).size(), 1u);
  EXPECT_EQ(page->mdns().services().size(), 2u);
}

TEST_F(DiscoveryE2eTest, WithdrawalRemovesTheRecordAndItsHealth) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000004");
  E2eProcess sim = startController(network, QStringLiteral("e2e-withdrawn"), id, 18804);
  ASSERT_TRUE(waitUntil([&] { return health(id) == MdnsEndpointHealth::reachable; }, kListingNetworkWait)) << sim.output().toStdString();
  sim.stop();
  ASSERT_TRUE(waitUntil([&] { return listed(id).empty(); }, kListingNetworkWait));
  EXPECT_FALSE(page->mdns().endpointHealth().isTracked(id));
  settle();
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("discovery.single.") + id), nullptr);
}

TEST_F(DiscoveryE2eTest, ARecordWithABadSchemaIsNeverListed) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000005");
  E2eProcess sim = startController(network, QStringLiteral("e2e-bad-schema"), id, 18805, {"--mdns-txt", "network_schema=1"});
  // Its candidate event (resolved, without a controller id) shows that it arrived and was dropped.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& candidate : diagnostics->of(QStringLiteral("discovery_candidate"))) {
          if (candidate["controller_id"].is_null() && candidate["port"] == 18805) return true;
        }
        return false;
      },
      kListingNetworkWait))
      << sim.output().toStdString();
  EXPECT_TRUE(listed(id).empty());
  EXPECT_FALSE(page->mdns().endpointHealth().isTracked(id));
  for (const auto& liveness : diagnostics->of(QStringLiteral("discovery_liveness"))) {
    EXPECT_NE(liveness["controller_id"], id.toStdString()) << "never probed";
  }
}

TEST_F(DiscoveryE2eTest, TwoQuickStartsLeaveOneBrowser) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  page->refreshDiscovery();
  page->refreshDiscovery();
  ASSERT_TRUE(waitUntil([&] { return factory.made->size() == 3 && page->mdns().isLivenessTimerActive(); }));
  settle();
  EXPECT_TRUE(factory.made->at(0)->isStopped());
  EXPECT_TRUE(factory.made->at(1)->isStopped());
  EXPECT_FALSE(factory.made->at(2)->isStopped());
  EXPECT_EQ(page->mdns().browser(), factory.made->at(2));

  const QString id = QStringLiteral("rdk-e2e0000000000006");
  E2eProcess sim = startController(network, QStringLiteral("e2e-one-browser"), id, 18806);
  ASSERT_TRUE(waitUntil([&] { return listed(id).size() == 1; }, kListingNetworkWait)) << sim.output().toStdString();
  settle(20);
  EXPECT_EQ(listed(id).size(), 1u);
  for (const auto& event : diagnostics->of(QStringLiteral("discovery_event"))) {
    if (event["generation"] != page->mdns().generation()) EXPECT_FALSE(event["owns_discovery"].get<bool>());
  }
}

TEST_F(DiscoveryE2eTest, AControlPortThatDoesNotAnswerShowsUnreachable) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000007");
  // The record names a control port where nothing listens.
  E2eProcess sim = startController(network, QStringLiteral("e2e-unreachable"), id, 18807, {"--mdns-txt", "control_ws_port=18899"});
  ASSERT_TRUE(waitUntil([&] { return health(id) == MdnsEndpointHealth::unreachable; }, kListingNetworkWait)) << sim.output().toStdString();
  EXPECT_EQ(listed(id).size(), 1u) << "an unreachable controller stays listed";
  settle();
  QWidget* banner = page->findChild<QWidget*>(QStringLiteral("discovery.banner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->findChild<QLabel*>()->text(), QStringLiteral("控制端口暂未确认，可尝试连接或重新搜索"));
}

TEST_F(DiscoveryE2eTest, ARenameIsShownAtOnceAndTheAdvertisedNameTakesOver) {
  E2E_NETWORK_OR_SKIP(network);
  LumaverilMotionOverride still{false};
  core::ScopedControllerEndpoints endpoints(core::ControllerEndpoints{.controlPort = 18808});
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000008");
  const QString sn = QStringLiteral("SIMARM0001");
  E2eProcess sim = startController(network, QStringLiteral("e2e-rename"), id, 18808);
  ASSERT_TRUE(waitUntil([&] { return health(id) == MdnsEndpointHealth::reachable; }, kListingNetworkWait)) << sim.output().toStdString();
  settle();
  auto title = [&] {
    auto* label = page->findChild<QLabel*>(QStringLiteral("discovery.title.") + sn);
    return label ? label->text() : QString();
  };
  auto acknowledged = [&] { return platform::rootContainer().read(core::acknowledgedRobotNamesProvider); };
  const QString before = title();
  ASSERT_FALSE(before.isEmpty());

  // The controller answers on both links: with one address known the name dialog comes at once;
  // once the other link's answer has come, an address is chosen first.
  QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("discovery.rename.") + sn), Qt::LeftButton);
  QLineEdit* field = nullptr;
  QAbstractButton* address = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    field = page->window()->findChild<QLineEdit*>(QStringLiteral("discovery.name-input"));
    address = page->window()->findChild<QAbstractButton*>(QStringLiteral("discovery.address.0"));
    return field != nullptr || address != nullptr;
  }));
  if (field == nullptr) {
    QTest::mouseClick(address, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return (field = page->window()->findChild<QLineEdit*>(QStringLiteral("discovery.name-input"))) != nullptr; }));
  }
  field->setText(QStringLiteral("包装工位"));
  QTest::mouseClick(page->window()->findChild<QWidget*>(QStringLiteral("discovery.name.save")), Qt::LeftButton);

  // Acknowledged: shown before the network reports it.
  ASSERT_TRUE(waitUntil([&] { return acknowledged().contains(sn); }, kListingNetworkWait)) << sim.output().toStdString();
  settle();
  EXPECT_EQ(title(), QStringLiteral("包装工位"));
  // The controller advertises it: the acknowledged entry goes, the name stays.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto records = listed(id);
        return !records.empty() && core::_getRemoteRobotDisplayName(records[0], sn) == QStringLiteral("包装工位");
      },
      kListingNetworkWait));
  ASSERT_TRUE(waitUntil([&] { return !acknowledged().contains(sn); }, kListingNetworkWait));
  settle();
  EXPECT_EQ(title(), QStringLiteral("包装工位"));
}

TEST_F(DiscoveryE2eTest, LeavingThePageWhileAProbeWaitsEndsTheProbe) {
  E2E_NETWORK_OR_SKIP(network);
  // Each connection attempt of a probe waits this long on an address that does not answer.
  platform::ScopedDurationOverride slowAttempt{core::kMdnsLivenessConnectTimeout, std::chrono::milliseconds(1500)};
  // The controller's control port answers at the application's own address, as its second
  // address; its first (wired) address has no host behind it, so every probe waits there first.
  QTcpServer control;
  ASSERT_TRUE(control.listen(QHostAddress(network.appIp), 0)) << control.errorString().toStdString();
  int accepted = 0;
  QObject::connect(&control, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = control.nextPendingConnection()) {
      ++accepted;
      socket->deleteLater();
    }
  });
  const QString silent = network.appIp.section(QLatin1Char('.'), 0, 2) + QStringLiteral(".99");
  const QString endpoints = QStringLiteral(R"([{"ip":"%1","kind":"ethernet","priority":10},{"ip":"%2","kind":"wifi","priority":20}])")
                                .arg(silent, network.appIp);
  openPage();
  const QString id = QStringLiteral("rdk-e2e0000000000009");
  E2eProcess sim = startController(network, QStringLiteral("e2e-leaving"), id, 18809,
                                   {"--mdns-txt", "control_ws_port=" + QString::number(control.serverPort()), "--mdns-txt",
                                    "network_endpoints=" + endpoints});
  ASSERT_TRUE(waitUntil([&] { return health(id) == MdnsEndpointHealth::reachable; }, kListingNetworkWait)) << sim.output().toStdString();
  ASSERT_EQ(core::_getIpsFromService(listed(id).at(0)).mid(0, 2), (QStringList{silent, network.appIp}));
  ASSERT_GE(accepted, 1);

  // A probe ends, the next one starts and waits on the first address: the page goes now.
  const std::size_t ended = diagnostics->of(QStringLiteral("discovery_liveness")).size();
  ASSERT_TRUE(waitUntil([&] { return diagnostics->of(QStringLiteral("discovery_liveness")).size() > ended; }, kListingNetworkWait));
  ASSERT_TRUE(waitUntil([&] { return !page->mdns().livenessInFlight().isEmpty(); }, kListingNetworkWait));
  const int before = accepted;
  page.reset();

  // The probe ended with the page: nothing reaches the second address once the first one's
  // attempt has run out.
  EXPECT_FALSE(waitUntil([&] { return accepted > before; }, std::chrono::milliseconds(3500)))
      << "a probe of the deleted page went on to the next address";
}

TEST_F(DiscoveryE2eTest, AControllerOnTwoLinksStaysListedUntilBothGo) {
  E2E_NETWORK_OR_SKIP(network);
  openPage();
  const QString id = QStringLiteral("rdk-e2e000000000000a");
  // Advertised through the controller end's daemon on both links.
  E2eProcess sim = startController(network, QStringLiteral("e2e-two-links"), id, 18810);
  ASSERT_TRUE(waitUntil([&] { return health(id) == MdnsEndpointHealth::reachable; }, kListingNetworkWait)) << sim.output().toStdString();
  ASSERT_EQ(listed(id).size(), 1u) << "listed once over two links";
  const QString inUse = listed(id)[0].host.value_or(QString());
  ASSERT_TRUE(network.controllerIps().contains(inUse)) << inUse.toStdString();
  const bool firstInUse = inUse == network.controllerIp;
  const QString other = firstInUse ? network.controllerIp2 : network.controllerIp;
  // What the page's browser reports of this controller's service.
  int lostEvents = 0;
  const platform::Subscription watch = page->mdns().browser()->events().listen([&](const platform::MdnsEvent& event) {
    if (event.kind == platform::MdnsEventKind::lost && event.service.name == QStringLiteral("e2e-two-links")) ++lostEvents;
  });

  // The link whose answer is in use goes down: the controller stays, with the other link's address.
  testing_support::E2eLinkDown firstDown(firstInUse ? network.appInterface : network.appInterface2);
  ASSERT_TRUE(firstDown.isDown());
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto records = listed(id);
        return records.size() == 1 && records[0].host == other;
      },
      kListingNetworkWait))
      << "listed: " << listed(id).size();
  EXPECT_EQ(lostEvents, 0);
  EXPECT_TRUE(core::_getIpsFromService(listed(id)[0]).contains(other));

  // Both links down: lost.
  testing_support::E2eLinkDown secondDown(firstInUse ? network.appInterface2 : network.appInterface);
  ASSERT_TRUE(secondDown.isDown());
  ASSERT_TRUE(waitUntil([&] { return listed(id).empty(); }, kListingNetworkWait));
  EXPECT_EQ(lostEvents, 1);
  EXPECT_FALSE(page->mdns().endpointHealth().isTracked(id));
}

}  // namespace
