// Which arm a hand drives and which arm the headset is shown; the local address the page
// announces, and the beacon's payload and destinations.

#include "core/services/vr/vr_dual_arm_router.h"
#include "core/services/vr/vr_network.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using core::ArmSlot;
using core::VrDualArmRouter;

// Surrounding blanks and letter case are ignored, so "  RIGHT " parses as right. A shortened name
// such as "r", or a null string, gives nullopt instead of a default side, and the caller has to
// deal with that case.
TEST(VrRoutingTest, HandSideNames) {
  EXPECT_EQ(core::vrHandSideFromName(QStringLiteral("left")), core::VrHandSide::left);
  EXPECT_EQ(core::vrHandSideFromName(QStringLiteral("  RIGHT ")), core::VrHandSide::right);
  EXPECT_EQ(core::vrHandSideFromName(QStringLiteral("r")), std::nullopt);
  EXPECT_EQ(core::vrHandSideFromName(QString()), std::nullopt);
  EXPECT_EQ(core::debugName(core::VrHandSide::left), QStringLiteral("VrHandSide.left"));
}

// With two arms, the hand's own name picks the slot, whatever the active controller and active
// slot are. With one arm, only the hand that matches the active controller may drive, and it
// drives the active slot even when that slot is on the other side. Hand names are compared without
// regard to case in both modes.
TEST(VrRoutingTest, ResolveCommandSlot) {
  struct Row {
    const char* activeController;
    ArmSlot activeSlot;
    bool dual;
    const char* hand;
    std::optional<ArmSlot> slot;
  };
  // In the single-arm row with controller "right" and active slot left, the right hand gets
  // ArmSlot::left, while the left hand gets nullopt and so moves nothing. With two arms, an
  // unknown hand such as "middle" also gives nullopt and does not fall back to the active slot.
  const std::vector<Row> rows = {
      {"right", ArmSlot::left, true, "right", ArmSlot::right},
      {"right", ArmSlot::left, true, "Right", ArmSlot::right},
      {"left", ArmSlot::right, true, "left", ArmSlot::left},
      {"right", ArmSlot::left, true, "middle", std::nullopt},
      {"right", ArmSlot::left, false, "left", std::nullopt},
      {"right", ArmSlot::left, false, "right", ArmSlot::left},
      {"RIGHT", ArmSlot::right, false, "right", ArmSlot::right},
      {"left", ArmSlot::right, false, "LEFT", ArmSlot::right},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VrDualArmRouter::resolveCommandSlot(QString::fromLatin1(row.activeController), row.activeSlot, row.dual,
                                                  QString::fromLatin1(row.hand)),
              row.slot)
        << row.activeController << " " << row.dual << " " << row.hand;
  }
}

// Each joint's value is base + joint number, so a result shows which arm it came from: joint 1 is
// 1 with base 0 and 11 with base 10. A count of 5 leaves joint 6 out of the map, which makes the
// arm incomplete.
core::JointStates joints(double base, int count = 6) {
  core::JointStates states;
  for (int joint = 1; joint <= count; ++joint) states[joint] = core::MotorState{base + joint, 0, 0, true, 0};
  return states;
}

// The active arm is preferred, but it must be both connected and complete; otherwise the other arm
// is shown if it meets the same two conditions. Joint data alone is not enough: the row with left
// data and an empty connected set shows nothing.
TEST(VrRoutingTest, DisplaySlotIsTheFirstConnectedArmWithAllSixJoints) {
  using States = core::OrderedMap<ArmSlot, core::JointStates>;
  struct Row {
    const char* name;
    ArmSlot active;
    std::set<ArmSlot> connected;
    States states;
    std::optional<ArmSlot> shown;
  };
  const std::vector<Row> rows = {
      {"active arm", ArmSlot::left, {ArmSlot::left, ArmSlot::right},
       States().with(ArmSlot::left, joints(0)).with(ArmSlot::right, joints(10)), ArmSlot::left},
      {"only the right arm connected", ArmSlot::left, {ArmSlot::right},
       States().with(ArmSlot::left, joints(0)).with(ArmSlot::right, joints(10)), ArmSlot::right},
      {"active arm lacks a joint", ArmSlot::right, {ArmSlot::left, ArmSlot::right},
       States().with(ArmSlot::left, joints(0)).with(ArmSlot::right, joints(10, 5)), ArmSlot::left},
      {"no arm connected", ArmSlot::left, {}, States().with(ArmSlot::left, joints(0)), std::nullopt},
      {"no arm with six joints", ArmSlot::left, {ArmSlot::left}, States().with(ArmSlot::left, joints(0, 5)), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VrDualArmRouter::_selectQuestDisplaySlot(row.active, row.connected, row.states), row.shown) << row.name;
    // The message builder gets the same inputs as the slot choice and must agree with it: there is
    // a frame exactly when a slot was chosen, and its joints come from that slot.
    const auto frame = VrDualArmRouter::buildQuestLegacyJointStateMessage(row.active, row.connected, row.states, 7, 1.5);
    EXPECT_EQ(frame.has_value(), row.shown.has_value()) << row.name;
    if (frame) {
      EXPECT_EQ(frame->seq, 7u);
      // Joint numbers start at 1 and array indexes at 0, so joints[0] holds joint 1: 1.0 for the
      // left arm and 11.0 for the right. The values pass through without a change of unit.
      EXPECT_EQ(frame->joints[0], (*row.shown == ArmSlot::left ? 0.0 : 10.0) + 1) << row.name;
    }
  }
  // _jointArray does not insist on a full set: joint 2 lands at index 1 and missing joints read
  // 0.0. Keeping an incomplete arm off the display is therefore the job of the slot choice, since
  // a filled-in zero looks like a real position.
  core::JointStates gaps;
  gaps[2] = core::MotorState{0.5, 0, 0, true, 0};
  EXPECT_EQ(VrDualArmRouter::_jointArray(gaps), (std::array<double, 6>{0.0, 0.5, 0.0, 0.0, 0.0, 0.0}));
}

core::VrNetworkInterface iface(const char* name, std::initializer_list<const char*> addresses) {
  core::VrNetworkInterface out{QString::fromUtf8(name), {}};
  for (const char* address : addresses) out.addresses.append(QHostAddress(QString::fromLatin1(address)));
  return out;
}

TEST(VrAddressTest, LocalAddressChoice) {
  struct Row {
    const char* name;
    std::vector<core::VrNetworkInterface> interfaces;
    std::optional<QString> chosen;
  };
  const std::vector<Row> rows = {
      {"Wi-Fi beats a wired interface listed first", {iface("eth1x", {"10.0.0.5"}), iface("Wi-Fi", {"192.168.1.23"})},
       QStringLiteral("192.168.1.23")},
      {"no preferred name: the second pass", {iface("vmnet8", {"10.1.2.3"})}, QStringLiteral("10.1.2.3")},
      {"Bluetooth is skipped in the first pass", {iface("Bluetooth Network", {"192.168.44.1"}), iface("wlan0", {"192.168.0.9"})},
       QStringLiteral("192.168.0.9")},
      {"Bluetooth can win the second pass", {iface("Bluetooth 网络连接", {"192.168.44.1"}), iface("ppp0", {"10.9.9.9"})},
       QStringLiteral("192.168.44.1")},
      {"蓝牙 and Clash are skipped", {iface("蓝牙 eth", {"192.168.2.2"}), iface("Clash eth", {"192.168.3.3"}), iface("eth0", {"192.168.4.4"})},
       QStringLiteral("192.168.4.4")},
      {"eth inside a longer word", {iface("docker0", {"172.17.0.1"}), iface("Ethernet-ethA", {"192.168.5.5"})},
       QStringLiteral("192.168.5.5")},
      {"WLAN in another case is not preferred", {iface("Wlan", {"192.168.6.6"}), iface("WLAN", {"192.168.7.7"})},
       QStringLiteral("192.168.7.7")},
      {"Linux wireless name", {iface("docker0", {"192.168.100.1"}), iface("wlp2s0", {"192.168.31.7"})}, QStringLiteral("192.168.31.7")},
      {"Linux wired name", {iface("virbr0", {"192.168.122.1"}), iface("enp3s0", {"192.168.1.40"})}, QStringLiteral("192.168.1.40")},
      {"preferred name without 192.168.", {iface("wlp2s0", {"10.0.0.7"}), iface("br0", {"192.168.9.9"})}, QStringLiteral("10.0.0.7")},
      {"IPv6 first in the list", {iface("enp3s0", {"fd00::5", "192.168.1.41"})}, QStringLiteral("192.168.1.41")},
      {"loopback never", {iface("lo", {"127.0.0.1"}), iface("Loopback eth", {"192.168.8.8"})}, QStringLiteral("192.168.8.8")},
      {"nothing", {iface("lo", {"127.0.0.1", "::1"})}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(core::chooseVrLocalIPv4(row.interfaces), row.chosen) << row.name;
}

// This reads the real interfaces of the machine that runs the test, so it checks rules for each
// entry and expects no particular names or addresses. A machine with nothing to list passes as
// well.
TEST(VrAddressTest, TheSystemListingLeavesOutLoopbackAndLinkLocalAddresses) {
  const std::vector<core::VrNetworkInterface> interfaces =
      testing_support::runTask(core::VrNetwork::systemDefault()->interfaces());
  for (const core::VrNetworkInterface& entry : interfaces) {
    // An interface whose addresses were all filtered out must be dropped as a whole, not listed
    // with an empty address list.
    EXPECT_FALSE(entry.addresses.isEmpty()) << entry.name.toStdString();
    for (const QHostAddress& address : entry.addresses) {
      EXPECT_FALSE(address.isLoopback()) << entry.name.toStdString() << " " << address.toString().toStdString();
      EXPECT_FALSE(address.isLinkLocal()) << entry.name.toStdString() << " " << address.toString().toStdString();
    }
  }
}

// The payload is compared byte for byte, which fixes the key order, the lack of spaces and the
// port as a number.
TEST(VrAddressTest, BeaconPayloadAndDestinations) {
  EXPECT_EQ(core::vrDiscoveryPayload(QStringLiteral("192.168.31.7"), 8899),
            QByteArray(R"({"type":"kestrix-vr-discovery","ip":"192.168.31.7","port":8899})"));
  // Without an address the "ip" key stays in place with an empty string, so the payload keeps the
  // same shape.
  EXPECT_EQ(core::vrDiscoveryPayload(std::nullopt, 8899), QByteArray(R"({"type":"kestrix-vr-discovery","ip":"","port":8899})"));
  EXPECT_EQ(core::vrDiscoveryDestinations(QStringLiteral("192.168.31.7")),
            (QList<QHostAddress>{QHostAddress(QStringLiteral("255.255.255.255")), QHostAddress(QStringLiteral("192.168.31.255"))}));
  EXPECT_EQ(core::vrDiscoveryDestinations(QStringLiteral("fe80::1")).size(), 1);
}

}  // namespace
