#pragma once

// The desktop update manifest: the published desktop release and, per operating system, the
// packages to download, per processor architecture where they differ.

#include "platform/text/json_fwd.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace core {

// One downloadable package.
struct PlatformUpdateInfo {
  QString url;                      // https address with a host (trimmed)
  std::optional<std::int64_t> size;  // bytes, positive

  // Format errors: "更新链接缺失", "更新链接无效: " + url as written, "更新包 SHA256 无效",
  // "更新包 size 无效". A "sha256" is checked for its form only and not kept.
  static PlatformUpdateInfo fromJson(const platform::ordered_json& json);

  bool operator==(const PlatformUpdateInfo&) const = default;
};

// The packages of one operating system: a default one and/or one per architecture key (as
// written in the manifest, in its order). At least one of the two is there.
struct PlatformUpdateChannel {
  std::optional<PlatformUpdateInfo> defaultPackage;
  std::vector<std::pair<QString, PlatformUpdateInfo>> variants;

  // The package for `architecture`: without variants the default one; else the first variant
  // whose normalised key equals the normalised architecture; else the variant "universal",
  // "all" or "any" (in this order, exact keys); else the default one (may be none).
  std::optional<PlatformUpdateInfo> resolveForArch(const QString& architecture) const;

  // Format errors: those of the packages, "平台 variants 格式错误", "平台变体 " + key +
  // " 的更新信息格式错误", "平台更新信息缺少 url 或 variants".
  static PlatformUpdateChannel fromJson(const platform::ordered_json& json);

  bool operator==(const PlatformUpdateChannel&) const = default;
};

struct AppUpdateManifest {
  QString version;                            // without a build suffix
  std::optional<std::int64_t> buildNumber;    // >= 0
  std::optional<QString> releaseVersion;      // four-part, tied to version and build number
  std::optional<std::int64_t> publishedAtMicros;  // since the epoch
  QStringList releaseNotes;
  // Platform key (as written) -> channel, in manifest order; never empty.
  std::vector<std::pair<QString, PlatformUpdateChannel>> platforms;

  const PlatformUpdateChannel* channelFor(const QString& platformKey) const;

  // Reads the manifest object. Every rejection is a platform::FormatException with its user
  // text (version, platforms, release version and build number checks; see the source). A
  // version that is no version ("更新清单 version “2.0” 不是有效的版本号") carries the version
  // reader's own error nested (std::nested_exception), for the log.
  static AppUpdateManifest fromJson(const platform::ordered_json& json);

  bool operator==(const AppUpdateManifest&) const = default;
};

}  // namespace core
