/*
 * Keeps the on-disk side of capability packages: it reads and writes their registry, puts new
 * versions in place, deletes packages and switches back to an earlier version. An install checks
 * the manifest against the registry, fills a staging folder from a local directory or a downloaded
 * archive, swaps that folder into place and only then stores the record. Uninstall and rollback
 * work from the stored record and stop the package before they change anything. The blocking
 * registry, archive and copy work goes to background workers, while the coroutines fix the order
 * of the steps. Clients, limits and paths come from one shared state object, which the downloading
 * coroutine holds by its own pointer across its waits.
 */
#include "core/services/workstation/workstation_plugin_manager_service.h"

#include "core/communication/bounded_http.h"
#include "core/services/workstation/workstation_plugin_manager_state.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/communication/streamed_http_download.h"
#include "core/models/ota/architecture_key.h"
#include "core/models/ota/update_fields.h"
#include "core/services/app/app_build_info.h"
#include "core/services/https_client.h"
#include "platform/async/clock.h"
#include "platform/async/run_in_background.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>

#include <algorithm>

namespace core {

using platform::ordered_json;

// The cause is kept apart from the message and trimmed, so a cause made only of whitespace ends up
// empty.
WorkstationPluginManagerException::WorkstationPluginManagerException(const QString& message, QString cause)
    : std::runtime_error(message.toStdString()), cause_(std::move(cause).trimmed()) {}

namespace {

using plugin_detail::fail;
using plugin_detail::findRecord;
using plugin_detail::putRecord;
using plugin_detail::requirePluginId;

// A variable that is set but empty counts as missing. Without either one the working directory is
// used, and the data root then depends on where the application was started.
QString homeFolder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const QString value = qEnvironmentVariable(name);
    if (!value.isEmpty()) return value;
  }
  return QDir::currentPath();
}

// The indentation and the closing newline are part of the result, so they count in the size checks
// that callers make on it.
QByteArray indentedJson(const ordered_json& json) { return QByteArray::fromStdString(json.dump(2)) + '\n'; }

// Deletes a folder with its contents (or a file); nothing when it does not exist.
void removeTree(const QString& path) {
  const QFileInfo info(path);
  // exists() follows a link, so a link whose target is gone reports false; the second test lets
  // such a link still be deleted.
  if (!info.exists() && !info.isSymLink()) return;
  // A link to a folder takes the other branch: the link itself is removed and the contents of its
  // target stay.
  if (info.isDir() && !info.isSymLink()) {
    if (!QDir(path).removeRecursively()) throw FileSystemException(QStringLiteral("Cannot delete folder"), path);
  } else if (!QFile::remove(path)) {
    throw FileSystemException(QStringLiteral("Cannot delete file"), path);
  }
}

// Unlike QFileInfo::isDir() alone, this is false for a link that points to a folder.
bool isFolder(const QString& path) {
  const QFileInfo info(path);
  return info.isDir() && !info.isSymLink();
}

}  // namespace

WorkstationPluginManagerService::WorkstationPluginManagerService() : WorkstationPluginManagerService(Options{}) {}

WorkstationPluginManagerService::WorkstationPluginManagerService(Options options)
    : state_(std::make_shared<State>()) {
  state_->limits = options.limits;
  // The caller's choice comes first, then the detected platform, then "linux" when nothing was
  // detected.
  state_->platformKey = options.platformKey.value_or(appUpdatePlatformKey().value_or(QStringLiteral("linux")));
  state_->archKey = normalizeArchitectureKey(options.archKey.value_or(appUpdateArchitectureKey()));
  state_->dataRoot = QDir(homeFolder()).filePath(QStringLiteral(".kestrix"));
  state_->environment = options.environment.value_or(QProcessEnvironment::systemEnvironment());
  state_->client = createSharedHttpsClient(options.trustedAuthorities);
  // Health requests get a client of their own, apart from the download client, so the extra
  // authorities have to be set on it separately. The smart pointer takes ownership of the raw
  // pointer.
  state_->healthClient.reset(createDirectNetworkAccessManager());
  setHttpClientExtraAuthorities(*state_->healthClient, options.trustedAuthorities);
}

const WorkstationPluginArchiveLimits& WorkstationPluginManagerService::limits() const { return state_->limits; }
QString WorkstationPluginManagerService::currentArchKey() const { return state_->archKey; }
QString WorkstationPluginManagerService::currentPlatformKey() const { return state_->platformKey; }

QString WorkstationPluginManagerService::dataRootPath() const { return state_->dataRoot; }
QString WorkstationPluginManagerService::registryFilePath() const {
  return state_->dataRoot + QStringLiteral("/state/plugin-manager/registry.json");
}
QString WorkstationPluginManagerService::pluginsRootDirPath() const { return state_->dataRoot + QStringLiteral("/plugins"); }
// The id becomes a folder name unchanged, so it must be a checked one; installPlugin passes it
// through requirePluginId before it gets here.
QString WorkstationPluginManagerService::pluginStateDirPath(const QString& pluginId) const {
  return state_->dataRoot + QStringLiteral("/state/") + pluginId;
}

// ---- registry -------------------------------------------------------------------------------
// Files are read, decoded, encoded and written on workers: a registry or a "plugin.json" near
// its cap (an entry with many thousand variables) takes far longer than a frame, and an atomic
// replacement waits for the disk.

namespace {

// A state file's text within `limit` (blocking); `tooLarge` above it, `malformed` when it is
// not UTF-8.
QString readLimitedText(const QString& path, qint64 limit, const QString& tooLarge, const QString& malformed) {
  // Only the size and the encoding failures are reworded for the operator; others, such as a read
  // error, pass through as they are. Since no return follows the handlers, fail must always throw.
  try {
    return readFileStringWithLimit(path, limit);
  } catch (const FileSizeLimitException&) {
    fail(tooLarge);
  } catch (const platform::FormatException&) {
    fail(malformed);
  }
}

// Why a member of the registry could not be read, in the operator's words.
QString unreadableMemberReason(const QString& id, const ordered_json& value) {
  // An empty result means the member is readable. The checks go from shape to id to full decoding,
  // so the first one that fails gives the reason.
  if (!value.is_object()) return QStringLiteral("不是 JSON 对象");
  if (!isValidWorkstationPluginId(id)) return QStringLiteral("pluginId 无效: ") + id;
  // A trial decoding: the record is thrown away and only the exception's text matters. The caller
  // decodes again once it knows that this succeeds.
  try {
    (void)InstalledWorkstationPluginRecord::fromJson(value);
    return QString();
  } catch (const std::exception& error) {
    return platform::errorText(error);
  }
}

// A missing or blank file is an empty registry, not an error. A file that is not a JSON object, or
// has too many members, fails as a whole; a single bad member does not.
PluginRegistryContents readPluginRegistryContents(const QString& path) {
  PluginRegistryContents contents;
  if (!QFileInfo::exists(path)) return contents;
  const QString text = readLimitedText(path, kPluginRegistryMaxBytes, QStringLiteral("插件注册表文件过大"),
                                       QStringLiteral("插件注册表格式错误"));
  if (text.trimmed().isEmpty()) return contents;
  const auto json = platform::tryDecodeJson(text.toStdString());
  if (!json || !json->is_object()) fail(QStringLiteral("插件注册表格式错误"));
  // The cap counts every member of the file, including those that turn out to be unreadable below.
  if (json->size() > std::size_t(kPluginRegistryMaxRecords)) fail(QStringLiteral("插件注册表项目过多"));
  // A member that cannot be read (edited by hand) is left out and named; the others stay usable.
  for (const auto& [key, value] : json->items()) {
    const QString id = platform::fromUtf8Text(key);
    // The id is noted before the member is judged, so a skipped member keeps its place too when
    // the file is written again.
    contents.order.push_back(id);
    const QString reason = unreadableMemberReason(id, value);
    if (!reason.isEmpty()) {
      // The raw value is kept beside the reason because registryFileBytes writes it back
      // unchanged; without it the next save would erase what the operator had edited.
      contents.skipped.push_back({id, value, reason});
      continue;
    }
    // The record is filed under the member's key in the file, whatever id its value may hold.
    contents.records.emplace_back(id, InstalledWorkstationPluginRecord::fromJson(value));
  }
  return contents;
}

// Returns the readable records alone. The skipped members and the file's order are lost here, so a
// list obtained this way and saved with savePluginRegistry gives a file without the skipped
// members.
WorkstationPluginRegistry readPluginRegistryFile(const QString& path) { return readPluginRegistryContents(path).records; }

// The registry's file text: the records in their places, and the members that could not be read
// as they were written (unless a record of the same id replaced one), then new records. A
// registry that its reader would refuse (too many members, too many bytes) is never written: the
// save fails instead and the file stays as it was.
QByteArray registryFileBytes(const WorkstationPluginRegistry& registry, const PluginRegistryContents& kept = {}) {
  // A list of pairs, not a map, so that the members come out in the order they are added. With the
  // kept order a, b, c, where b was unreadable and c has been removed from the registry, and a new
  // record d, the list becomes a, b (raw), d.
  std::vector<std::pair<std::string, ordered_json>> members;
  members.reserve(registry.size() + kept.skipped.size());
  QSet<QString> written;
  for (const QString& id : kept.order) {
    if (written.contains(id)) continue;
    // A readable record wins over a skipped member of the same id, which is how a reinstall
    // replaces a broken entry. An id found in neither list adds nothing, and so a removed record
    // leaves the file.
    if (const auto* record = findRecord(registry, id)) {
      members.emplace_back(id.toStdString(), record->toJson());
      written.insert(id);
      continue;
    }
    for (const PluginRegistryContents::Skipped& member : kept.skipped) {
      if (member.id != id) continue;
      members.emplace_back(id.toStdString(), member.value);
      written.insert(id);
      break;
    }
  }
  // Adds the records that had no place in the file yet. When nothing was kept from an earlier
  // read, this loop writes the whole registry in list order.
  for (const auto& [id, record] : registry) {
    if (written.contains(id)) continue;
    members.emplace_back(id.toStdString(), record.toJson());
    written.insert(id);
  }
  // Unreadable members that were kept take up room as well, so the registry can be full with fewer
  // usable records than the cap.
  if (members.size() > std::size_t(kPluginRegistryMaxRecords)) {
    fail(QStringLiteral("插件注册表已满: 最多登记 ") + QString::number(kPluginRegistryMaxRecords) +
         QStringLiteral(" 个能力包"));
  }
  QByteArray bytes = indentedJson(platform::jsonObjectOf(std::move(members)));
  if (bytes.size() > kPluginRegistryMaxBytes) {
    fail(QStringLiteral("插件注册表已满: 登记后将超过 ") + QString::number(kPluginRegistryMaxBytes) +
         QStringLiteral(" 字节"));
  }
  return bytes;
}

// Fails as the registry's save would once `record` is stored, with room left for the start
// time that each record gets when its package is started.
void requireRegistryRoom(PluginRegistryContents contents, const InstalledWorkstationPluginRecord& record) {
  // The contents came by value, so the added record and the start times set below touch only this
  // copy.
  putRecord(contents.records, record);
  for (auto& [id, entry] : contents.records) {
    // The install time stands in for a start time because it is a value of the same kind and so
    // takes about the same space. Without it a registry could fit now and go over its byte cap at
    // the first start.
    if (!entry.lastStartedAtMicros) entry.lastStartedAtMicros = record.installedAtMicros;
  }
  // The bytes are dropped; the call is made for the exception it throws when a cap is passed.
  registryFileBytes(contents.records, contents);
}

// The fallback is used only when "entry" is absent or null. An entry that is present but malformed
// is an error, so a broken package does not silently run with other settings.
WorkstationPluginEntry readInstalledEntryFile(const QString& file, const WorkstationPluginEntry& fallback) {
  const QString text = readLimitedText(file, kPluginManifestFileMaxBytes, QStringLiteral("插件清单文件过大"),
                                       QStringLiteral("插件清单格式错误"));
  const auto json = platform::tryDecodeJson(text.toStdString());
  if (!json || !json->is_object()) fail(QStringLiteral("插件清单格式错误"));
  const auto* entry = platform::findKey(*json, "entry");
  if (entry == nullptr || entry->is_null()) return fallback;
  if (!entry->is_object()) fail(QStringLiteral("插件入口配置格式错误"));
  try {
    return WorkstationPluginEntry::fromJson(*entry);
  } catch (const std::exception& error) {
    fail(QStringLiteral("插件入口配置格式错误: ") + platform::errorText(error));
  }
}

// The "plugin.json" written for a package that brings none: two-space indentation, or compact
// where the indentation alone would take it past what its reader takes (a catalog within its
// own cap may give an entry so many variables that it does); refused when even that is too
// large.
QByteArray installedManifestBytes(const QString& pluginId, const QString& name, const QString& version,
                                  const WorkstationPluginEntry& entry) {
  // An ordered object keeps the keys in the order they are set here.
  ordered_json json = ordered_json::object();
  json["pluginId"] = platform::toJsonString(pluginId);
  json["name"] = platform::toJsonString(name);
  json["version"] = platform::toJsonString(version);
  json["entry"] = entry.toJson();
  QByteArray bytes = indentedJson(json);
  if (bytes.size() <= kPluginManifestFileMaxBytes) return bytes;
  // The compact form is tried only after the indented one proved too large, and it is measured
  // again with its newline before it is accepted.
  bytes = QByteArray::fromStdString(json.dump()) + '\n';
  if (bytes.size() <= kPluginManifestFileMaxBytes) return bytes;
  fail(QStringLiteral("插件入口配置过大: plugin.json 将超过 ") + QString::number(kPluginManifestFileMaxBytes) +
       QStringLiteral(" 字节"));
}

}  // namespace

QCoro::Task<WorkstationPluginRegistry> loadPluginRegistry(QString path) {
  co_return co_await platform::runInBackground([path] { return readPluginRegistryFile(path); });
}

// The text is built before the file is replaced, so a registry over a cap throws while the old
// file is still untouched. No kept members are passed here: what is not in the given list is not
// written.
QCoro::Task<void> savePluginRegistry(QString path, WorkstationPluginRegistry registry) {
  co_await platform::runInBackground(
      [path, registry = std::move(registry)] { replaceFileAtomically(path, registryFileBytes(registry)); });
}

QCoro::Task<PluginRegistryContents> loadPluginRegistryContents(QString path) {
  co_return co_await platform::runInBackground([path] { return readPluginRegistryContents(path); });
}

// The same contents serve twice, as the records to write and as the source of the order and the
// skipped members to preserve.
QCoro::Task<void> savePluginRegistryContents(QString path, PluginRegistryContents contents) {
  co_await platform::runInBackground([path, contents = std::move(contents)] {
    replaceFileAtomically(path, registryFileBytes(contents.records, contents));
  });
}

QString pluginRegistryProblemText(const QString& path, const PluginRegistryContents& contents) {
  if (contents.skipped.empty()) return QString();
  // At most three members are named, which keeps the message short. With five skipped, three are
  // listed and the suffix gives 5, the total and not the remaining two; with exactly three there
  // is no suffix.
  constexpr std::size_t kNamed = 3;
  QStringList named;
  for (std::size_t i = 0; i < contents.skipped.size() && i < kNamed; ++i) {
    const PluginRegistryContents::Skipped& member = contents.skipped[i];
    named.append(QStringLiteral("\"") + member.id + QStringLiteral("\"（") + member.reason + QStringLiteral("）"));
  }
  QString text = QStringLiteral("插件注册表 ") + path + QStringLiteral(" 中有无法读取的项目，已略过: ") +
                 named.join(QStringLiteral("；"));
  if (contents.skipped.size() > kNamed) {
    text += QStringLiteral(" 等 ") + QString::number(contents.skipped.size()) + QStringLiteral(" 项");
  }
  return text;
}

QCoro::Task<WorkstationPluginRegistry> WorkstationPluginManagerService::loadRegistry() {
  return loadPluginRegistry(registryFilePath());
}

QCoro::Task<void> WorkstationPluginManagerService::saveRegistry(WorkstationPluginRegistry registry) {
  return savePluginRegistry(registryFilePath(), std::move(registry));
}

QCoro::Task<WorkstationPluginEntry> WorkstationPluginManagerService::readInstalledEntry(
    QString file, WorkstationPluginPackageInfo fallback) {
  // Only the entry of the fallback package is carried to the worker; its other fields play no part
  // in the result.
  co_return co_await platform::runInBackground(
      [file, entry = std::move(fallback.entry)] { return readInstalledEntryFile(file, entry); });
}

// ---- install --------------------------------------------------------------------------------

void WorkstationPluginManagerService::validateRemotePackage(const WorkstationPluginPackageInfo& package) const {
  // A package without a URL becomes an empty one here, whose scheme is not "https", so it is
  // refused by the same test.
  const QUrl url = package.url.value_or(QUrl());
  if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) fail(QStringLiteral("远程插件包必须使用 HTTPS"));
  // The download relies on both values: it replaces a missing size by 0 and a missing digest by an
  // empty text instead of reporting them, so they have to be required here.
  if (!package.sha256 || !isLowerSha256Hex(*package.sha256) || !package.size || *package.size <= 0) {
    fail(QStringLiteral("远程插件包缺少完整性信息"));
  }
  if (*package.size > state_->limits.maxArchiveBytes) {
    fail(QStringLiteral("插件包超过允许的大小上限: ") + QString::number(state_->limits.maxArchiveBytes) +
         QStringLiteral(" 字节"));
  }
}

QCoro::Task<InstalledWorkstationPluginRecord> WorkstationPluginManagerService::installPlugin(
    WorkstationPluginManifest manifest) {
  // The id and the version both become folder names further down, so they are checked before a
  // path is built from them.
  requirePluginId(manifest.pluginId);
  if (!isValidWorkstationPluginVersion(manifest.version)) fail(QStringLiteral("插件版本无效: ") + manifest.version);
  // 1-5: checks before anything is written.
  if (!manifest.isCompatibleWithGuiVersion(appRunningVersion())) fail(QStringLiteral("当前 GUI 版本与插件不兼容"));
  const auto chosen = manifest.resolveForPlatform(currentArchKey(), currentPlatformKey());
  if (!chosen) fail(QStringLiteral("当前平台没有可安装的能力包"));
  const WorkstationPluginPackageInfo package = *chosen;
  // This covers only a package run by this manager. One started by something else is looked for
  // below, through its health probe.
  if (isRunningHere(manifest.pluginId)) fail(QStringLiteral("请先停止能力包，再执行安装或更新"));
  PluginRegistryContents registry = co_await loadPluginRegistryContents(registryFilePath());
  std::optional<QString> registeredVersion;
  if (const auto* record = findRecord(registry.records, manifest.pluginId)) {
    registeredVersion = record->version;
    const WorkstationPluginEntry entry = record->entry;
    // The probe uses the registered entry, not the new manifest's, because a process that is still
    // running would be the installed version. A package with no readable record is not probed.
    if (co_await probeHealth(entry)) {
      fail(QStringLiteral("检测到插件已在当前 GUI 之外运行，请先结束已有进程后再安装或更新"));
    }
  }
  if (package.url) validateRemotePackage(package);

  const QString pluginDir = pluginsRootDirPath() + QLatin1Char('/') + manifest.pluginId;
  const QString target = pluginDir + QLatin1Char('/') + manifest.version;
  // For id "demo-plugin" and version "1.2.0" the target is plugins/demo-plugin/1.2.0 and the
  // staging folder is 1.2.0.installing next to it. rollbackPlugin skips names with that suffix, so
  // the two must change together.
  const QString staging = target + QStringLiteral(".installing");
  const QString registryPath = registryFilePath();
  InstalledWorkstationPluginRecord record;
  record.pluginId = manifest.pluginId;
  record.version = manifest.version;
  record.installDir = target;
  record.entry = package.entry;
  // A provisional time, needed for the size check below; it is set again once the version is in
  // place.
  record.installedAtMicros = platform::clock().wallMicros();
  record.sourceLabel = package.isLocalDirectory() ? QStringLiteral("local-directory") : QStringLiteral("remote-archive");

  // Also before anything is written: what the install will write must fit where it goes and
  // read back, the "plugin.json" made for a package without one and the registry with the
  // record (the catalog's entry; checked again below with the package's own).
  const QByteArray manifestBytes =
      co_await platform::runInBackground([registry = std::move(registry), record, name = manifest.name] {
        requireRegistryRoom(registry, record);
        return installedManifestBytes(record.pluginId, name, record.version, record.entry);
      });

  // 6-10: a fresh, empty staging folder beside the target, filled; "plugin.json" ensured; the
  // entry read; the swap into place; then the record. Any failure removes the staging folder,
  // leaves the installed copy and the registry alone, and leaves no folder of a first install.
  std::exception_ptr failure;
  // Tells the clean-up whether the target folder is this install's work or was there before it.
  bool swapped = false;
  try {
    co_await platform::runInBackground([pluginDir, staging] {
      if (!QDir().mkpath(pluginDir)) throw FileSystemException(QStringLiteral("Cannot create folder"), pluginDir);
      // An interrupted install may have left this folder behind; its files would otherwise mix
      // with the new ones.
      removeTree(staging);
      if (!QDir().mkpath(staging)) throw FileSystemException(QStringLiteral("Cannot create folder"), staging);
    });
    if (package.isLocalDirectory()) {
      const QString source = *package.localDirectory;
      if (!QFileInfo(source).isDir()) fail(QStringLiteral("本地能力包目录不存在: ") + source);
      co_await platform::runInBackground([source, staging] { copyPluginDirectory(source, staging); });
    } else if (package.url) {
      co_await downloadAndExtractRemoteArchive(package, staging);
    } else {
      fail(QStringLiteral("不支持的能力包来源"));
    }
    const QString manifestFile = staging + QStringLiteral("/plugin.json");
    co_await platform::runInBackground([manifestFile, manifestBytes] {
      // A package's own "plugin.json" is kept. The prepared bytes are written only when the
      // package brought none.
      if (QFileInfo::exists(manifestFile)) return;
      QFile file(manifestFile);
      if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(manifestBytes) != manifestBytes.size()) {
        throw FileSystemException(QStringLiteral("Cannot write plugin manifest: ") + file.errorString(), manifestFile);
      }
    });
    // From here on the record carries the entry of the staged file, which may differ from the
    // catalog's. That is why the checks in the next worker step run again on it.
    record.entry = co_await readInstalledEntry(manifestFile, package);
    const QString stateDir = pluginStateDirPath(record.pluginId);
    co_await platform::runInBackground([registryPath, record, staging, target, stateDir] {
      // What a start would refuse is refused now, before the version is put in place.
      requireNoLoaderVariables(record.entry);
      (void)requireEntryProgramInside(record.entry, staging, stateDir, EntryProgramNaming::asWritten);
      // The registry is read again because it may have changed during the copy or download. This
      // has to come before the swap, so that a full registry leaves the installed version in
      // place.
      requireRegistryRoom(readPluginRegistryContents(registryPath), record);
      swapPluginVersionIntoPlace(staging, target);
    });
    // Reached only when the worker finished without throwing, so a failed check or swap leaves the
    // flag false and the target folder is not deleted.
    swapped = true;
    // 12: the record.
    record.installedAtMicros = platform::clock().wallMicros();
    // The change is applied to the records handed over by mutateRegistry, not to the list loaded
    // at the start, which may be out of date by now.
    co_await mutateRegistry<bool>([record](WorkstationPluginRegistry& records) {
      putRecord(records, record);
      return true;
    });
  } catch (...) {
    // A handler cannot contain co_await, so the exception is stored, the clean-up runs after the
    // block and the failure is thrown again at the end.
    failure = std::current_exception();
  }
  if (failure) {
    // A version swapped in but never registered goes too, unless it is the registered one.
    const bool dropTarget = swapped && registeredVersion != manifest.version;
    co_await platform::runInBackground([staging, target, pluginDir, dropTarget] {
      try {
        removeTree(staging);
        if (dropTarget) removeTree(target);
      } catch (const std::exception&) {
        // The original failure is what the operator needs; the next install clears the rest.
      }
      QDir().rmdir(pluginDir);  // only when nothing is left in it
    });
    std::rethrow_exception(failure);
  }
  co_return record;
}

// ---- the remote archive pipeline -----------------------------------------------------------------------------

QCoro::Task<void> WorkstationPluginManagerService::downloadAndExtractRemoteArchive(WorkstationPluginPackageInfo package,
                                                                                   QString staging) {
  if (!package.url) fail(QStringLiteral("插件包下载地址缺失"));
  const std::shared_ptr<State> state = state_;
  // This copy of the pointer keeps the client alive until the download ends, even if the shared
  // state lets go of it during a wait.
  const std::shared_ptr<QNetworkAccessManager> client = state->client;
  if (!client) throw StateError(QStringLiteral("The plugin manager is disposed"));
  const QUrl url = *package.url;
  const qint64 expected = package.size.value_or(0);
  const WorkstationPluginArchiveLimits limits = state->limits;
  // The archive lies beside the staging folder, not in it, so it cannot become part of the
  // installed version.
  const QString archivePath = staging + QStringLiteral(".archive");

  std::exception_ptr failure;
  try {
    StreamedHttpGet get(*client, url);
    if (!co_await get.waitForHead(kPluginDownloadResponseTimeout.get())) fail(QStringLiteral("插件包下载连接超时"));
    const auto& response = get.response();
    if (response.status() != 200) fail(QStringLiteral("插件包下载失败: HTTP ") + QString::number(response.status()));
    // A response without a length is accepted here; the bytes counted below then decide alone.
    if (response.contentLength() && *response.contentLength() != expected) {
      fail(QStringLiteral("插件包响应大小与目录记录不一致"));
    }
    // The archive goes to its file as it arrives; it is never held whole.
    QFile file(archivePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      throw FileSystemException(QStringLiteral("Cannot create file: ") + file.errorString(), archivePath);
    }
    // Reading and writing are left to the file's owner only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    qint64 received = 0;
    const bool complete = co_await get.readBody(kPluginDownloadIdleTimeout.get(), [&](const QByteArray& piece) {
      received += piece.size();
      // Checked before the piece is written, so the file never grows past the recorded size. With
      // 1000 bytes expected and two pieces of 600, the second brings the count to 1200 and ends
      // the download.
      if (received > limits.maxArchiveBytes || received > expected) {
        fail(QStringLiteral("插件包实际大小超过目录记录或安全上限"));
      }
      if (file.write(piece) != piece.size()) {
        throw FileSystemException(QStringLiteral("Cannot write file: ") + file.errorString(), archivePath);
      }
    });
    if (!complete) fail(QStringLiteral("插件包下载数据超时"));
    get.close();
    // The data must have left the file object's buffer before the worker opens the same path to
    // compute the digest.
    if (!file.flush()) throw FileSystemException(QStringLiteral("Cannot write file: ") + file.errorString(), archivePath);
    file.close();
    // The check on each piece catches only a body that is too long; this one catches a body that
    // ended early.
    if (received != expected) fail(QStringLiteral("插件包大小与目录记录不一致"));

    const std::optional<QString> digest = co_await platform::runInBackground([archivePath] { return sha256OfFile(archivePath); });
    if (!digest) throw FileSystemException(QStringLiteral("Cannot read file"), archivePath);
    // The digest is compared before extraction, so the extractor only gets an archive that matches
    // the catalog.
    if (*digest != package.sha256.value_or(QString())) fail(QStringLiteral("插件包校验失败"));

    // The file on disk ends in ".archive" whatever its format, so the URL's path is handed to the
    // extractor too, decoded and in lower case.
    const QString urlPath = url.path(QUrl::FullyDecoded).toLower();
    co_await platform::runInBackground([archivePath, urlPath, staging, limits] {
      extractPluginArchive(archivePath, urlPath, staging, limits);
      // Must finish before the install goes on, because the install looks for "plugin.json"
      // directly in the staging folder.
      normalizeExtractedBundleLayout(staging);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // The connection is closed by now (the request left the frame); the archive goes.
  co_await platform::runInBackground([archivePath] {
    // Runs after success and failure alike. A file that does not exist only makes remove return
    // false, which is ignored.
    QFile::remove(archivePath);
    QFile::remove(archivePath + QStringLiteral(".tar"));
  });
  if (failure) std::rethrow_exception(failure);
}

// ---- uninstall and rollback -------------------------------------------------------------------

QCoro::Task<void> WorkstationPluginManagerService::uninstallPlugin(QString pluginId) {
  requirePluginId(pluginId);
  // The stop comes before the registry is read, so it is also made for an id that turns out not to
  // be registered.
  co_await stopPlugin(pluginId);
  const WorkstationPluginRegistry registry = co_await loadRegistry();
  // Without a readable record nothing is deleted, even if a folder of that name exists.
  if (findRecord(registry, pluginId) == nullptr) co_return;
  const QString pluginDir = pluginsRootDirPath() + QLatin1Char('/') + pluginId;
  // Removes the package's folder with all versions in it, including those a rollback could have
  // used; pluginStateDirPath is not touched here. The files go before the record, so when the
  // deletion fails the package is still registered and the uninstall can be repeated.
  co_await platform::runInBackground([pluginDir] { removeTree(pluginDir); });
  const std::shared_ptr<State> state = state_;
  co_await mutateRegistry<bool>([pluginId](WorkstationPluginRegistry& records) {
    std::erase_if(records, [&](const auto& pair) { return pair.first == pluginId; });
    return true;
  });
  // The last runtime error is forgotten only once the record is gone, so a failed uninstall still
  // shows it.
  state->runtimeErrors.erase(pluginId);
}

QCoro::Task<std::optional<InstalledWorkstationPluginRecord>> WorkstationPluginManagerService::rollbackPlugin(
    QString pluginId) {
  requirePluginId(pluginId);
  const WorkstationPluginRegistry registry = co_await loadRegistry();
  const auto* found = findRecord(registry, pluginId);
  if (found == nullptr) fail(QStringLiteral("插件尚未安装"));
  const InstalledWorkstationPluginRecord current = *found;
  const QString pluginDir = pluginsRootDirPath() + QLatin1Char('/') + pluginId;
  // A package that is not registered is an error, but having no earlier version to return to is a
  // normal outcome, reported as an empty result with nothing stopped or changed.
  if (!isFolder(pluginDir)) co_return std::nullopt;

  // Candidates: other version folders; never a staging, former or flatten leftover.
  QFileInfoList candidates;
  for (const QFileInfo& info :
       QDir(pluginDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks)) {
    const QString name = info.fileName();
    // With 1.2.0 registered, a folder 1.1.0 is a candidate, while 1.2.0 itself, "1.3.0.installing"
    // and "1.1.0.previous" are passed over.
    if (name == current.version || name.startsWith(QLatin1Char('.')) || name.endsWith(QLatin1String(".installing")) ||
        name.endsWith(QLatin1String(".previous")) || name.endsWith(QLatin1String("-flatten"))) {
      continue;
    }
    candidates.append(info);
  }
  if (candidates.isEmpty()) co_return std::nullopt;
  // The folder's modification time decides, not the version number: a 1.8 changed yesterday comes
  // before a 1.9 changed last week. Equal times keep the order of the listing.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() > b.lastModified(); });
  const QFileInfo chosen = candidates.first();
  const QString manifestFile = chosen.filePath() + QStringLiteral("/plugin.json");
  if (!QFileInfo(manifestFile).isFile()) fail(QStringLiteral("回滚版本缺少 plugin.json"));
  WorkstationPluginPackageInfo fallback;
  // A version whose "plugin.json" has no entry of its own runs with the entry of the version being
  // left.
  fallback.entry = current.entry;
  fallback.localDirectory = current.installDir;
  // Read before the stop below, so a damaged manifest ends the rollback while the current version
  // is still running and registered.
  const WorkstationPluginEntry entry = co_await readInstalledEntry(manifestFile, fallback);

  InstalledWorkstationPluginRecord record;
  record.pluginId = pluginId;
  record.version = chosen.fileName();
  record.installDir = chosen.filePath();
  record.entry = entry;
  record.installedAtMicros = platform::clock().wallMicros();
  record.sourceLabel = QStringLiteral("rollback");

  // Has to be asked before stopPlugin, after which the answer would be lost.
  const bool wasRunning = isRunningHere(pluginId);
  co_await stopPlugin(pluginId);
  co_await mutateRegistry<bool>([record](WorkstationPluginRegistry& records) {
    putRecord(records, record);
    return true;
  });
  // The start comes after the registry change, so that it finds the chosen version's record. If it
  // fails, the registry already names that version and is not set back. This method deletes no
  // version folder, so the version just left can be a candidate for a later rollback.
  if (wasRunning) co_return co_await startPlugin(pluginId);
  co_return record;
}

}  // namespace core
