#pragma once

// The one owner of the workstation's installed capability packages on this machine: their
// folders under "~/.kestrix", the registry of installed packages ("registry.json") with its
// serialised updates, the operations that change what is installed (install from a remote
// archive or a local folder, uninstall, roll back to an older version), and the packages it
// runs: started as child processes, watched through their loopback health address, stopped with
// the terminate signal and then the kill signal, their output kept in a bounded log.
//
//   WorkstationPluginManagerService plugins;
//   const InstalledWorkstationPluginRecord record = co_await plugins.installPlugin(manifest);
//   co_await plugins.startPlugin(record.pluginId);
//   const WorkstationPluginManagerSnapshot now = co_await plugins.loadSnapshot();
//   co_await plugins.dispose();                   // stops what it runs
//
// A package that answers its health address without having been started here runs outside this
// application: it is never started a second time and never stopped.
//
// Running a package: the program must lie inside the package's installed folder (after links
// are resolved) and its working folder inside that folder or the package's state folder; its
// entry may not set the dynamic loader's variables ("LD_..."), which would load libraries from
// anywhere into it. Install refuses an entry that breaks the program's or the loader's rule, and
// start checks both again (a registry edited by hand). The child gets a copy of this
// application's environment without variables whose names hold a secret word, its own process
// group (signals reach what it started too) and the parent-death signal (it ends when this
// application dies). It runs with the user's rights.
//
// Layout below the data root ("HOME", else "USERPROFILE", else the current folder, + "/.kestrix"):
//   plugins/<id>/<version>                      an installed version (holds "plugin.json")
//   plugins/<id>/<version>.installing           staging folder of an install in progress
//   plugins/<id>/<version>.installing.archive   the downloaded archive while it is unpacked
//   plugins/<id>/<version>.installing.archive.tar   its decompressed tar (gzip archives)
//   plugins/<id>/.<version>.installing-flatten  while a single top folder is lifted
//   plugins/<id>/<version>.previous             the former copy during the final swap
//   state/<id>                                  the package's own state folder
//   state/plugin-manager/registry.json          the registry
//
// Trust: a remote archive is what TLS to its host delivered, checked against the catalog's size
// and SHA-256 (no signature); a catalog entry with "localDirectory" installs that local folder.
//
// Operations fail with WorkstationPluginManagerException (user text); file-system and network
// failures pass unchanged. Everything runs on the event loop except the disk-heavy steps (copy,
// digest, unpacking, swap, and every read and write of the registry and of "plugin.json", with
// their decoding and encoding), which run on workers with copied values.
//
// What an install writes is checked before anything is written: the registry with the new
// record (and room for its start time) must stay within what its reader takes, and so must the
// "plugin.json" written for a package without one (compact where indentation would take it past
// its cap). A registry its reader would refuse is never written.

#include "core/models/workstation/workstation_plugin.h"
#include "platform/async/durations.h"
#include "platform/async/serial_chain.h"
#include "platform/async/subscription.h"

#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QSet>
#include <QSslCertificate>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace core {

class WorkstationPluginManagerException : public std::runtime_error {
 public:
  // `cause`: the words of the layer below (the archive library's own text), for the log only.
  explicit WorkstationPluginManagerException(const QString& message, QString cause = {});
  QString message() const { return QString::fromUtf8(what()); }
  // Empty when the message says it all.
  const QString& cause() const { return cause_; }

 private:
  QString cause_;
};

// The installed packages by plugin id, in file (insertion) order.
using WorkstationPluginRegistry = std::vector<std::pair<QString, InstalledWorkstationPluginRecord>>;

inline constexpr platform::NamedDuration kPluginDownloadResponseTimeout{"workstation.plugin_download_response",
                                                                        std::chrono::seconds(30)};
inline constexpr platform::NamedDuration kPluginDownloadIdleTimeout{"workstation.plugin_download_idle",
                                                                    std::chrono::seconds(30)};
inline constexpr platform::NamedDuration kPluginHealthProbeTimeout{"workstation.plugin_health_probe",
                                                                   std::chrono::seconds(2)};

// Start-up without "startupTimeoutSeconds", the pause between two health probes of a start, and
// each of the two waits of a stop (after the terminate signal, after the kill signal).
inline constexpr platform::NamedDuration kPluginStartupTimeout{"workstation.plugin_startup", std::chrono::seconds(6)};
inline constexpr platform::NamedDuration kPluginHealthPollInterval{"workstation.plugin_health_poll",
                                                                   std::chrono::milliseconds(350)};
inline constexpr platform::NamedDuration kPluginTerminateWait{"workstation.plugin_terminate_wait",
                                                              std::chrono::seconds(3)};
// Health probes of one snapshot in flight at once.
inline constexpr int kPluginSnapshotProbeWorkers = 4;

// The runtime log of a run: "logs/runtime.log" in the package's state folder.
inline constexpr qint64 kPluginRuntimeLogMaxBytes = 10'485'760;

// The state of every registered package as this application sees it now.
struct WorkstationPluginManagerSnapshot {
  WorkstationPluginRegistry records;  // as read, in file order
  QMap<QString, bool> healthy;        // one key per record: the health address answered 200 just now
  QSet<QString> running;              // ids this application started and still holds
  QMap<QString, bool> external;       // healthy without being held here
  QMap<QString, QString> errors;      // per registered id with a problem
  // The registry's members that could not be read and were left out (pluginRegistryProblemText);
  // none when every member was read.
  std::optional<QString> registryProblem;
};

inline constexpr qint64 kPluginRegistryMaxBytes = 10'485'760;
inline constexpr int kPluginRegistryMaxRecords = 1000;
inline constexpr qint64 kPluginManifestFileMaxBytes = 1'048'576;

// The limits of a remote archive.
struct WorkstationPluginArchiveLimits {
  qint64 maxArchiveBytes = 1'073'741'824;     // catalog size and bytes received
  qint64 maxExtractedBytes = 4'294'967'296;   // file contents written, and declared
  qint64 maxArchiveEntries = 100'000;
  qint64 tarStreamAllowance = 102'402'048;    // decompressed tar beyond maxExtractedBytes
};

class WorkstationPluginManagerService {
 public:
  struct Options {
    // Trusted for downloads besides the process's authorities.
    QList<QSslCertificate> trustedAuthorities;
    WorkstationPluginArchiveLimits limits;
    // The running system's platform and processor keys (the catalog keys packages by them).
    std::optional<QString> platformKey;  // default: appUpdatePlatformKey()
    std::optional<QString> archKey;      // default: appUpdateArchitectureKey()
    // What a started package's environment is copied from (before secret variables are left
    // out); default: this application's environment.
    std::optional<QProcessEnvironment> environment;
  };

  WorkstationPluginManagerService();
  explicit WorkstationPluginManagerService(Options options);
  ~WorkstationPluginManagerService();
  WorkstationPluginManagerService(const WorkstationPluginManagerService&) = delete;
  WorkstationPluginManagerService& operator=(const WorkstationPluginManagerService&) = delete;

  const WorkstationPluginArchiveLimits& limits() const;
  // The running processor's key, normalised ("x64", "arm64", ...).
  QString currentArchKey() const;
  // The running system's key ("linux" here).
  QString currentPlatformKey() const;

  // Installs the package that the manifest offers for this system and processor, as the
  // manifest's version, and registers it (also updates and reinstalls). A failure leaves the
  // former installation and registry as they were, and no staging or temporary files; of a
  // first install nothing stays, not even the plugin's folder. Besides the registry's messages:
  // "插件入口配置过大: plugin.json 将超过 1048576 字节"; and an entry in force (the package's
  // "plugin.json", else the catalog's) that a start would refuse is refused here, before the
  // version is put in place: requireNoLoaderVariables, requireEntryProgramInside (naming the
  // command as written).
  QCoro::Task<InstalledWorkstationPluginRecord> installPlugin(WorkstationPluginManifest manifest);
  // Stops the package, removes all its versions and its record; an unknown id does nothing.
  QCoro::Task<void> uninstallPlugin(QString pluginId);
  // Switches to the most recently modified other installed version; nothing when there is none.
  QCoro::Task<std::optional<InstalledWorkstationPluginRecord>> rollbackPlugin(QString pluginId);

  // ---- runtime ----
  // Ensures that the package runs under this application and answers its health address; the
  // record, with a new start time when it was started now. Messages: "插件尚未安装",
  // "检测到插件已在当前 GUI 之外运行，请先结束已有进程后再启动", "插件启动后未通过健康检查",
  // the refusals of requireNoLoaderVariables and requireEntryProgramInside (naming the resolved
  // program), "插件工作目录必须位于插件安装目录或状态目录内", "插件安装目录无效"; nothing runs
  // then. A failure to start the program passes on (PluginProcessStartException).
  QCoro::Task<InstalledWorkstationPluginRecord> startPlugin(QString pluginId);
  // Stops the package when this application runs it (terminate signal, up to 3 s, kill signal,
  // up to 3 s: a second time-out fails with platform::TimeoutError and the process stays held);
  // refuses when it answers its health address without having been started here
  // ("插件正在当前 GUI 之外运行，无法安全结束该进程"); otherwise nothing.
  QCoro::Task<void> stopPlugin(QString pluginId);
  // stopPlugin, then startPlugin; a failure of either ends it.
  QCoro::Task<void> restartPlugin(QString pluginId);
  QCoro::Task<WorkstationPluginManagerSnapshot> loadSnapshot();
  // The id of a package whose run ended or whose runtime error changed (synchronous delivery;
  // closed by dispose).
  [[nodiscard]] platform::Subscription listenChanges(std::function<void(const QString&)> onChange);
  // Stops every package this application runs, all at once, then closes the HTTP clients and the
  // change stream; fails with the first failed stop after all have been tried. Repeatable.
  QCoro::Task<void> dispose();

  // Whether this application holds a process for the package.
  bool isRunningHere(const QString& pluginId) const;
  // True exactly when a GET of the health address answers 200 within 2 s (no proxy, no
  // redirect followed); never fails and never reads the body.
  QCoro::Task<bool> probeHealth(WorkstationPluginEntry entry);
  // Probes at once and then every 350 ms until the start-up limit ("startupTimeoutSeconds", else
  // 6 s) has passed; no probe starts after it.
  QCoro::Task<bool> waitForHealth(WorkstationPluginEntry entry);
  // "${bundleRoot}" and then "${stateRoot}" replaced; nothing else is interpreted.
  static QString resolveTemplatePath(const QString& text, const QString& bundleRoot, const QString& stateRoot);
  // The environment a started package gets from `base`: without variables whose names hold a
  // secret word (unless the entry sets them), then "KESTRIX_PLUGIN_ID", "KESTRIX_PLUGIN_STATE_DIR",
  // then the entry's (templated) variables, which win.
  static QProcessEnvironment pluginEnvironment(const QProcessEnvironment& base, const QString& pluginId,
                                               const QString& stateDir,
                                               const std::vector<std::pair<QString, QString>>& entryEnvironment);
  // The process id of the package's held process (0 when none), for diagnostics and tests.
  qint64 processIdOf(const QString& pluginId) const;

  // ---- registry ----
  QString dataRootPath() const;
  QString registryFilePath() const;
  QString pluginsRootDirPath() const;
  QString pluginStateDirPath(const QString& pluginId) const;

  // The readable records. A member that cannot be read (a name that is not a plugin id, a value
  // that is no object or no record) is left out: one bad member, edited by hand, leaves every
  // other package listed and usable (loadSnapshot names it). A file that cannot be read at all
  // fails: "插件注册表文件过大", "插件注册表格式错误", "插件注册表项目过多".
  QCoro::Task<WorkstationPluginRegistry> loadRegistry();
  // Two-space indentation, written atomically. A registry of more than 1000 records or more
  // than 10 MiB is not written: "插件注册表已满: 最多登记 1000 个能力包",
  // "插件注册表已满: 登记后将超过 10485760 字节".
  QCoro::Task<void> saveRegistry(WorkstationPluginRegistry registry);
  // Runs `mutation` on the freshly loaded registry and saves it, one update after another across
  // the service; a failed update writes nothing and does not block the next. Members that could
  // not be read stay in the file as they were written (savePluginRegistryContents).
  template <typename T>
  QCoro::Task<T> mutateRegistry(std::function<T(WorkstationPluginRegistry&)> mutation);

  // The entry in force for a version folder's "plugin.json" (the fallback's entry when it names
  // none). Messages: "插件清单文件过大", "插件清单格式错误", "插件入口配置格式错误"[": " + reason].
  QCoro::Task<WorkstationPluginEntry> readInstalledEntry(QString file, WorkstationPluginPackageInfo fallback);

  // "远程插件包必须使用 HTTPS", "远程插件包缺少完整性信息", "插件包超过允许的大小上限: " + max + " 字节".
  void validateRemotePackage(const WorkstationPluginPackageInfo& package) const;

  // Downloads the archive to staging + ".archive" (size and SHA-256 checked while and after
  // streaming), unpacks it into `staging` on a worker and lifts a single top folder. The
  // temporary files are gone afterwards, whatever happened.
  QCoro::Task<void> downloadAndExtractRemoteArchive(WorkstationPluginPackageInfo package, QString staging);

  // The state the runtime shares with its detached watchers (defined with the runtime).
  struct State;

 private:
  std::shared_ptr<State> state_;
  platform::SerialChain registryQueue_;
};

// The registry file at `path` (see loadRegistry), and its replacement.
QCoro::Task<WorkstationPluginRegistry> loadPluginRegistry(QString path);
QCoro::Task<void> savePluginRegistry(QString path, WorkstationPluginRegistry registry);

// The registry file as written: its readable records, the members its reader refused (edited by
// hand: a name that is no plugin id, a value that is no object or no record) with why, and every
// member name in file order. A whole file that cannot be read fails as loadRegistry does.
struct PluginRegistryContents {
  struct Skipped {
    QString id;                    // the member's name
    platform::ordered_json value;  // as written
    QString reason;                // the reader's words
  };
  WorkstationPluginRegistry records;
  std::vector<Skipped> skipped;
  std::vector<QString> order;
};
QCoro::Task<PluginRegistryContents> loadPluginRegistryContents(QString path);
// Writes `contents.records`, each in its member's former place, and every skipped member as it was
// written unless a record of its name replaced it; new records follow. The limits of saveRegistry.
QCoro::Task<void> savePluginRegistryContents(QString path, PluginRegistryContents contents);
// What the capability center shows of the skipped members: "插件注册表 <path> 中有无法读取的项目，
// 已略过: "<name>"（<reason>）" (at most three named, then " 等 <n> 项"); empty when none.
QString pluginRegistryProblemText(const QString& path, const PluginRegistryContents& contents);

// ---- what a package may run ------------------------------------------------------------------

// The dynamic loader's variables ("LD_" and more: LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...)
// would load libraries from anywhere into a program held inside its folder: an entry may not set
// them. Refused with "插件入口环境变量不能设置动态链接器变量: " + the first such name.
void requireNoLoaderVariables(const WorkstationPluginEntry& entry);

// How a refusal of requireEntryProgramInside names a program that is missing or not executable:
// its command as the entry writes it (at install: the folder it resolves to is still the staging
// folder), or the path it resolves to (at start).
enum class EntryProgramNaming { asWritten, resolved };

// The program that `entry` runs with "${bundleRoot}" = `bundleRoot` and "${stateRoot}" =
// `stateDir`: its canonical path (blocking: reads the file system). Refused with
// "插件入口程序必须位于插件安装目录内: " + the command as written when it is no absolute path or
// lies outside `bundleRoot` (also through a link), "插件入口程序不存在: " + the program when there
// is no file at it, "插件入口程序不可执行: " + the program when it is no executable file.
QString requireEntryProgramInside(const WorkstationPluginEntry& entry, const QString& bundleRoot,
                                  const QString& stateDir, EntryProgramNaming naming);

// ---- blocking steps (run on workers) --------------------------------------------------------

// Copies the folder's contents into `destination` (created with its parents), following links:
// a link to a folder or a file is copied as that folder or file, a link whose target does not
// exist is recreated as a link with the same target text. A link that leads back into a folder
// being copied fails (FileSystemException "Folder link loop"), as does anything that is neither
// a folder nor a regular file (a pipe, a device).
void copyPluginDirectory(const QString& source, const QString& destination);

// Puts `staging` in place of `target`: a former `target` goes to target + ".previous" first and
// is deleted after the swap; when the last rename fails, the former copy is put back. `rename`
// is the renaming step (tests make it fail).
void swapPluginVersionIntoPlace(const QString& staging, const QString& target,
                                const std::function<bool(const QString&, const QString&)>& rename = {});

// Unpacks the archive at `archivePath` into `destination`: ".zip", ".tar.gz" and ".tgz" by the
// lower-cased download path `urlPath`. Refuses ("插件压缩包包含不安全路径或链接") names that climb
// out, absolute and drive names, a NUL in a stored name, every kind of link and special file, a
// negative size; more than `maxArchiveEntries` entries; declared or written file contents above
// `maxExtractedBytes`; a decompressed tar above maxExtractedBytes + tarStreamAllowance. Execute
// bits are kept, setuid, setgid and sticky dropped. The ".tar" beside the archive is deleted.
void extractPluginArchive(const QString& archivePath, const QString& urlPath, const QString& destination,
                          const WorkstationPluginArchiveLimits& limits);

// When `folder` has no "plugin.json" but holds exactly one folder (and no file) that has one,
// that folder's contents move up; a leftover "." + name + "-flatten" sibling is deleted first,
// and a failure deletes the one it made.
void normalizeExtractedBundleLayout(const QString& folder);

// ---- template ---------------------------------------------------------------------------------

template <typename T>
QCoro::Task<T> WorkstationPluginManagerService::mutateRegistry(std::function<T(WorkstationPluginRegistry&)> mutation) {
  // The step holds copies only: it may run after the service has gone.
  std::function<QCoro::Task<T>()> step = [path = registryFilePath(), mutation = std::move(mutation)]() -> QCoro::Task<T> {
    PluginRegistryContents contents = co_await loadPluginRegistryContents(path);
    if constexpr (std::is_void_v<T>) {
      mutation(contents.records);
      co_await savePluginRegistryContents(path, std::move(contents));
    } else {
      T result = mutation(contents.records);
      co_await savePluginRegistryContents(path, std::move(contents));
      co_return result;
    }
  };
  if constexpr (std::is_void_v<T>) {
    co_await registryQueue_.run<T>(std::move(step));
  } else {
    co_return co_await registryQueue_.run<T>(std::move(step));
  }
}

}  // namespace core
