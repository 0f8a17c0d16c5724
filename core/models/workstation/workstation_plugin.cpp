/*
 * Reads the plugin catalog and the records of installed plugins, and writes those records back to
 * JSON. A catalog is read from the top down: catalog, manifest, platform channel, package, entry.
 * Each level checks its own fields, and an exception at any level fails the whole read. Afterwards
 * a manifest answers whether it suits a GUI version and which package fits a platform and
 * architecture. The entry reader is shared by catalog packages and installed records, so a change
 * to its rules also affects records already stored.
 */
#include "core/models/workstation/workstation_plugin.h"

#include "core/models/ota/architecture_key.h"
#include "core/models/ota/ota_version.h"
#include "core/models/ota/update_fields.h"
#include "platform/async/clock.h"
#include "platform/text/errors.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace core {
namespace {

using platform::ordered_json;

// Marked as not returning, so callers can use a checked value straight after the call, and a
// function may end with it instead of a return.
[[noreturn]] void rejectPlugin(const QString& message) { throw platform::FormatException(message); }

// A string whose trimmed text is not empty, trimmed; else format error `label` + " 缺失".
QString requirePluginText(const ordered_json& json, std::string_view key, const QString& label) {
  const auto text = nonBlankString(json, key);
  if (!text) rejectPlugin(label + QStringLiteral(" 缺失"));
  return *text;
}

QString requirePluginText(const ordered_json& json, std::string_view key) {
  // The key itself serves as the label in the error text. The length is passed along because a
  // string_view need not end in a zero byte.
  return requirePluginText(json, key, QString::fromUtf8(key.data(), qsizetype(key.size())));
}

std::optional<std::int64_t> optionalDateTime(const ordered_json& json, std::string_view key) {
  const auto text = nonBlankString(json, key);
  // A blank or non-string time counts as absent and is not an error.
  if (!text) return std::nullopt;
  return platform::parseIsoMicros(*text);
}

// Present and not null.
const ordered_json* givenPluginMember(const ordered_json& json, std::string_view key) {
  const auto* value = platform::findKey(json, key);
  // Optional members are fetched through this, so an explicit null reads the same as a missing
  // key.
  return value == nullptr || value->is_null() ? nullptr : value;
}

bool wholeMatch(const QRegularExpression& pattern, const QString& text) {
  // A match anywhere in the text would satisfy this call, so the patterns must carry their own \A
  // and \z. \z is stricter than "$", which also matches before a final line break.
  return pattern.match(text).hasMatch();
}

bool isSemanticVersionText(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(\A(\d+)\.(\d+)\.(\d+)(-([0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*))?(\+([0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*))?\z)"));
  return wholeMatch(pattern, text);
}

bool isHealthUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  const QString host = url.host().toLower();
  if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost") && host != QLatin1String("::1")) {
    return false;
  }
  // Without a port in the address the scheme's default is used, 443 or 80, and the test passes. An
  // explicit port 0 fails.
  return url.port(scheme == QLatin1String("https") ? 443 : 80) > 0;
}

std::optional<OtaVersion> tryParseVersion(const QString& text) {
  try {
    // The exception becomes an empty result, so the manifest reader can raise its own message and
    // the compatibility check can simply answer no.
    return OtaVersion::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text under `key` of an object, or nothing; the member is kept in the JSON form as written.
void putOptional(ordered_json& json, const char* key, const std::optional<QString>& value) {
  // An absent value leaves the key out instead of writing null. Reading it back through
  // nonBlankString gives no value again.
  if (value) json[key] = platform::toJsonString(*value);
}

}  // namespace

QString jsonValue(WorkstationPluginCategory value) {
  switch (value) {
    // These texts are the catalog's spelling and are also what the reverse lookup compares with,
    // so changing one changes which catalogs are accepted.
    case WorkstationPluginCategory::coreWorkstation: return QStringLiteral("core_workstation");
    case WorkstationPluginCategory::nativeHelper: return QStringLiteral("native_helper");
    case WorkstationPluginCategory::optionalBackend: return QStringLiteral("optional_backend");
  }
  return {};
}

QString label(WorkstationPluginCategory value) {
  switch (value) {
    case WorkstationPluginCategory::coreWorkstation: return QStringLiteral("工作台功能");
    case WorkstationPluginCategory::nativeHelper: return QStringLiteral("工具");
    case WorkstationPluginCategory::optionalBackend: return QStringLiteral("增强功能");
  }
  return {};
}

WorkstationPluginCategory workstationPluginCategoryFromJsonValue(const QString& text) {
  // The search goes through jsonValue, so each spelling is kept in one place. A new category must
  // be added to this list as well, or its text will be rejected as unknown.
  for (const auto value : {WorkstationPluginCategory::coreWorkstation, WorkstationPluginCategory::nativeHelper,
                           WorkstationPluginCategory::optionalBackend}) {
    if (jsonValue(value) == text) return value;
  }
  rejectPlugin(QStringLiteral("未知插件分类: ") + text);
}

QString label(WorkstationPluginRuntimeStatus value) {
  switch (value) {
    case WorkstationPluginRuntimeStatus::notInstalled: return QStringLiteral("未安装");
    case WorkstationPluginRuntimeStatus::installed: return QStringLiteral("已安装");
    case WorkstationPluginRuntimeStatus::installing: return QStringLiteral("安装中");
    case WorkstationPluginRuntimeStatus::running: return QStringLiteral("运行中");
    case WorkstationPluginRuntimeStatus::starting: return QStringLiteral("启动中");
    case WorkstationPluginRuntimeStatus::stopping: return QStringLiteral("停止中");
    case WorkstationPluginRuntimeStatus::uninstalling: return QStringLiteral("卸载中");
    case WorkstationPluginRuntimeStatus::updateAvailable: return QStringLiteral("可更新");
    case WorkstationPluginRuntimeStatus::incompatible: return QStringLiteral("版本不兼容");
    case WorkstationPluginRuntimeStatus::error: return QStringLiteral("异常");
  }
  // Reached when the value matches none of the cases; the label is then empty.
  return {};
}

bool isValidWorkstationPluginId(const QString& text) {
  // One leading character plus up to 63 more gives a length of 1 to 64. The first must be a
  // lower-case letter or digit, so ".tool" and "Tool" both fail.
  static const QRegularExpression pattern(QStringLiteral(R"(\A[a-z0-9][a-z0-9._-]{0,63}\z)"));
  return wholeMatch(pattern, text);
}

bool isValidWorkstationPluginVersion(const QString& text) { return isSemanticVersionText(text); }

// ---- entry -------------------------------------------------------------------------------

WorkstationPluginEntry WorkstationPluginEntry::fromJson(const ordered_json& json) {
  WorkstationPluginEntry entry;
  // The required fields come first, so a missing command is reported ahead of any fault in the
  // optional members below.
  entry.command = requirePluginText(json, "command", QStringLiteral("entry.command"));
  const QString health = requirePluginText(json, "healthUrl", QStringLiteral("entry.healthUrl"));
  if (!isHealthUrl(health)) rejectPlugin(QStringLiteral("healthUrl 无效: ") + health);
  entry.healthUrl = QUrl(health, QUrl::StrictMode);

  if (const auto* args = givenPluginMember(json, "args")) {
    if (!args->is_array()) rejectPlugin(QStringLiteral("entry.args 格式错误"));
    for (const auto& element : *args) {
      // Anything that is not a string becomes empty text and falls into the same error as a blank
      // one. Arguments are stored trimmed, so spaces around them are lost.
      const QString text = element.is_string() ? platform::fromJsonString(element).trimmed() : QString();
      if (text.isEmpty()) rejectPlugin(QStringLiteral("entry.args 只能包含非空字符串"));
      entry.args.append(text);
    }
  }

  if (const auto* environment = givenPluginMember(json, "environment")) {
    if (!environment->is_object()) rejectPlugin(QStringLiteral("entry.environment 格式错误"));
    static const QRegularExpression namePattern(QStringLiteral(R"(\A[A-Za-z_][A-Za-z0-9_]*\z)"));
    // Names that are the same once trimmed keep the first one's place and the last one's value;
    // found through an index, so that a catalog with many variables reads in linear time.
    QHash<QString, qsizetype> positions;
    positions.reserve(qsizetype(environment->size()));
    for (const auto& [key, value] : environment->items()) {
      const QString name = platform::fromUtf8Text(key).trimmed();
      // The name is checked after trimming, and the value must be a string: 8080 as a number fails
      // while "8080" passes. Values are neither trimmed nor required to have content, unlike
      // arguments.
      if (!wholeMatch(namePattern, name) || !value.is_string()) rejectPlugin(QStringLiteral("entry.environment 包含无效键值"));
      QString text = platform::fromJsonString(value);
      // With the keys "A", "B" and " A " holding 1, 2 and 3, the third finds position 0 and
      // overwrites it. The result is A=3, then B=2.
      const auto found = positions.constFind(name);
      if (found != positions.constEnd()) {
        entry.environment[*found].second = std::move(text);
      } else {
        // The index is recorded before the append, while the current size is still the position
        // that the new pair will take. Swapping these two lines would store positions that are one
        // too high.
        positions.insert(name, entry.environment.size());
        entry.environment.emplace_back(name, std::move(text));
      }
    }
  }

  if (const auto* timeout = givenPluginMember(json, "startupTimeoutSeconds")) {
    std::optional<std::int64_t> seconds;
    // The timeout may be a number or numeric text, so 30 and "30" both work. 30.0 does not,
    // because jsonInt64 refuses floats.
    if (timeout->is_string()) {
      seconds = platform::tryParseInt(platform::fromJsonString(*timeout));
    } else {
      seconds = jsonInt64(*timeout);
    }
    // The empty case is tested before the value is read. Both ends are allowed: 1 and 300 pass, 0
    // and 301 fail. After this the cast to int cannot lose anything.
    if (!seconds || *seconds < 1 || *seconds > 300) rejectPlugin(QStringLiteral("startupTimeoutSeconds 必须在 1 到 300 之间"));
    entry.startupTimeoutSeconds = int(*seconds);
  }
  entry.workingDirectory = nonBlankString(json, "workingDirectory");
  return entry;
}

ordered_json WorkstationPluginEntry::toJson() const {
  ordered_json json = ordered_json::object();
  json["command"] = platform::toJsonString(command);
  // The argument list is written even when empty, whereas an empty environment is left out. The
  // reader accepts either form.
  json["args"] = ordered_json::array();
  for (const QString& arg : args) json["args"].push_back(platform::toJsonString(arg));
  json["healthUrl"] = platform::toJsonString(healthUrl.toString());
  putOptional(json, "workingDirectory", workingDirectory);
  if (!environment.empty()) {
    // Built as one member list: a catalog may give an entry many thousand variables.
    std::vector<std::pair<std::string, ordered_json>> variables;
    variables.reserve(std::size_t(environment.size()));
    // Entries built by fromJson hold each name once, so the member list has no repeated keys for
    // them.
    for (const auto& [name, value] : environment) variables.emplace_back(name.toStdString(), platform::toJsonString(value));
    json["environment"] = platform::jsonObjectOf(std::move(variables));
  }
  if (startupTimeoutSeconds) json["startupTimeoutSeconds"] = *startupTimeoutSeconds;
  return json;
}

// ---- package -----------------------------------------------------------------------------

WorkstationPluginPackageInfo WorkstationPluginPackageInfo::fromJson(const ordered_json& json) {
  WorkstationPluginPackageInfo package;
  // The address is held as text until the entry has been checked, so a package that lacks both
  // reports the missing entry first.
  const auto url = nonBlankString(json, "url");
  package.localDirectory = nonBlankString(json, "localDirectory");
  // Lower case gives the digest one stored form, whichever case the catalog used. Its length and
  // digits are checked further down, and just for remote packages.
  if (const auto sha = nonBlankString(json, "sha256")) package.sha256 = sha->toLower();

  const auto* entry = platform::findKey(json, "entry");
  if (entry == nullptr || !entry->is_object()) rejectPlugin(QStringLiteral("插件包缺少 entry"));
  if (url) {
    const QUrl parsed(*url, QUrl::StrictMode);
    // Relative addresses such as "plugins/a.zip" parse correctly but have no scheme, so the scheme
    // needs its own test.
    if (!parsed.isValid() || parsed.scheme().isEmpty()) rejectPlugin(QStringLiteral("插件包下载地址无效: ") + *url);
    package.url = parsed;
  }
  // Together these two checks leave exactly one source: a download address or a local directory.
  if (!url && !package.localDirectory) rejectPlugin(QStringLiteral("插件包必须提供 url 或 localDirectory"));
  if (url && package.localDirectory) rejectPlugin(QStringLiteral("插件包不能同时提供 url 和 localDirectory"));

  // An unreadable size does not fail at this point; it leaves the field empty. Whether that
  // matters depends on the source, which the block below decides.
  if (const auto* size = platform::findKey(json, "size")) {
    if (size->is_string()) {
      package.size = platform::tryParseInt(platform::fromJsonString(*size));
    } else if (const auto value = jsonInt64(*size); value && *value >= 1) {
      package.size = value;
    }
  }
  // A download must state its digest and a size of at least 1. A local directory needs neither,
  // and a digest given for one is kept without a format check.
  if (url) {
    if (!package.sha256 || !isSha256Hex(*package.sha256)) rejectPlugin(QStringLiteral("远程插件包必须提供合法 SHA256"));
    // The sign is tested again because a size given as text skips the "at least 1" test above: "0"
    // arrives here as 0 and is rejected.
    if (!package.size || *package.size <= 0) rejectPlugin(QStringLiteral("远程插件包必须提供合法 size"));
  }
  package.entry = WorkstationPluginEntry::fromJson(*entry);
  return package;
}

// ---- platform channel --------------------------------------------------------------------

std::optional<QString> WorkstationPluginPlatformChannel::normalizeArchKey(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return normalizeArchitectureKey(*text);
}

std::optional<WorkstationPluginPackageInfo> WorkstationPluginPlatformChannel::resolveForArch(
    const QString& archKey) const {
  // The default package and the variants go in together, so the choice between them is made in the
  // shared function and not here.
  return choosePackageForArchitecture(defaultPackage, variants, archKey);
}

WorkstationPluginPlatformChannel WorkstationPluginPlatformChannel::fromJson(const ordered_json& json) {
  WorkstationPluginPlatformChannel channel;
  // The channel object doubles as its own default package, with "entry" and "url" lying beside
  // "variants". Presence alone counts here, so "entry": null is read as a package and fails there
  // instead of being ignored.
  if (platform::findKey(json, "entry") != nullptr) channel.defaultPackage = WorkstationPluginPackageInfo::fromJson(json);
  if (const auto* variants = givenPluginMember(json, "variants")) {
    if (!variants->is_object()) rejectPlugin(QStringLiteral("平台插件 variants 格式错误"));
    for (const auto& [key, value] : variants->items()) {
      // Architecture names are stored as the catalog spells them, in catalog order.
      const QString arch = platform::fromUtf8Text(key);
      if (!value.is_object()) rejectPlugin(QStringLiteral("平台变体 ") + arch + QStringLiteral(" 格式错误"));
      channel.variants.emplace_back(arch, WorkstationPluginPackageInfo::fromJson(value));
    }
  }
  // An empty "variants" object is no substitute for a default package: a channel with neither
  // would have nothing to install.
  if (!channel.defaultPackage && channel.variants.empty()) rejectPlugin(QStringLiteral("平台插件缺少 entry 或 variants"));
  return channel;
}

// ---- manifest ----------------------------------------------------------------------------

std::optional<WorkstationPluginPackageInfo> WorkstationPluginManifest::resolveForPlatform(
    const QString& archKey, const QString& platformKey) const {
  for (const auto& [key, channel] : platforms) {
    // The platform key must match exactly. Once it does, that channel's answer is final, even if
    // it has no package for the architecture.
    if (key == platformKey) return channel.resolveForArch(archKey);
  }
  return std::nullopt;
}

bool WorkstationPluginManifest::isCompatibleWithGuiVersion(const QString& guiVersion) const {
  const auto running = tryParseVersion(guiVersion);
  // A running version that cannot be parsed is compatible with nothing, even when the manifest
  // sets no bounds.
  if (!running) return false;
  if (minGuiVersion) {
    const auto minimum = tryParseVersion(*minGuiVersion);
    // Both bounds are inclusive, and one that cannot be parsed counts as not met. Pre-releases
    // sort low, so 2.0.0-rc.1 does not satisfy a minimum of 2.0.0.
    if (!minimum || running->compareTo(*minimum) < 0) return false;
  }
  if (maxGuiVersion) {
    const auto maximum = tryParseVersion(*maxGuiVersion);
    if (!maximum || running->compareTo(*maximum) > 0) return false;
  }
  return true;
}

WorkstationPluginManifest WorkstationPluginManifest::fromJson(const ordered_json& json) {
  WorkstationPluginManifest manifest;
  // All five texts must be present before any of them is checked for form, so a missing category
  // is reported ahead of an invalid pluginId.
  manifest.pluginId = requirePluginText(json, "pluginId");
  manifest.name = requirePluginText(json, "name");
  manifest.version = requirePluginText(json, "version");
  manifest.description = requirePluginText(json, "description");
  const QString category = requirePluginText(json, "category");
  if (!isValidWorkstationPluginId(manifest.pluginId)) rejectPlugin(QStringLiteral("pluginId 无效: ") + manifest.pluginId);
  if (!isValidWorkstationPluginVersion(manifest.version)) rejectPlugin(QStringLiteral("插件版本无效: ") + manifest.version);
  const auto* platforms = platform::findKey(json, "platforms");
  // An empty object is refused like a missing one, since such a plugin could not be resolved for
  // any platform.
  if (platforms == nullptr || !platforms->is_object() || platforms->empty()) {
    rejectPlugin(manifest.pluginId + QStringLiteral(" 缺少 platforms"));
  }
  std::optional<OtaVersion> bounds[2];
  const char* boundKeys[2] = {"minGuiVersion", "maxGuiVersion"};
  for (int i = 0; i < 2; ++i) {
    const auto text = nonBlankString(json, boundKeys[i]);
    // A blank or non-string bound counts as no bound. Text that is there but cannot be parsed
    // rejects the manifest, so a typing error does not silently lift the limit.
    if (!text) continue;
    bounds[i] = tryParseVersion(*text);
    if (!bounds[i]) rejectPlugin(QString::fromLatin1(boundKeys[i]) + QStringLiteral(" 无效: ") + *text);
    (i == 0 ? manifest.minGuiVersion : manifest.maxGuiVersion) = *text;
  }
  // Equal bounds are allowed and tie the plugin to a single GUI version. The parsed forms are
  // compared because plain text would put "2.10.0" before "2.9.0".
  if (bounds[0] && bounds[1] && bounds[0]->compareTo(*bounds[1]) > 0) {
    rejectPlugin(QStringLiteral("minGuiVersion 不能高于 maxGuiVersion"));
  }
  manifest.category = workstationPluginCategoryFromJsonValue(category);
  manifest.summary = nonBlankString(json, "summary");
  // Null passes as absent. Any other kind but a list raises a TypeError, as a non-object platform
  // does below, so callers can meet two kinds of exception from one manifest.
  if (const auto* notes = givenPluginMember(json, "releaseNotes"); notes != nullptr && !notes->is_array()) {
    throw platform::TypeError(QStringLiteral("releaseNotes: expected a List, got ") +
                              QString::fromLatin1(platform::kindName(*notes)));
  }
  for (const auto& [key, value] : platforms->items()) {
    const QString platformKey = platform::fromUtf8Text(key);
    if (!value.is_object()) {
      throw platform::TypeError(QStringLiteral("platforms.") + platformKey + QStringLiteral(": expected a Map, got ") +
                                QString::fromLatin1(platform::kindName(value)));
    }
    manifest.platforms.emplace_back(platformKey, WorkstationPluginPlatformChannel::fromJson(value));
  }
  return manifest;
}

// ---- catalog -----------------------------------------------------------------------------

WorkstationPluginCatalog WorkstationPluginCatalog::fromJsonString(const QString& text) {
  return fromJson(platform::decodeJson(text));
}

WorkstationPluginCatalog WorkstationPluginCatalog::fromJson(const ordered_json& json) {
  if (!json.is_object()) rejectPlugin(QStringLiteral("插件 catalog 格式错误"));
  const auto* plugins = platform::findKey(json, "plugins");
  if (plugins == nullptr || !plugins->is_array()) rejectPlugin(QStringLiteral("插件 catalog 缺少 plugins"));
  WorkstationPluginCatalog catalog;
  // Counted from 1 for the message: a bad second element is reported as item 2.
  int n = 0;
  for (const auto& element : *plugins) {
    ++n;
    if (!element.is_object()) rejectPlugin(QStringLiteral("插件 catalog 第 ") + QString::number(n) + QStringLiteral(" 项格式错误"));
    // One invalid plugin fails the whole catalog, because the exception is not caught here.
    catalog.plugins.push_back(WorkstationPluginManifest::fromJson(element));
  }
  // Read last, so faults in the plugins are reported ahead of anything wrong with the time.
  catalog.generatedAtMicros = optionalDateTime(json, "generatedAt");
  return catalog;
}

// ---- installed record --------------------------------------------------------------------

InstalledWorkstationPluginRecord InstalledWorkstationPluginRecord::copyWith(std::optional<QString> newInstallDir,
                                                                            std::optional<std::int64_t> newLastStarted,
                                                                            LastErrorUpdate newLastError) const {
  // Works on a copy and leaves this record unchanged. For the directory and the start time an
  // empty argument means "keep", so neither can be cleared through this call.
  InstalledWorkstationPluginRecord copy = *this;
  if (newInstallDir) copy.installDir = *newInstallDir;
  if (newLastStarted) copy.lastStartedAtMicros = newLastStarted;
  // The variant separates "leave the error alone" from "set it". When it holds an optional, that
  // optional is copied even if empty, which is how an old error is cleared.
  if (const auto* value = std::get_if<std::optional<QString>>(&newLastError)) copy.lastError = *value;
  return copy;
}

InstalledWorkstationPluginRecord InstalledWorkstationPluginRecord::fromJson(const ordered_json& json) {
  InstalledWorkstationPluginRecord record;
  record.pluginId = requirePluginText(json, "pluginId");
  // Any text that is not blank will do; the semantic version pattern used for manifests is not
  // applied to stored records.
  record.version = requirePluginText(json, "version");
  record.installDir = requirePluginText(json, "installDir");
  const auto* entry = platform::findKey(json, "entry");
  if (entry == nullptr || !entry->is_object()) {
    // A missing entry is named "Null" here because there is no JSON value to ask for its kind.
    throw platform::TypeError(QStringLiteral("entry: expected a Map, got ") +
                              QString::fromLatin1(entry == nullptr ? "Null" : platform::kindName(*entry)));
  }
  record.entry = WorkstationPluginEntry::fromJson(*entry);
  // A record without an install time gets the current time. Until it is written back, each read
  // gives a different value.
  record.installedAtMicros = optionalDateTime(json, "installedAt").value_or(platform::clock().wallMicros());
  record.sourceLabel = nonBlankString(json, "sourceLabel");
  record.lastStartedAtMicros = optionalDateTime(json, "lastStartedAt");
  record.lastError = nonBlankString(json, "lastError");
  return record;
}

ordered_json InstalledWorkstationPluginRecord::toJson() const {
  ordered_json json = ordered_json::object();
  json["pluginId"] = platform::toJsonString(pluginId);
  json["version"] = platform::toJsonString(version);
  json["installDir"] = platform::toJsonString(installDir);
  json["entry"] = entry.toJson();
  // Times are held as microseconds and written as ISO text in UTC, the form that optionalDateTime
  // reads back. The install time is written unconditionally, so a reloaded record does not fall
  // back to the clock.
  json["installedAt"] = platform::toJsonString(platform::isoUtcMicros(installedAtMicros));
  putOptional(json, "sourceLabel", sourceLabel);
  if (lastStartedAtMicros) json["lastStartedAt"] = platform::toJsonString(platform::isoUtcMicros(*lastStartedAtMicros));
  putOptional(json, "lastError", lastError);
  return json;
}

}  // namespace core
