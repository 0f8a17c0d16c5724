/*
 * Reads the firmware manifest for one product and target platform and refuses one that does not
 * fit them. FirmwareOtaManifest::fromJson checks product, channel and platform first, then lets
 * pickComponent select the platform's single component. Name, arch, checksum, size and url come
 * from that component, while version, release notes and bootstrap version come from the top level.
 * The first failed check throws, so no partial manifest is returned. mergeReleaseNotes also serves
 * the desktop manifest reader, so a change to it affects both.
 */
#include "core/models/ota/firmware_ota_manifest.h"

#include "core/models/ota/update_fields.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"


namespace core {
namespace {

using platform::ordered_json;

[[noreturn]] void rejectFirmwareManifest(const QString& message) { throw platform::FormatException(message); }

bool stringEquals(const ordered_json& object, std::string_view key, const QString& expected) {
  const auto* value = platform::findKey(object, key);
  // There is no trimming or case folding; a missing value or one that is not text counts as
  // unequal.
  return value != nullptr && value->is_string() && platform::fromJsonString(*value) == expected;
}

bool isAsciiAlnum(QChar c) {
  // QChar::isLetterOrNumber would not do here, as it also accepts letters and digits outside
  // ASCII.
  return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
         (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// One to 128 characters of letters, digits, ".", "_" and "-", starting with a letter or digit.
bool isReleaseIdentifier(const QString& text) {
  if (text.isEmpty() || text.size() > 128) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // Separators pass from the second character on: "1.0_a" is accepted, ".1" is not. The version
    // becomes part of packageFileName, and this set keeps slashes and spaces out of it.
    if (!isAsciiAlnum(c) && (i == 0 || (c != QLatin1Char('.') && c != QLatin1Char('_') && c != QLatin1Char('-')))) {
      return false;
    }
  }
  return true;
}

const ordered_json& pickComponent(const ordered_json& json, const QString& platform) {
  const auto* components = platform::findKey(json, "components");
  if (components == nullptr || !components->is_array()) rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少 components"));
  // The whole list is checked before the choice, so a malformed element is refused even when it
  // follows the matching one.
  for (const auto& element : *components) {
    if (!element.is_object()) rejectFirmwareManifest(QStringLiteral("OTA manifest component 格式错误"));
  }
  const ordered_json* chosen = nullptr;
  for (const auto& element : *components) {
    if (!stringEquals(element, "targetPlatform", platform)) continue;
    // The loop goes on after a match in order to find a second one; stopping early would let the
    // order of the array decide between duplicates.
    if (chosen != nullptr) rejectFirmwareManifest(QStringLiteral("OTA manifest 存在重复 targetPlatform: ") + platform);
    chosen = &element;
  }
  if (chosen == nullptr) rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少 ") + platform + QStringLiteral(" 组件"));
  return *chosen;
}

}  // namespace

QString requiredFirmwareComponentName(const QString& targetPlatform) {
  if (targetPlatform == QLatin1String("rpi5")) return QStringLiteral("kestrix-rpi");
  if (targetPlatform == QLatin1String("rdk-x5")) return QStringLiteral("kestrix-rdk-x5");
  // An empty name marks an unsupported platform, which FirmwareOtaManifest::fromJson turns into a
  // rejection.
  return {};
}

QStringList mergeReleaseNotes(const ordered_json& json) {
  QStringList notes;
  const auto add = [&notes](const QString& text) {
    const QString trimmed = text.trimmed();
    // Trimming comes before the duplicate test, so " Fixed " and "Fixed" give one note, at the
    // place of the first.
    if (!trimmed.isEmpty() && !notes.contains(trimmed)) notes.append(trimmed);
  };
  if (const auto* list = platform::findKey(json, "releaseNotes"); list != nullptr && list->is_array()) {
    for (const auto& element : *list) {
      if (element.is_string()) add(platform::fromJsonString(element));
    }
  }
  if (const auto* changelog = platform::findKey(json, "changelog"); changelog != nullptr) {
    if (changelog->is_string()) {
      add(platform::fromJsonString(*changelog));
    } else if (changelog->is_object()) {
      // These two languages come first whatever their place in the JSON. The loop below skips them
      // and adds the others in document order.
      for (const char* language : {"zh", "en"}) {
        if (const auto text = nonBlankString(*changelog, language)) add(*text);
      }
      for (const auto& [key, value] : changelog->items()) {
        if (key == "zh" || key == "en" || !value.is_string()) continue;
        add(platform::fromJsonString(value));
      }
    }
  }
  return notes;
}

QString FirmwareOtaManifest::packageFileName() const {
  return componentName + QLatin1Char('-') + targetVersion + QStringLiteral(".tar.gz");
}

FirmwareOtaManifest FirmwareOtaManifest::fromJson(const ordered_json& json, const QString& product,
                                                  const QString& targetPlatform) {
  // replace() changes its string in place, so it works on a copy of `product`. A product "arm_x"
  // gives the channel "hardware-arm-x".
  const QString channel = QStringLiteral("hardware-") + QString(product).replace(QLatin1Char('_'), QLatin1Char('-'));
  if (!stringEquals(json, "product", product) || !stringEquals(json, "channel", channel)) {
    rejectFirmwareManifest(QStringLiteral("固件产品或更新渠道不匹配"));
  }
  const QString required = requiredFirmwareComponentName(targetPlatform);
  if (required.isEmpty()) rejectFirmwareManifest(QStringLiteral("不支持的 OTA 目标平台: ") + targetPlatform);
  // This is a reference into `json`, not a copy.
  const ordered_json& component = pickComponent(json, targetPlatform);

  FirmwareOtaManifest manifest;
  manifest.product = product;
  manifest.targetPlatform = targetPlatform;

  const auto version = nonBlankString(json, "version");
  if (!version || !isReleaseIdentifier(*version)) rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少合法 version"));
  manifest.targetVersion = *version;

  const auto* name = platform::findKey(component, "name");
  if (name == nullptr || !name->is_string() || platform::fromJsonString(*name).trimmed() != required) {
    rejectFirmwareManifest(QStringLiteral("OTA manifest 的 ") + targetPlatform + QStringLiteral(" 组件必须命名为 ") + required);
  }
  manifest.componentName = required;

  const auto arch = nonBlankString(component, "arch");
  if (!arch) rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少 arch"));
  manifest.arch = *arch;

  const auto sha256 = nonBlankString(component, "sha256");
  if (!sha256 || !isSha256Hex(*sha256)) {
    rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少合法 SHA256"));
  }
  // Upper-case digits are accepted but stored in lower case, so equal checksums compare equal as
  // text.
  manifest.sha256 = sha256->toLower();

  const auto* sizeValue = platform::findKey(component, "size");
  // The value goes straight to jsonInt64, without the decimal text form that the desktop manifest
  // also takes.
  const auto size = sizeValue == nullptr ? std::nullopt : jsonInt64(*sizeValue);
  if (!size || *size < 1) rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少合法 size"));
  manifest.size = *size;

  const auto url = nonBlankString(component, "url");
  if (!url) rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少 url"));
  if (!httpsAddress(*url)) {
    rejectFirmwareManifest(QStringLiteral("OTA manifest url 无效: ") + platform::fromJsonString(*platform::findKey(component, "url")));
  }
  manifest.url = *url;

  manifest.releaseNotes = mergeReleaseNotes(json);

  const auto* minimum = platform::findKey(json, "minBootstrapVersion");
  // The second spelling is used only when the first is missing or null. A blank
  // minBootstrapVersion is therefore refused even if min_bootstrap_version holds a value.
  const char* minimumKey = minimum == nullptr || minimum->is_null() ? "min_bootstrap_version" : "minBootstrapVersion";
  const auto bootstrap = nonBlankString(json, minimumKey);
  if (!bootstrap) rejectFirmwareManifest(QStringLiteral("OTA manifest 缺少 minBootstrapVersion"));
  manifest.minBootstrapVersion = *bootstrap;
  return manifest;
}

}  // namespace core
