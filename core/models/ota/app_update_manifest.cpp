/*
 * Turns an update manifest into a checked AppUpdateManifest and finds the package for a platform
 * and architecture in it. AppUpdateManifest::fromJson splits and checks the version first, then
 * reads platforms, notes and build number; the release version is compared with the version and
 * build number, so it has to come after both. Packages come from a "platforms" object or else from
 * a "components" array, and both forms end as PlatformUpdateChannel entries. A failed check
 * throws, so no partly read manifest reaches the caller. Afterwards channelFor gives the channel
 * of a platform and resolveForArch the package within it.
 */
#include "core/models/ota/app_update_manifest.h"

#include "core/models/ota/architecture_key.h"
#include "core/models/ota/firmware_ota_manifest.h"
#include "core/models/ota/ota_version.h"
#include "core/models/ota/update_fields.h"
#include "platform/text/errors.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/utf.h"

#include <exception>

namespace core {
namespace {

using platform::ordered_json;

[[noreturn]] void reject(const QString& message) { throw platform::FormatException(message); }

// Present and not null.
const ordered_json* given(const ordered_json& object, std::string_view key) {
  const auto* value = platform::findKey(object, key);
  // Treating null like a missing key lets callers test one pointer for both.
  return value == nullptr || value->is_null() ? nullptr : value;
}

// A JSON integer, or a text that reads as a decimal integer; else no value.
std::optional<std::int64_t> integerOrText(const ordered_json& value) {
  if (value.is_string()) return platform::tryParseInt(platform::fromJsonString(value));
  return jsonInt64(value);
}

// A value of the manifest as a notice shows it: on one line, at most 40 characters.
QString shownValue(const QString& text) {
  constexpr qsizetype kShown = 40;
  const QString cut = platform::cutUtf16(text, kShown);
  // Comparing the sizes adds the ellipsis only when the cut removed something.
  return platform::controlCharactersAsSpaces(cut) + (cut.size() < text.size() ? QStringLiteral("…") : QString());
}

// The operating system named by a component's "arch" text, or empty.
QString platformKeyOf(const QString& arch) {
  // Matches by substring, so "Windows-x64" and "windows_arm64" both give "windows" and the
  // processor part is dropped.
  const QString text = arch.trimmed().toLower();
  if (text.contains(QLatin1String("windows"))) return QStringLiteral("windows");
  if (text.contains(QLatin1String("linux"))) return QStringLiteral("linux");
  if (text.contains(QLatin1String("macos")) || text.contains(QLatin1String("darwin")) ||
      text.contains(QLatin1String("osx"))) {
    return QStringLiteral("macos");
  }
  if (text.contains(QLatin1String("android"))) return QStringLiteral("android");
  if (text.contains(QLatin1String("ios"))) return QStringLiteral("ios");
  return {};
}

// A "platforms" value that is missing or no object leads on to "components", but an empty object
// is an error and no reason to fall back. Keys of "platforms" are kept as written, while
// components get the names that platformKeyOf returns.
std::vector<std::pair<QString, PlatformUpdateChannel>> readPlatforms(const ordered_json& json) {
  std::vector<std::pair<QString, PlatformUpdateChannel>> out;
  if (const auto* platforms = platform::findKey(json, "platforms"); platforms != nullptr && platforms->is_object()) {
    for (const auto& [key, value] : platforms->items()) {
      const QString name = QString::fromStdString(key);
      if (!value.is_object()) reject(QStringLiteral("平台 ") + name + QStringLiteral(" 的更新信息格式错误"));
      out.emplace_back(name, PlatformUpdateChannel::fromJson(value));
    }
    if (out.empty()) reject(QStringLiteral("更新清单 platforms 不能为空"));
    return out;
  }
  const auto* components = platform::findKey(json, "components");
  if (components == nullptr || !components->is_array()) reject(QStringLiteral("更新清单缺少 platforms/components"));
  const auto* defaultArch = platform::findKey(json, "arch");
  for (const auto& element : *components) {
    if (!element.is_object()) reject(QStringLiteral("更新组件格式错误"));
    const ordered_json* arch = given(element, "arch");
    // A component without its own arch takes the one at the top level of the manifest.
    if (arch == nullptr) arch = defaultArch;
    // Components with no usable arch text or with an unknown system are skipped, so entries for
    // other targets do not fail the manifest. Their url and size are not checked, because
    // PlatformUpdateInfo::fromJson runs only after the platform is known.
    if (arch == nullptr || !arch->is_string()) continue;
    const QString key = platformKeyOf(platform::fromJsonString(*arch));
    if (key.isEmpty()) continue;
    PlatformUpdateChannel channel;
    channel.defaultPackage = PlatformUpdateInfo::fromJson(element);
    // A later element for the same platform replaces an earlier one.
    const auto existing = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == key; });
    if (existing != out.end()) {
      // Assigning in place keeps the entry's position, so the order is that of first appearance.
      existing->second = std::move(channel);
    } else {
      out.emplace_back(key, std::move(channel));
    }
  }
  // Reached with an empty list when the array was empty or each element was skipped; this keeps
  // the rule that `platforms` is never empty.
  if (out.empty()) reject(QStringLiteral("更新清单缺少可识别平台组件"));
  return out;
}

}  // namespace

PlatformUpdateInfo PlatformUpdateInfo::fromJson(const ordered_json& json) {
  const auto url = nonBlankString(json, "url");
  if (!url) reject(QStringLiteral("更新链接缺失"));
  if (!httpsAddress(*url)) {
    // The key is looked up again to show the url as written, not the trimmed copy. It is known to
    // exist, since nonBlankString has just returned a value for it.
    reject(QStringLiteral("更新链接无效: ") + platform::fromJsonString(*platform::findKey(json, "url")));
  }
  if (const auto* sha256 = given(json, "sha256")) {
    if (!sha256->is_string() || !isSha256Hex(platform::fromJsonString(*sha256).trimmed())) {
      reject(QStringLiteral("更新包 SHA256 无效"));
    }
  }
  PlatformUpdateInfo info;
  info.url = *url;
  if (const auto* size = given(json, "size")) {
    // Both 1024 and "1024" are accepted. An absent or null size leaves the field without a value,
    // while 0 or an unreadable text is rejected.
    const auto bytes = integerOrText(*size);
    if (!bytes || *bytes <= 0) reject(QStringLiteral("更新包 size 无效"));
    info.size = bytes;
  }
  return info;
}

PlatformUpdateChannel PlatformUpdateChannel::fromJson(const ordered_json& json) {
  PlatformUpdateChannel channel;
  // The test is for the key alone, so a null or blank url is rejected in
  // PlatformUpdateInfo::fromJson even when variants are given.
  if (json.is_object() && json.contains("url")) channel.defaultPackage = PlatformUpdateInfo::fromJson(json);
  if (const auto* variants = given(json, "variants")) {
    if (!variants->is_object()) reject(QStringLiteral("平台 variants 格式错误"));
    for (const auto& [key, value] : variants->items()) {
      const QString name = QString::fromStdString(key);
      if (!value.is_object()) reject(QStringLiteral("平台变体 ") + name + QStringLiteral(" 的更新信息格式错误"));
      channel.variants.emplace_back(name, PlatformUpdateInfo::fromJson(value));
    }
  }
  if (!channel.defaultPackage && channel.variants.empty()) reject(QStringLiteral("平台更新信息缺少 url 或 variants"));
  return channel;
}

std::optional<PlatformUpdateInfo> PlatformUpdateChannel::resolveForArch(const QString& architecture) const {
  return choosePackageForArchitecture(defaultPackage, variants, architecture);
}

const PlatformUpdateChannel* AppUpdateManifest::channelFor(const QString& platformKey) const {
  for (const auto& [key, channel] : platforms) {
    // The match is exact, including case. The pointer refers into `platforms` and is valid only
    // while that vector is neither changed nor destroyed.
    if (key == platformKey) return &channel;
  }
  return nullptr;
}

AppUpdateManifest AppUpdateManifest::fromJson(const ordered_json& json) {
  const auto versionText = nonBlankString(json, "version");
  if (!versionText) reject(QStringLiteral("更新清单缺少 version"));

  // "2.0.1+1005": the text after the last "+" is the build number, unless the "+" is the
  // first or the last character.
  AppUpdateManifest manifest;
  manifest.version = *versionText;
  std::optional<std::int64_t> suffixBuild;
  const qsizetype plus = manifest.version.lastIndexOf(QLatin1Char('+'));
  // For "2.0.1+1005" `plus` is 5, the suffix is "1005" and the version becomes "2.0.1". In
  // "2.0.1+" the sign is the last character, so it stays in the version and goes on to
  // OtaVersion::parse.
  if (plus > 0 && plus < manifest.version.size() - 1) {
    suffixBuild = platform::tryParseInt(manifest.version.mid(plus + 1));
    if (!suffixBuild || *suffixBuild < 0) reject(QStringLiteral("更新清单 version 中的 build number 无效"));
    manifest.version.truncate(plus);
  }
  // The parsed value is dropped, as the call only checks the form. The rethrow has to stay inside
  // the catch block, because std::throw_with_nested captures the exception being handled there.
  try {
    OtaVersion::parse(manifest.version);
  } catch (const platform::FormatException&) {
    // The operator's words name the field and its value; the reader's own go with them.
    std::throw_with_nested(platform::FormatException(QStringLiteral("更新清单 version “") + shownValue(*versionText) +
                                                     QStringLiteral("” 不是有效的版本号")));
  }

  manifest.platforms = readPlatforms(json);
  manifest.releaseNotes = mergeReleaseNotes(json);

  const auto* buildNumber = given(json, "buildNumber");
  const auto explicitBuild = buildNumber == nullptr ? std::nullopt : integerOrText(*buildNumber);
  // An explicit number wins over the suffix: "2.0.1+1005" with buildNumber 1006 gives 1006. The
  // suffix is used when buildNumber is absent, null or not readable as an integer.
  manifest.buildNumber = explicitBuild ? explicitBuild : suffixBuild;
  // The suffix has already passed its sign check, so a negative number here is the explicit one.
  // Without a buildNumber key the manifest may end up with no build number at all.
  if (buildNumber != nullptr && (!manifest.buildNumber || *manifest.buildNumber < 0)) {
    reject(QStringLiteral("更新清单 buildNumber 无效"));
  }

  // The four-part release version spells the same release: its first three parts are the
  // version and the build number is patch × 1000 + fourth part.
  if (const auto* releaseVersion = given(json, "releaseVersion")) {
    if (!releaseVersion->is_string()) reject(QStringLiteral("更新清单 releaseVersion 无效"));
    const QString text = platform::fromJsonString(*releaseVersion);
    bool consistent = false;
    try {
      const OtaVersion release = OtaVersion::parse(text);
      const auto& parts = release.parts();
      consistent = !release.semanticVersion() && parts[3] <= 999 && release.platformVersion() == manifest.version &&
                   manifest.buildNumber == parts[2] * 1000 + parts[3];
    } catch (const platform::FormatException&) {
      // A text that cannot be parsed gets the same message as one that does not match.
      consistent = false;
    }
    if (!consistent) reject(QStringLiteral("四段发布版本与安装包版本不一致"));
    manifest.releaseVersion = text;
  }

  const auto* published = given(json, "publishedAt");
  if (published == nullptr) published = platform::findKey(json, "release_date");
  // The date is optional: a value that is not text is passed over without an error.
  if (published != nullptr && published->is_string()) {
    manifest.publishedAtMicros = platform::parseIsoMicros(platform::fromJsonString(*published));
  }
  return manifest;
}

}  // namespace core
