// The controller list's rules as tables: card and arm order, the quick-connect match, the labels
// of both connect buttons, the address and firmware lines and the configuration summary.

#include "core/screens/discovery/discovery_list_rules.h"

#include "core/models/device_config.h"

#include <gtest/gtest.h>

namespace {

using core::ArmSlot;
using core::MdnsServiceRecord;

// Feeds hand-built mDNS records, preferences and button states straight to the list's free rule
// functions and compares the results, without opening a page. The helper here builds one
// controller's record, writing its serials as a quoted array, so B1 and B2 become ["B1","B2"], and
// ids turns a sorted list back into a short string of letters. Most checks run as tables in which
// one row holds the input and the expected output. The tests share constants only, so they can run
// in any order.
MdnsServiceRecord ruleController(const QString& id, const QStringList& serials, const QString& name = QString()) {
  MdnsServiceRecord record;
  record.name = name.isEmpty() ? id : name;
  record.type = core::kArmControlServiceType;
  record.host = QStringLiteral("10.0.0.1");
  record.port = 8888;
  QStringList quoted;
  for (const QString& serial : serials) quoted << "\"" + serial + "\"";
  record.attributes = {{"network_schema", "2"}, {"controller_id", id}, {"available_sns", "[" + quoted.join(",") + "]"}};
  return record;
}

// Takes the last character of each controller id, so a list in the order c, a, b, d reads "cabd".
// A record without a controller_id adds nothing to the string.
QString ids(const std::vector<MdnsServiceRecord>& services) {
  QStringList out;
  for (const auto& s : services) out << s.attributes.value("controller_id").right(1);
  return out.join("");
}

// The four ids differ in their last character alone, and that character is what ids prints. A new
// id needs its own last character, or the order strings become ambiguous.
const QString kRuleA = "rdk-000000000000000a";
const QString kRuleB = "rdk-000000000000000b";
const QString kRuleC = "rdk-000000000000000c";
const QString kRuleD = "rdk-000000000000000d";

TEST(DiscoveryListRulesTest, CardOrder) {
  // In order of first resolution: a, b, c, d.
  const std::vector<MdnsServiceRecord> listed{ruleController(kRuleA, {"A1"}), ruleController(kRuleB, {"B1", "B2"}),
                                              ruleController(kRuleC, {"C1"}), ruleController(kRuleD, {"D1"})};
  // Each row sorts the same four records. In the second row C scores 100 as the last arm's
  // controller, A scores 10 for its favourite, and B and D score nothing, which gives "cabd".
  struct Case {
    const char* name;
    // Filled by position: favourite serials, last connected serial, the controller id of that last
    // arm, and the newly provisioned controller id. Both last-arm values must fit the same record
    // to count, which the final row shows by pairing C1 with controller A.
    DiscoveryListPreferences preferences;
    QString order;
  } cases[] = {
      {"nothing known: first resolution", {}, "abcd"},
      {"the last arm (100) over a favourite (10)", {{"A1"}, "C1", kRuleC, std::nullopt}, "cabd"},
      {"newly provisioned (50) over a favourite", {{"A1"}, std::nullopt, std::nullopt, kRuleD}, "dabc"},
      {"two favourites (20) over one", {{"A1", "B1", "B2"}, std::nullopt, std::nullopt, std::nullopt}, "bacd"},
      {"equal scores keep their order", {{"A1", "C1"}, std::nullopt, std::nullopt, std::nullopt}, "acbd"},
      {"the last arm under another controller id scores nothing", {{}, "C1", kRuleA, std::nullopt}, "abcd"},
  };
  // The row's name is streamed into the failure message because all rows share this one check.
  for (const Case& c : cases) {
    EXPECT_EQ(ids(sortServicesForDisplay(listed, c.preferences)).toStdString(), c.order.toStdString()) << c.name;
  }
}

TEST(DiscoveryListRulesTest, ArmOrderAndTheQuickConnectMatch) {
  // B is the favourite and C the last arm, so C comes first, B second and the plain A last.
  const DiscoveryListPreferences preferences{{"B"}, "C", kRuleA, std::nullopt};
  EXPECT_EQ(sortSerialsForDisplay({"B", "A", "C"}, preferences), (QStringList{"C", "B", "A"}));
  // With no preferences the serials come out sorted, not in the order given. This differs from the
  // cards, which keep their order of first resolution on equal scores.
  EXPECT_EQ(sortSerialsForDisplay({"B", "A", "C"}, {}), (QStringList{"A", "B", "C"}));

  // Both controllers advertise C and the wrong one stands first, so a match by serial alone would
  // return controller B. The check on the controller id below tells the two apart.
  const std::vector<MdnsServiceRecord> listed{ruleController(kRuleB, {"C"}), ruleController(kRuleA, {"A", "C"})};
  const auto match = findLastConnectedMatch(listed, preferences);
  // The result is dereferenced next, so a missing match has to end the test here.
  ASSERT_TRUE(match);
  EXPECT_EQ(match->serial, "C");
  EXPECT_EQ(match->service.attributes.value("controller_id"), kRuleA);
  // Another controller id, or only one of the two known: no card.
  EXPECT_FALSE(findLastConnectedMatch(listed, {{}, "C", kRuleC, std::nullopt}));
  // The serial is advertised, but without the controller id that went with it there is no match.
  EXPECT_FALSE(findLastConnectedMatch(listed, {{}, "C", std::nullopt, std::nullopt}));
  EXPECT_FALSE(findLastConnectedMatch(listed, {{}, "", kRuleA, std::nullopt}));
}

TEST(DiscoveryListRulesTest, ConnectButtonLabels) {
  struct Case {
    const char* name;
    // Filled by position: whether provisioning blocks the arm, the slot this arm is connected in,
    // and the slot it wants when another arm holds it.
    ArmConnectState state;
    bool hasAddress;
    // The two labels rank the same state differently. On a single-arm card blocked wins over
    // connected and connected over occupied; in a row connected wins, then occupied, then blocked.
    QString single;
    QString row;
    bool enabled;
  } cases[] = {
      {"free", {}, true, "连接机械臂", "连接", true},
      {"no address", {}, false, "连接机械臂", "连接", false},
      {"connected right", {false, ArmSlot::right, std::nullopt}, true, "已连接右臂", "已连接右臂", false},
      {"slot held by another arm", {false, std::nullopt, ArmSlot::left}, true, "左臂已占用", "左臂已占用", false},
      {"provisioning blocks", {true, std::nullopt, std::nullopt}, true, "待配置产品档案", "待配置产品档案", false},
      {"blocked and connected: the card says blocked, the row connected", {true, ArmSlot::left, std::nullopt}, true,
       "待配置产品档案", "已连接左臂", false},
      {"blocked and occupied", {true, std::nullopt, ArmSlot::right}, true, "待配置产品档案", "右臂已占用", false},
      {"connected elsewhere while its slot is held", {false, ArmSlot::right, ArmSlot::left}, true, "已连接右臂",
       "已连接右臂", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(singleArmConnectLabel(c.state).toStdString(), c.single.toStdString()) << c.name;
    EXPECT_EQ(armRowConnectLabel(c.state).toStdString(), c.row.toStdString()) << c.name;
    // The address affects this check only. The row without one keeps the labels of a free arm and
    // merely has its button disabled.
    EXPECT_EQ(canConnectArm(c.state, c.hasAddress), c.enabled) << c.name;
  }
}

TEST(DiscoveryListRulesTest, AddressAndFirmwareLines) {
  // The label joins the addresses with a slash, while the summary also changes its prefix once
  // there is more than one. With no address the two functions return different texts.
  struct IpCase {
    QStringList ips;
    QString label;
    QString summary;
  } ipCases[] = {
      {{}, "无可用 IP", "IP: 网络未就绪"},
      {{"10.0.0.7"}, "10.0.0.7", "IP: 10.0.0.7"},
      {{"10.0.0.7", "169.254.3.4"}, "10.0.0.7 / 169.254.3.4", "可用 IP: 10.0.0.7 / 169.254.3.4"},
  };
  for (const IpCase& c : ipCases) {
    EXPECT_EQ(discoveryIpLabel(c.ips).toStdString(), c.label.toStdString());
    EXPECT_EQ(discoveryIpSummary(c.ips).toStdString(), c.summary.toStdString());
  }
  // The OTA suffix needs both a failed state and a capable controller. The last row has the
  // failure without the capability and shows the version alone.
  struct FirmwareCase {
    QString state;
    bool capable;
    QString line;
  } firmwareCases[] = {
      {"failed", true, "固件: 1.2.3 | OTA: 失败"},
      {"success", true, "固件: 1.2.3"},
      {"idle", true, "固件: 1.2.3"},
      {"failed", false, "固件: 1.2.3"},
  };
  for (const FirmwareCase& c : firmwareCases) {
    EXPECT_EQ(discoveryFirmwareSummary("1.2.3", c.state, c.capable).toStdString(), c.line.toStdString()) << c.state.toStdString();
  }
  // The host is printed only when it adds something: it is dropped when there is no address and
  // when it equals the single address. A missing version is written out as unknown.
  struct HistoryCase {
    QStringList ips;
    QString host;
    std::optional<QString> version;
    QString line;
  } historyCases[] = {
      {{}, "arm-host", QString("1.2"), "上次连接 · 网络未就绪 · 固件 1.2"},
      {{"10.0.0.7"}, "10.0.0.7", QString("1.2"), "上次连接 · 10.0.0.7 · 固件 1.2"},
      {{"10.0.0.7", "10.0.0.8"}, "arm-host", std::nullopt, "上次连接 · arm-host · 10.0.0.7 / 10.0.0.8 · 固件 未知"},
  };
  for (const HistoryCase& c : historyCases) {
    EXPECT_EQ(quickConnectHistoryLine(c.ips, c.host, c.version).toStdString(), c.line.toStdString());
  }
}

TEST(DiscoveryListRulesTest, ConfigurationSummary) {
  using core::EndEffectorType;
  // Fills every part the summary can show: model, slot, mount, gripper, force, camera and
  // developer mode.
  core::DeviceConfig gripper;
  gripper.endEffectorType = EndEffectorType::gripper;
  gripper.gripperModel = core::GripperModel::compactParallel;
  gripper.armSlot = ArmSlot::right;
  gripper.mountMode = core::MountMode::side;
  gripper.armModel = core::ArmModel::v3;
  gripper.gripperFeedforwardKp = 4;
  gripper.cameraConnectionMode = core::CameraConnectionMode::connected;
  gripper.developerMode = true;
  // The gripper model is cleared by assignment after the copy, so the summary has to say that none
  // is chosen. The force of 4 expected for this row is the default, as nothing here sets it.
  core::DeviceConfig unchosen = core::DeviceConfig{}.copyWith({.endEffectorType = EndEffectorType::gripper});
  unchosen.gripperModel = std::nullopt;
  core::DeviceConfig standard = unchosen;
  standard.gripperModel = core::GripperModel::standardParallel;
  // No speed is set, so the expected 2.0 rad/s is the default one.
  core::DeviceConfig screwdriver = core::DeviceConfig{}.copyWith({.endEffectorType = EndEffectorType::screwdriver});
  screwdriver.cameraConnectionMode = core::CameraConnectionMode::disconnected;
  core::DeviceConfig custom = core::DeviceConfig{}.copyWith({.endEffectorType = EndEffectorType::custom4310});
  // Set to 3 while the 4340 configuration keeps the default of 4, which shows that the summary
  // reads the strength of the custom end effector.
  custom.customEndEffector.strength = 3;
  core::DeviceConfig custom4340 = core::DeviceConfig{}.copyWith({.endEffectorType = EndEffectorType::custom4340});
  struct Case {
    const char* name;
    core::DeviceConfig config;
    // Optional parts vanish instead of being shown as off: without developer mode the line ends at
    // the camera, and without an end effector there is no force.
    QString summary;
  } cases[] = {
      {"the seven parts", gripper, "V3 · 右臂 · 侧装 · 夹爪：K5L · 力度：4 · 相机已连接 · 开发者模式"},
      {"defaults", core::DeviceConfig{}, "V4 · 左臂 · 正装 · 末端：无 · 相机自动检测"},
      {"a gripper without a model", unchosen, "V4 · 左臂 · 正装 · 夹爪：未选择型号 · 力度：4 · 相机自动检测"},
      {"the standard gripper", standard, "V4 · 左臂 · 正装 · 夹爪：K5 · 力度：4 · 相机自动检测"},
      {"a screwdriver at 2", screwdriver, "V4 · 左臂 · 正装 · 螺丝刀：2.0 rad/s · 无相机"},
      {"custom 4310", custom, "V4 · 左臂 · 正装 · 自定义末端（4310） · 力度 3 · 相机自动检测"},
      {"custom 4340", custom4340, "V4 · 左臂 · 正装 · 自定义末端（4340） · 力度 4 · 相机自动检测"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeDeviceConfig(c.config).toStdString(), c.summary.toStdString()) << c.name;
  }
}

}  // namespace
