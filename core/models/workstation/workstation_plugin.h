#pragma once

// The workstation's capability packages ("能力包") as the remote catalog offers them and as the
// installed-plugin registry records them. Values are immutable and made only by their readers;
// a reader fails with the first rule that a document breaks (platform::FormatException with the
// user text, platform::TypeError where a value has the wrong JSON kind) and returns nothing
// partial.

#include "platform/text/json_fwd.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace core {

enum class WorkstationPluginCategory { coreWorkstation, nativeHelper, optionalBackend };

// "core_workstation", "native_helper", "optional_backend".
QString jsonValue(WorkstationPluginCategory value);
// "工作台功能", "工具", "增强功能".
QString label(WorkstationPluginCategory value);
// The member whose JSON value is exactly `text`; else format error "未知插件分类: " + text.
WorkstationPluginCategory workstationPluginCategoryFromJsonValue(const QString& text);

enum class WorkstationPluginRuntimeStatus {
  notInstalled,
  installed,
  installing,
  running,
  starting,
  stopping,
  uninstalling,
  updateAvailable,
  incompatible,
  error,
};

// "未安装", "已安装", "安装中", "运行中", "启动中", "停止中", "卸载中", "可更新", "版本不兼容", "异常".
QString label(WorkstationPluginRuntimeStatus value);

// How a package is started and watched.
struct WorkstationPluginEntry {
  QString command;  // may hold "${bundleRoot}" and "${stateRoot}"
  QStringList args;  // each trimmed and not empty
  QUrl healthUrl;    // http(s) on 127.0.0.1, localhost or [::1], port above 0
  std::optional<QString> workingDirectory;
  // Document order, names unique. Shared on copy: a catalog may give an entry many thousand
  // variables, and entries are copied into every state and view that shows the package.
  QList<std::pair<QString, QString>> environment;
  std::optional<int> startupTimeoutSeconds;              // 1..300

  // Format errors: "entry.command 缺失", "entry.healthUrl 缺失", "healthUrl 无效: " + text,
  // "entry.args 格式错误", "entry.args 只能包含非空字符串", "entry.environment 格式错误",
  // "entry.environment 包含无效键值", "startupTimeoutSeconds 必须在 1 到 300 之间".
  static WorkstationPluginEntry fromJson(const platform::ordered_json& json);
  // "command", "args", "healthUrl", then "workingDirectory", "environment" (when not empty) and
  // "startupTimeoutSeconds" where present.
  platform::ordered_json toJson() const;

  bool operator==(const WorkstationPluginEntry&) const = default;
};

// One installable package: a remote archive (url, sha256, size) or a local folder.
struct WorkstationPluginPackageInfo {
  std::optional<QUrl> url;
  std::optional<QString> sha256;  // lower-cased
  std::optional<std::int64_t> size;
  std::optional<QString> localDirectory;
  WorkstationPluginEntry entry;

  bool isLocalDirectory() const { return localDirectory && !localDirectory->trimmed().isEmpty(); }

  // Format errors, in check order: "插件包缺少 entry", "插件包下载地址无效: " + url,
  // "插件包必须提供 url 或 localDirectory", "插件包不能同时提供 url 和 localDirectory",
  // "远程插件包必须提供合法 SHA256", "远程插件包必须提供合法 size", then the entry's.
  static WorkstationPluginPackageInfo fromJson(const platform::ordered_json& json);

  bool operator==(const WorkstationPluginPackageInfo&) const = default;
};

// What one platform offers: the package the platform object describes itself, and/or one per
// architecture key (as written, document order).
struct WorkstationPluginPlatformChannel {
  std::optional<WorkstationPluginPackageInfo> defaultPackage;
  std::vector<std::pair<QString, WorkstationPluginPackageInfo>> variants;

  static std::optional<QString> normalizeArchKey(const std::optional<QString>& text);
  // Without variants the default package; else the first variant whose key normalises like
  // `archKey`; else the variant "universal", "all" or "any"; else the default (may be none).
  std::optional<WorkstationPluginPackageInfo> resolveForArch(const QString& archKey) const;

  // Format errors: the packages', "平台插件 variants 格式错误", "平台变体 " + key + " 格式错误",
  // "平台插件缺少 entry 或 variants".
  static WorkstationPluginPlatformChannel fromJson(const platform::ordered_json& json);

  bool operator==(const WorkstationPluginPlatformChannel&) const = default;
};

// One package as the catalog offers it.
struct WorkstationPluginManifest {
  QString pluginId;  // also its folder name on disk
  QString name;
  QString version;   // semantic version; also the folder name of this version
  WorkstationPluginCategory category = WorkstationPluginCategory::coreWorkstation;
  QString description;
  std::optional<QString> summary;
  std::optional<QString> minGuiVersion;
  std::optional<QString> maxGuiVersion;
  std::vector<std::pair<QString, WorkstationPluginPlatformChannel>> platforms;  // document order

  // The package for `platformKey` and `archKey`; none when the catalog has no such platform.
  // (The catalog keys platforms by operating system; the caller names the running one.)
  std::optional<WorkstationPluginPackageInfo> resolveForPlatform(const QString& archKey,
                                                                 const QString& platformKey) const;
  // Both bounds inclusive (OtaVersion order); a version that does not parse is incompatible.
  bool isCompatibleWithGuiVersion(const QString& guiVersion) const;

  static WorkstationPluginManifest fromJson(const platform::ordered_json& json);

  bool operator==(const WorkstationPluginManifest&) const = default;
};

struct WorkstationPluginCatalog {
  std::optional<std::int64_t> generatedAtMicros;
  std::vector<WorkstationPluginManifest> plugins;

  // Text that is not JSON fails with the decoder's format error.
  static WorkstationPluginCatalog fromJsonString(const QString& text);
  static WorkstationPluginCatalog fromJson(const platform::ordered_json& json);

  bool operator==(const WorkstationPluginCatalog&) const = default;
};

// One record of the installed-plugin registry.
struct InstalledWorkstationPluginRecord {
  QString pluginId;
  QString version;
  QString installDir;  // absolute
  WorkstationPluginEntry entry;
  std::int64_t installedAtMicros = 0;  // UTC
  std::optional<QString> sourceLabel;  // "remote-archive", "local-directory", "rollback"
  std::optional<std::int64_t> lastStartedAtMicros;
  std::optional<QString> lastError;

  // Tells an omitted lastError from an explicit "no error".
  struct KeepLastError {};
  using LastErrorUpdate = std::variant<KeepLastError, std::optional<QString>>;

  InstalledWorkstationPluginRecord copyWith(std::optional<QString> installDir = std::nullopt,
                                            std::optional<std::int64_t> lastStartedAtMicros = std::nullopt,
                                            LastErrorUpdate lastError = KeepLastError{}) const;

  // "installedAt" missing or unreadable reads as the current time.
  static InstalledWorkstationPluginRecord fromJson(const platform::ordered_json& json);
  platform::ordered_json toJson() const;

  bool operator==(const InstalledWorkstationPluginRecord&) const = default;
};

// The plugin-id pattern: 1 to 64 of lower-case letters, digits, ".", "_", "-", starting with a
// letter or a digit.
bool isValidWorkstationPluginId(const QString& text);
// A semantic version: three decimal numbers, an optional pre-release after "-" and optional
// build data after "+" (dotted words of letters, digits and "-").
bool isValidWorkstationPluginVersion(const QString& text);

}  // namespace core
