/*
 * Checks the readers that turn an mDNS record's TXT attributes into a control port, serials,
 * names, firmware and OTA values, and addresses. Each test builds its records through one helper
 * that fills in defaults, so a case states just the attributes it is about. The readers are free
 * functions called directly on those records, with no network and no state kept between cases.
 * Tables hold one input and its expected result per row, and the failure text names the row.
 */
#include "core/services/discovery/mdns_service_record.h"

#include <gtest/gtest.h>

namespace {

using core::MdnsServiceRecord;

MdnsServiceRecord record(QMap<QString, QString> txt, int port = 8888, QString name = QStringLiteral("arm-a"),
                         std::optional<QString> host = QStringLiteral("192.168.1.9")) {
  MdnsServiceRecord r;
  r.name = std::move(name);
  r.type = core::kArmControlServiceType;
  r.host = std::move(host);
  r.port = port;
  r.attributes = std::move(txt);
  return r;
}

// The port is looked for in three steps: the trimmed TXT value if it is a usable port, then the
// record's own port, then 8888. So "abc" with record port 8899 gives 8899, and "x" with record
// port 0 gives 8888.
TEST(MdnsServiceRecordTest, ControlPort) {
  struct Row {
    const char* name;
    QMap<QString, QString> txt;
    int port;
    int expected;
  };
  // The fallback rows use record port 8899, not 8888, so that falling back to the record can be
  // told from the final default. 65535 is accepted and 70000 is not.
  const std::vector<Row> rows{
      {"advertised", {{"control_ws_port", " 9001 "}}, 8888, 9001},
      {"zero falls back to the record's port", {{"control_ws_port", "0"}}, 8899, 8899},
      {"70000 falls back", {{"control_ws_port", "70000"}}, 8899, 8899},
      {"not a number falls back", {{"control_ws_port", "abc"}}, 8899, 8899},
      {"absent", {}, 8899, 8899},
      {"record port 0 gives 8888", {{"control_ws_port", "x"}}, 0, 8888},
      {"largest port", {{"control_ws_port", "65535"}}, 0, 65535},
  };
  for (const Row& row : rows) EXPECT_EQ(core::_getControlWsPort(record(row.txt, row.port)), row.expected) << row.name;
}

// A name is taken from the key display_name_ plus the serial first, then from the JSON object in
// display_names. A blank value counts as missing, and results are trimmed.
TEST(MdnsServiceRecordTest, SerialsAndRemoteNames) {
  struct Row {
    const char* name;
    QMap<QString, QString> txt;
    QStringList serials;
    std::optional<QString> nameOfA;
  };
  // Malformed JSON, or JSON of the wrong shape, gives an empty result, not an error. Text is
  // required of serials, so 7 is skipped, while a name may be another value: 12 becomes "12".
  const std::vector<Row> rows{
      {"array in order", {{"available_sns", R"(["A","B"])"}}, {"A", "B"}, std::nullopt},
      {"non-text items skipped", {{"available_sns", R"(["A",7,null,{"x":1},"B"])"}}, {"A", "B"}, std::nullopt},
      {"not an array", {{"available_sns", R"({"A":1})"}}, {}, std::nullopt},
      {"not JSON", {{"available_sns", "A,B"}}, {}, std::nullopt},
      {"per-serial key wins", {{"display_name_A", " 左臂 "}, {"display_names", R"({"A":"other"})"}}, {}, QStringLiteral("左臂")},
      {"blank per-serial key falls through", {{"display_name_A", "  "}, {"display_names", R"({"A":" 右臂 "})"}}, {}, QStringLiteral("右臂")},
      {"names value in string form", {{"display_names", R"({"A":12})"}}, {}, QStringLiteral("12")},
      {"null name is none", {{"display_names", R"({"A":null})"}}, {}, std::nullopt},
      {"names not an object", {{"display_names", R"(["A"])"}}, {}, std::nullopt},
      {"names bad JSON", {{"display_names", "{"}}, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    // Both readers run on each row, so an attribute meant for one of them must leave the other
    // with its empty result.
    EXPECT_EQ(core::_getAvailableSerials(record(row.txt)), row.serials) << row.name;
    EXPECT_EQ(core::_getRemoteRobotDisplayName(record(row.txt), QStringLiteral("A")), row.nameOfA) << row.name;
  }
}

TEST(MdnsServiceRecordTest, TextReaders) {
  EXPECT_EQ(core::_getServiceFirmwareVersion(record({{"sw_version", " 3.4.0 "}})), "3.4.0");
  // A blank version counts as missing and gives the placeholder text, not an empty string.
  EXPECT_EQ(core::_getServiceFirmwareVersion(record({{"sw_version", " "}})), QStringLiteral("未知"));
  EXPECT_EQ(core::_getServiceOtaState(record({})), "idle");
  EXPECT_EQ(core::_getServiceOtaState(record({{"ota_state", " applying "}})), "applying");
  // The flag is trimmed and compared without regard to case: " TRUE " and "1" are yes. Other text
  // such as "yes", like a missing key, is no.
  EXPECT_TRUE(core::_isOtaCapable(record({{"ota_capable", " TRUE "}})));
  EXPECT_TRUE(core::_isOtaCapable(record({{"ota_capable", "1"}})));
  EXPECT_FALSE(core::_isOtaCapable(record({{"ota_capable", "yes"}})));
  EXPECT_FALSE(core::_isOtaCapable(record({})));

  // The display name: the service name unless blank or "null"; then the fallback, then a text.
  EXPECT_EQ(core::_getServiceDisplayName(record({}, 8888, QStringLiteral(" arm-a "))), "arm-a");
  // "NULL" in capitals is refused as a name too, so the second argument is shown in its place.
  EXPECT_EQ(core::_getServiceDisplayName(record({}, 8888, QStringLiteral("NULL")), QStringLiteral("10.0.0.7")), "10.0.0.7");
  EXPECT_EQ(core::_getServiceDisplayName(record({}, 8888, QStringLiteral("   "))), QStringLiteral("未知设备"));

  // Key, addresses and the primary address come from the endpoint policy.
  const MdnsServiceRecord listed = record({{"network_schema", "2"}, {"controller_id", "rdk-0123456789abcdef"},
                                           {"ip", "10.0.0.7,10.0.0.8"}});
  EXPECT_EQ(core::_getServiceKey(listed), "rdk-0123456789abcdef");
  EXPECT_EQ(core::_getIpsFromService(listed), (QStringList{"10.0.0.7", "10.0.0.8", "192.168.1.9"}));
  EXPECT_EQ(core::_getPrimaryIpFromService(listed), QStringLiteral("10.0.0.7"));
  // The same controller id without network_schema is not used as the key; the key is then made
  // from the service name.
  EXPECT_EQ(core::_getServiceKey(record({{"controller_id", "rdk-0123456789abcdef"}})), "unsupported_arm-a");
  // With neither an "ip" attribute nor a host the result is no value, which callers can tell from
  // an empty address.
  EXPECT_EQ(core::_getPrimaryIpFromService(record({}, 8888, QStringLiteral("a"), std::nullopt)), std::nullopt);
  EXPECT_EQ(core::serviceProvisioningStatus(record({{"product_provisioned", "0"}, {"product_reason", "x"}})).reason,
            QStringLiteral("x"));
}

// The capable flag is looked at before the state: "uploading" on a device without OTA reads as not
// enabled. An unknown or empty state on a capable device reads as idle.
TEST(MdnsServiceRecordTest, OtaStateLabels) {
  struct Row {
    const char* state;
    bool capable;
    const char* label;
  };
  const std::vector<Row> rows{
      {"uploading", false, "未启用 OTA"}, {"idle", false, "未启用 OTA"},   {"uploading", true, "上传中"},
      {"uploaded", true, "已上传"},        {"applying", true, "应用中"},      {"success", true, "成功"},
      {"failed", true, "失败"},            {"rollback_failed", true, "恢复失败"}, {"rolled_back", true, "已回滚"},
      {"idle", true, "空闲"},              {"something", true, "空闲"},       {"", true, "空闲"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core::_formatOtaStateLabel(QString::fromUtf8(row.state), row.capable), QString::fromUtf8(row.label))
        << row.state << " " << row.capable;
  }
}

}  // namespace
