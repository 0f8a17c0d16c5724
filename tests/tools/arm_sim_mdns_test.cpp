// The simulated controller's mDNS advertisement: its TXT record follows the simulator's state,
// and inside the private test network the program advertises itself at the controller's end,
// renews the record when a display name changes and withdraws it when it stops.

#include "platform/mdns/mdns_browser.h"
#include "support/e2e_network.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_mdns_advertising.h"
#include "tools/sim_client.h"

#include <gtest/gtest.h>

namespace {

using platform::MdnsEvent;
using platform::MdnsEventKind;
using testing_support::runTask;
using testing_support::waitUntil;

// The record is read straight from currentTxt() with no browser involved, so this test does not
// need the private network that the end-to-end test below asks for.
TEST(ArmSimMdnsTest, TxtRecordFollowsTheSimulatorsState) {
  arm_sim::SimOptions options;
  options.controlPort = 0;
  options.bridgeBasePort = 0;
  // Port 0 asks the system for a free port. The second arm's bridge port is an option of its own,
  // so it is zeroed along with the base port.
  options.secondBridgePort = 0;
  options.armCount = 2;
  options.provisioned = false;
  arm_sim::ArmSimulator sim(options);
  ASSERT_TRUE(sim.start());
  arm_sim::SimMdnsOptions mdns;
  // One entry is forced to a value and one is taken out, so the checks below can tell these
  // options from what the simulator's own state supplies.
  mdns.txtOverrides.insert(QStringLiteral("network_schema"), QStringLiteral("1"));
  mdns.txtRemoved << QStringLiteral("sw_version");
  arm_sim::SimMdnsAdvertising advertising(sim, mdns);
  // The default name ends in the last six characters of the controller id: rdk-5a3c9e0f12b4d678
  // gives b4d678.
  EXPECT_EQ(advertising.serviceName(), QStringLiteral("arm-sim-b4d678"));

  const QMap<QString, QString> txt = advertising.currentTxt();
  EXPECT_EQ(txt.value("network_schema"), "1");
  EXPECT_FALSE(txt.contains("sw_version"));
  EXPECT_EQ(txt.value("controller_id"), "rdk-5a3c9e0f12b4d678");
  // The options asked for port 0, so the record has to carry the port that was really bound.
  EXPECT_EQ(txt.value("control_ws_port"), QString::number(sim.controlPort()));
  // A TXT value is plain text, so the serials travel as a JSON array. The comparison is on the
  // exact text, which has no blank after the comma.
  EXPECT_EQ(txt.value("available_sns"), R"(["SIMARM0001","SIMARM0002"])");
  EXPECT_EQ(txt.value("display_name_SIMARM0002"), "Sim Right");
  EXPECT_EQ(txt.value("product_provisioned"), "0");
  EXPECT_EQ(txt.value("product_reason"), "profile_not_provisioned");
  EXPECT_FALSE(txt.contains("ip")) << "a loopback address is not advertised";

  // A display name set over the control link shows in the record.
  sim_test::SimClient client;
  ASSERT_TRUE(client.open(sim.controlPort()));
  client.send({{"type", "set_display_name"}, {"sn", "SIMARM0001"}, {"display_name", "焊接臂"}});
  // The acknowledgement shows that the simulator has handled the message; reading the record
  // earlier could still give the old name.
  ASSERT_FALSE(client.waitForType("display_name_ack").is_null());
  EXPECT_EQ(advertising.currentTxt().value("display_name_SIMARM0001"), QStringLiteral("焊接臂"));
}

// The last event of a kind for a service name.
std::optional<MdnsEvent> lastOf(const std::vector<MdnsEvent>& events, MdnsEventKind kind, const QString& name) {
  // Searching from the newest event back gives the latest data of a service reported several
  // times. An empty result means that no such event has come yet, which the waits below rely on.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind == kind && it->service.name == name) return *it;
  }
  return std::nullopt;
}

TEST(ArmSimMdnsE2eTest, AdvertisesAtTheControllersEndAndWithdrawsOnStop) {
  E2E_NETWORK_OR_SKIP(network);
  auto browser = platform::createDnsSdBrowser(QStringLiteral("_armcontrol._tcp"));
  std::vector<MdnsEvent> events;
  // A found service is resolved at once, because the host, port and attributes checked below are
  // read from a resolved event. The events list is declared first, so it outlives the subscription
  // that writes to it.
  platform::Subscription subscription = browser->events().listen([&](const MdnsEvent& event) {
    events.push_back(event);
    if (event.kind == MdnsEventKind::found) runTask(browser->resolve(event.service));
  });
  // The listener is in place before the browser starts, so no early event is missed.
  runTask(browser->start());

  const QString name = QStringLiteral("sim-advertising-e2e");
  // The program gets the controller's address in place of loopback; the "ip" entry checked below
  // depends on that.
  testing_support::E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                                  {"-q", "--address", network.controllerIp, "--arms", "1", "--mdns", "--mdns-name", name});
  ASSERT_TRUE(waitUntil([&] { return lastOf(events, MdnsEventKind::resolved, name).has_value(); }, std::chrono::seconds(10)))
      << sim.output().toStdString();
  const MdnsEvent resolved = *lastOf(events, MdnsEventKind::resolved, name);
  // Resolved on either link of the network.
  EXPECT_TRUE(network.controllerIps().contains(resolved.service.host.value_or(QString())));
  // No control port is passed to the program, so this is its default.
  EXPECT_EQ(resolved.service.port, 8888);
  EXPECT_EQ(resolved.service.attributes.value("ip"), network.controllerIp);
  EXPECT_EQ(resolved.service.attributes.value("display_name_SIMARM0001"), "Sim Left");

  sim_test::SimClient client;
  ASSERT_TRUE(client.open(network.controllerIp, 8888));
  client.send({{"type", "set_display_name"}, {"sn", "SIMARM0001"}, {"display_name", "Left Welder"}});
  ASSERT_FALSE(client.waitForType("display_name_ack").is_null());
  // The acknowledgement covers the control link alone. The changed record reaches the browser
  // separately as an updated event, so it gets a wait of its own.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto updated = lastOf(events, MdnsEventKind::updated, name);
        return updated && updated->service.attributes.value("display_name_SIMARM0001") == "Left Welder";
      },
      std::chrono::seconds(10)));

  // The browser keeps listening past the stop, since the withdrawal shows there as a lost event.
  sim.stop();
  EXPECT_TRUE(waitUntil([&] { return lastOf(events, MdnsEventKind::lost, name).has_value(); }, std::chrono::seconds(10)));
}

}  // namespace
