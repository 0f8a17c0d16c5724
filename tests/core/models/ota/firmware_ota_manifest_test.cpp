/*
 * Checks the reading of a firmware manifest for one product and board, the merging of release
 * notes, and the update status that a device reports. Manifest tests change a valid manifest,
 * either at its top level or inside the rpi5 component through withComponent(), and compare fields
 * or the exact error text. Many rejection rows depend on the order of the checks, so reordering
 * them in the reader changes which message an input with several faults gives.
 */
#include "core/models/ota/device_ota_status.h"
#include "core/models/ota/firmware_ota_manifest.h"
#include "../model_test_util.h"
#include "platform/text/errors.h"

#include <gtest/gtest.h>

using core::FirmwareOtaManifest;
using platform::ordered_json;

namespace {

// Has 64 digits in mixed case, so the test can see that the checksum is stored in lower case.
const std::string kFirmwareSha = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// The text fields with spaces around them must come out trimmed, while size is a real integer, the
// only form the firmware reader accepts here.
ordered_json rpi5Component() {
  return {{"targetPlatform", "rpi5"}, {"name", " kestrix-rpi "}, {"arch", " aarch64 "},
          {"sha256", " " + kFirmwareSha + " "},  {"size", 123456},         {"url", " https://updates.example/rpi.tar.gz "}};
}

// The rdk-x5 component has only a platform and a name, yet reading for rpi5 succeeds: the
// remaining fields are required only of the component for the requested board. The notes mix a
// padded, an empty, a non-text and a repeated entry.
ordered_json baseFirmwareManifest() {
  return {{"product", "halvorn"},
          {"channel", "hardware-halvorn"},
          {"version", " 2.1.0 "},
          {"components",
           ordered_json::array({{{"targetPlatform", "rdk-x5"}, {"name", "kestrix-rdk-x5"}}, rpi5Component()})},
          {"releaseNotes", ordered_json::array({" 修复 ", "", 3, "修复"})},
          {"changelog", {{"en", "Fixes"}, {"fr", "Corrections"}, {"zh", "修复"}}},
          {"minBootstrapVersion", " 1.0.0 "}};
}

// The base manifest whose rpi5 component has `changes`.
ordered_json withComponent(std::initializer_list<std::pair<const char*, ordered_json>> changes) {
  // Index 1 is the rpi5 component in baseFirmwareManifest(), so the order of the components there
  // must not change without changing this.
  ordered_json manifest = baseFirmwareManifest();
  manifest["components"][1] = edited(rpi5Component(), changes);
  return manifest;
}

// Like readError() for the app manifest, but the product is fixed to "halvorn", and the platform
// can vary because some rows ask for another board.
QString firmwareReadError(const ordered_json& json, const QString& platform = QStringLiteral("rpi5")) {
  try {
    FirmwareOtaManifest::fromJson(json, QStringLiteral("halvorn"), platform);
    return QStringLiteral("<accepted>");
  } catch (const platform::FormatException& e) {
    return QString::fromUtf8(e.what());
  }
}

TEST(FirmwareOtaManifestTest, ReadsTheBoardsComponent) {
  const FirmwareOtaManifest m =
      FirmwareOtaManifest::fromJson(baseFirmwareManifest(), QStringLiteral("halvorn"), QStringLiteral("rpi5"));
  EXPECT_EQ(m.product, "halvorn");
  EXPECT_EQ(m.targetVersion, "2.1.0");
  EXPECT_EQ(m.componentName, "kestrix-rpi");
  EXPECT_EQ(m.targetPlatform, "rpi5");
  EXPECT_EQ(m.arch, "aarch64");
  EXPECT_EQ(m.sha256, QString::fromStdString(kFirmwareSha).toLower());
  EXPECT_EQ(m.size, 123456);
  EXPECT_EQ(m.url, "https://updates.example/rpi.tar.gz");
  // The padded note is trimmed, and the empty entry, the number and the repeat are dropped. The
  // changelog then adds English and French, as its Chinese text is already listed.
  EXPECT_EQ(m.releaseNotes, (QStringList{"修复", "Fixes", "Corrections"}));
  EXPECT_EQ(m.minBootstrapVersion, "1.0.0");
  // The name joins the component name, the target version and a fixed extension, using the trimmed
  // values.
  EXPECT_EQ(m.packageFileName(), "kestrix-rpi-2.1.0.tar.gz");

  // The snake-case minimum base version stands in for an absent or null camel-case one.
  const ordered_json snake = edited(baseFirmwareManifest(), {{"minBootstrapVersion", nullptr}, {"min_bootstrap_version", "0.9"}});
  EXPECT_EQ(FirmwareOtaManifest::fromJson(snake, "halvorn", "rpi5").minBootstrapVersion, "0.9");
  // A product with "_" maps to a channel with "-".
  const ordered_json other = edited(baseFirmwareManifest(), {{"product", "halvorn_pro"}, {"channel", "hardware-halvorn-pro"}});
  EXPECT_EQ(FirmwareOtaManifest::fromJson(other, "halvorn_pro", "rpi5").product, "halvorn_pro");
}

TEST(FirmwareOtaManifestTest, RejectionsInCheckOrder) {
  const ordered_json base = baseFirmwareManifest();
  // Taken from the base so that a manifest can be built with a valid component for the other board
  // only.
  const ordered_json rdk = base["components"][0];
  // Rows with two faults fix the order: product and channel come before the components, the
  // platform name comes before them too, and the version comes before the component name. The
  // version may have up to 128 characters, so 128 passes and 129 fails. The size must be a
  // positive integer that fits a signed 64-bit value: 5.0, "12" and 18446744073709551615 are all
  // refused. A blank minBootstrapVersion is an error even if the snake-case key is set, as only
  // null or absence falls back.
  struct Case {
    ordered_json json;
    QString platform;
    QString error;
  } cases[] = {
      {edited(base, {{"product", "humanoid"}}), "rpi5", "固件产品或更新渠道不匹配"},
      {edited(base, {{"channel", "hardware_halvorn"}}), "rpi5", "固件产品或更新渠道不匹配"},
      {edited(base, {{"channel", kRemove}, {"components", kRemove}}), "rpi5", "固件产品或更新渠道不匹配"},
      {edited(base, {{"components", kRemove}}), "rpi4", "不支持的 OTA 目标平台: rpi4"},
      {edited(base, {{"components", kRemove}}), "rpi5", "OTA manifest 缺少 components"},
      {edited(base, {{"components", ordered_json::object()}}), "rpi5", "OTA manifest 缺少 components"},
      // A malformed component for another board fails the reading for this one too.
      {edited(base, {{"components", ordered_json::array({rpi5Component(), "x"})}}), "rpi5",
       "OTA manifest component 格式错误"},
      {edited(base, {{"components", ordered_json::array({rpi5Component(), rpi5Component()})}}), "rpi5",
       "OTA manifest 存在重复 targetPlatform: rpi5"},
      {edited(base, {{"components", ordered_json::array({rdk})}}), "rpi5", "OTA manifest 缺少 rpi5 组件"},
      {edited(base, {{"components", ordered_json::array({rpi5Component()})}}), "rdk-x5", "OTA manifest 缺少 rdk-x5 组件"},
      {edited(base, {{"version", "  "}}), "rpi5", "OTA manifest 缺少合法 version"},
      {edited(base, {{"version", 2}}), "rpi5", "OTA manifest 缺少合法 version"},
      {edited(base, {{"version", "-2.1"}}), "rpi5", "OTA manifest 缺少合法 version"},
      {edited(base, {{"version", "2.1 beta"}}), "rpi5", "OTA manifest 缺少合法 version"},
      {edited(base, {{"version", "2.1\n0"}}), "rpi5", "OTA manifest 缺少合法 version"},
      {edited(base, {{"version", std::string(129, 'a')}}), "rpi5", "OTA manifest 缺少合法 version"},
      {edited(base, {{"version", std::string(128, 'a')}}), "rpi5", "<accepted>"},
      {edited(withComponent({{"name", "kestrix-rdk-x5"}}), {{"version", ""}}), "rpi5", "OTA manifest 缺少合法 version"},
      {withComponent({{"name", "kestrix-rdk-x5"}}), "rpi5", "OTA manifest 的 rpi5 组件必须命名为 kestrix-rpi"},
      {withComponent({{"name", kRemove}}), "rpi5", "OTA manifest 的 rpi5 组件必须命名为 kestrix-rpi"},
      {withComponent({{"arch", " "}}), "rpi5", "OTA manifest 缺少 arch"},
      {withComponent({{"sha256", kFirmwareSha.substr(1)}}), "rpi5", "OTA manifest 缺少合法 SHA256"},
      {withComponent({{"sha256", std::string(64, 'g')}}), "rpi5", "OTA manifest 缺少合法 SHA256"},
      {withComponent({{"size", 0}}), "rpi5", "OTA manifest 缺少合法 size"},
      {withComponent({{"size", 1.5}}), "rpi5", "OTA manifest 缺少合法 size"},
      {withComponent({{"size", 5.0}}), "rpi5", "OTA manifest 缺少合法 size"},
      {withComponent({{"size", "12"}}), "rpi5", "OTA manifest 缺少合法 size"},
      {withComponent({{"size", 18446744073709551615ULL}}), "rpi5", "OTA manifest 缺少合法 size"},
      {withComponent({{"size", 1}, {"url", " "}}), "rpi5", "OTA manifest 缺少 url"},
      {withComponent({{"url", "http://updates.example/rpi.tar.gz"}}), "rpi5",
       "OTA manifest url 无效: http://updates.example/rpi.tar.gz"},
      {withComponent({{"url", " https:///rpi.tar.gz "}}), "rpi5", "OTA manifest url 无效:  https:///rpi.tar.gz "},
      {edited(base, {{"minBootstrapVersion", kRemove}}), "rpi5", "OTA manifest 缺少 minBootstrapVersion"},
      {edited(base, {{"minBootstrapVersion", " "}, {"min_bootstrap_version", "1.0"}}), "rpi5",
       "OTA manifest 缺少 minBootstrapVersion"},
  };
  int row = 0;
  for (const Case& c : cases) {
    // The row number is the only label, so a row inserted in the middle shifts the numbers
    // reported for those after it.
    EXPECT_EQ(firmwareReadError(c.json, c.platform), c.error) << "row " << row;
    ++row;
  }
}

TEST(FirmwareOtaManifestTest, ReleaseNotesMerge) {
  // Listed notes come first, then the changelog, with blanks, values that are not text and repeats
  // dropped. In a changelog by language, English comes ahead of Japanese although the JSON has
  // them the other way round. A changelog that is plain text counts as one note, and a
  // "releaseNotes" that is not a list is ignored without an error.
  struct Case {
    ordered_json json;
    QStringList notes;
  } cases[] = {
      {ordered_json::object(), {}},
      {{{"releaseNotes", {" a ", "a", "", " ", true, "b"}}}, {"a", "b"}},
      {{{"releaseNotes", "not a list"}, {"changelog", "  c  "}}, {"c"}},
      {{{"releaseNotes", {"zh text"}}, {"changelog", {{"ja", "ja text"}, {"en", "en text"}, {"zh", " zh text "}}}},
       {"zh text", "en text", "ja text"}},
      {{{"changelog", {{"en", " "}, {"de", 3}, {"fr", "fr"}}}}, {"fr"}},
      {{{"changelog", "   "}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(core::mergeReleaseNotes(c.json), c.notes) << c.json.dump();
}

TEST(DeviceOtaStatusTest, Table) {
  // The error field is optional and lenient: the number 42 becomes the text "42", and null means
  // no error. The state is strict, so a number or blank text counts as missing.
  struct Case {
    ordered_json json;
    QString result;  // state|currentVersion|error, or the format error
  } cases[] = {
      {{{"state", " applying "}, {"currentVersion", " 2.0.0 "}}, "applying|2.0.0|-"},
      {{{"state", "failed"}, {"currentVersion", "2.0.0"}, {"error", 42}, {"targetVersion", "2.1.0"}},
       "failed|2.0.0|42"},
      {{{"state", "success"}, {"currentVersion", "2.1.0"}, {"error", nullptr}}, "success|2.1.0|-"},
      {{{"state", " "}, {"currentVersion", "2.0.0"}}, "设备缺少 OTA state"},
      {{{"state", 1}, {"currentVersion", "2.0.0"}}, "设备缺少 OTA state"},
      {{{"state", "applying"}}, "设备缺少 currentVersion"},
  };
  for (const Case& c : cases) {
    QString got;
    try {
      const auto s = core::DeviceOtaStatus::fromJson(c.json);
      got = s.state + "|" + s.currentVersion + "|" + s.error.value_or("-");
    } catch (const platform::FormatException& e) {
      got = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(got, c.result) << c.json.dump();
  }
  // Version and error are held constant, so the result can depend only on the state.
  const auto terminal = [](const char* state) { return core::DeviceOtaStatus{state, "1", {}}.isTerminal(); };
  // A failed rollback also ends the update, while "uploaded" does not, since applying is still to
  // come. "idle" is not terminal either, although nothing is running.
  for (const char* state : {"success", "failed", "rolled_back", "rollback_failed"}) EXPECT_TRUE(terminal(state)) << state;
  for (const char* state : {"uploading", "uploaded", "applying", "idle"}) EXPECT_FALSE(terminal(state)) << state;
}

}  // namespace
