/*
 * Checks how the JSON a device reports about itself is read into update records, and which error
 * text comes out when it cannot be. Each table edits one good record, reads it through readOrError
 * and compares a single string, either the joined fields or the error. DeviceOtaInfo is the strict
 * current form, LegacyDeviceOtaInfo the smaller one for devices that must be migrated first. The
 * last test covers the exception that carries a legacy record to whoever catches it.
 */
#include "core/models/model_test_util.h"
#include "core/services/maintenance/firmware_ota_service.h"
#include "platform/text/errors.h"

#include <gtest/gtest.h>

using core::DeviceOtaInfo;
using core::LegacyDeviceOtaInfo;
using platform::ordered_json;

namespace {

// The padded values are deliberate: " 2.0.0 ", " 1.1 " and " rpi5 " must come out trimmed in the
// first row.
ordered_json deviceInfo() {
  return {{"product", "halvorn"},     {"releaseProduct", "halvorn"}, {"updaterProtocol", 2},
          {"sw_version", " 2.0.0 "},  {"bootstrap_version", " 1.1 "}, {"ota_state", "idle"},
          {"targetPlatform", " rpi5 "}, {"ota_http_port", 8890},      {"controller_id", "rdk-0123456789abcdef"},
          {"busy_reason", nullptr},   {"arch", "aarch64"}};
}

// The order of the handlers matters: the migration exception is also a FormatException, so the
// general handler placed first would catch it and hide the difference.
template <typename Record, typename Describe>
QString readOrError(const ordered_json& json, Describe describe) {
  try {
    return describe(Record::fromJson(json));
  } catch (const core::DeviceUpdaterMigrationRequired&) {
    return QStringLiteral("<migration signal>");
  } catch (const platform::FormatException& e) {
    return QString::fromUtf8(e.what());
  }
}

TEST(DeviceOtaInfoTest, Table) {
  // Expected as a plain format error with this text. Had fromJson thrown the migration exception,
  // readOrError would return "<migration signal>" and the row would fail.
  const QString migrate = QStringLiteral("设备需要先完成产品升级程序迁移");
  const ordered_json base = deviceInfo();
  // Numbers are judged per field: updaterProtocol takes 2.0 but not "2", while ota_http_port takes
  // " 8890 " but not 8890.0. The row with both versions unusable names sw_version, so that one is
  // checked first.
  struct Case {
    ordered_json json;
    QString result;  // swVersion|product|bootstrapVersion|targetPlatform|controllerId, or the error
  } cases[] = {
      {base, "2.0.0|halvorn|1.1|rpi5|rdk-0123456789abcdef"},
      {edited(base, {{"product", "humanoid"}, {"releaseProduct", "humanoid"}, {"updaterProtocol", 2.0},
                     {"ota_http_port", " 8890 "}, {"controller_id", 17}}),
       "2.0.0|humanoid|1.1|rpi5|17"},
      {edited(base, {{"targetPlatform", "rdk-x5"}, {"controller_id", nullptr}}), "2.0.0|halvorn|1.1|rdk-x5|-"},
      {edited(base, {{"updaterProtocol", kRemove}}), migrate},
      {edited(base, {{"updaterProtocol", 3}}), migrate},
      {edited(base, {{"updaterProtocol", "2"}}), migrate},
      {edited(base, {{"releaseProduct", "humanoid"}}), migrate},
      {edited(base, {{"product", "other"}, {"releaseProduct", "other"}}), migrate},
      {edited(base, {{"sw_version", " "}, {"bootstrap_version", kRemove}}), "设备缺少 sw_version"},
      {edited(base, {{"bootstrap_version", 1}}), "设备缺少 bootstrap_version"},
      {edited(base, {{"ota_state", ""}}), "设备缺少 ota_state"},
      {edited(base, {{"targetPlatform", "rpi4"}}), "设备缺少合法 targetPlatform"},
      {edited(base, {{"ota_http_port", 0}}), "设备缺少合法 ota_http_port"},
      {edited(base, {{"ota_http_port", "0x22"}}), "设备缺少合法 ota_http_port"},
      {edited(base, {{"ota_http_port", 8890.0}}), "设备缺少合法 ota_http_port"},
      {edited(base, {{"ota_http_port", kRemove}}), "设备缺少合法 ota_http_port"},
  };
  int row = 0;
  for (const Case& c : cases) {
    const QString got = readOrError<DeviceOtaInfo>(c.json, [](const DeviceOtaInfo& i) {
      return i.swVersion + "|" + i.product + "|" + i.bootstrapVersion + "|" + i.targetPlatform + "|" +
             i.controllerId.value_or("-");
    });
    EXPECT_EQ(got, c.result) << "row " << row;
    ++row;
  }
}

TEST(LegacyDeviceOtaInfoTest, Table) {
  // One text for every defect. This reader is stricter than the current one in places: " rpi5" is
  // refused, not trimmed, and a numeric controller_id is an error where 17 became "17" above.
  const QString incomplete = QStringLiteral("设备升级信息不完整，无法自动迁移");
  const ordered_json base = {{"sw_version", "1.9.0"}, {"bootstrap_version", "0.9"}, {"targetPlatform", "rpi5"},
                             {"controller_id", "rdk-0123456789abcdef"}};
  struct Case {
    ordered_json json;
    QString result;
  } cases[] = {
      {base, "1.9.0|rpi5|rdk-0123456789abcdef"},
      {edited(base, {{"controller_id", nullptr}}), "1.9.0|rpi5|-"},
      {edited(base, {{"sw_version", ""}}), incomplete},
      {edited(base, {{"bootstrap_version", kRemove}}), incomplete},
      {edited(base, {{"targetPlatform", " rpi5"}}), incomplete},
      {edited(base, {{"controller_id", 7}}), incomplete},
  };
  for (const Case& c : cases) {
    const QString got = readOrError<LegacyDeviceOtaInfo>(c.json, [](const LegacyDeviceOtaInfo& i) {
      return i.swVersion + "|" + i.targetPlatform + "|" + i.controllerId.value_or("-");
    });
    EXPECT_EQ(got, c.result) << c.json.dump();
  }
}

TEST(DeviceUpdaterMigrationRequiredTest, IsAFormatErrorCarryingTheLegacyRecord) {
  const LegacyDeviceOtaInfo legacy{"1.9.0", "rdk-x5", std::nullopt};
  try {
    // Caught by reference to the base, which keeps the thrown object whole, so the cast below can
    // still reach the legacy record.
    throw core::DeviceUpdaterMigrationRequired(legacy);
  } catch (const platform::FormatException& e) {
    EXPECT_STREQ(e.what(), "设备需要先完成产品升级程序迁移");
    const auto* signal = dynamic_cast<const core::DeviceUpdaterMigrationRequired*>(&e);
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->legacyInfo(), legacy);
  }
}

}  // namespace
