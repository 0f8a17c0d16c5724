#pragma once

// The device configuration of every known arm, keyed by serial: in memory in a notifier that
// every page reads, and on disk in "robot_device_configs.json" under "kestrix_gui/" of the
// application-support folder.
//
// A file that is too large, unreadable or malformed is not replaced by defaults: the load fails,
// its error is published in robotDeviceConfigLoadErrorProvider, the configurations already in
// memory stay, and only serials with nothing stored read as the default configuration. Saves
// are chained one after another and after the first load, and each reads the file again first:
// a write holds what the file holds at that moment (a record another writer put there since the
// load included) with the one configuration it saves in place (never those only observed).
//
// A file that is JSON but holds entries whose configuration is refused loads what it can: the
// readable entries reach memory as usual, the refused keys are published in
// robotDeviceConfigUnreadableSerialsProvider (the shell and the configuration dialog name them to
// the operator) and the load's error names them. Such a file is not written over either.
//
// A file that was read but whose content is refused (not JSON, a refused configuration, over the
// size limit) would fail every save for ever: the first save that finds it so renames it aside
// once, to "robot_device_configs.json.unreadable-<UTC time>" (reported through
// robotDeviceConfigLogProvider and setAsideStateFilesProvider), and writes in its place every
// entry it could read (what the file held when it last read whole, when it is refused whole) and
// the configurations saved since. A file that cannot be opened or read at all is left where it is
// and the save fails.

#include "core/models/device_config.h"
#include "core/models/text_map.h"
#include "core/providers/ordered_map.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_result.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace core {

using DeviceConfigMap = OrderedMap<QString, DeviceConfig>;

// File size limit of the configuration file.
inline constexpr qint64 kRobotDeviceConfigMaxBytes = 1048576;

// What a configuration file holds: the configurations it could read and the keys of the entries
// whose configuration was refused, with the error of each, both in file order.
struct RobotDeviceConfigFile {
  DeviceConfigMap configs;
  std::vector<std::pair<QString, QString>> refused;  // key, error text
  QStringList refusedSerials() const;
};

// The configurations of the configuration file's text, in file order (keys trimmed; entries with
// an empty key or a value that is not an object skipped; a later entry of the same trimmed key
// wins, refused or not). Fails with platform::FormatException for text that is not JSON or not a
// JSON object ("设备配置必须是 JSON 对象"); an entry whose configuration is refused is listed
// among the refused ones.
RobotDeviceConfigFile parseRobotDeviceConfigs(const QString& text);
// The configuration file's text for `configs`: compact JSON, keys trimmed, empty keys skipped.
QString encodeRobotDeviceConfigs(const DeviceConfigMap& configs);

// Reads and writes the configuration file. Holds only the application-support folder it works in.
class RobotDeviceConfigService {
 public:
  explicit RobotDeviceConfigService(QString applicationSupportFolder);

  // The file as parseRobotDeviceConfigs reads it. No file or a blank file: empty. Fails with
  // FileSizeLimitException, a read error, or platform::FormatException for text that is not JSON
  // or not a JSON object ("设备配置必须是 JSON 对象").
  QCoro::Task<RobotDeviceConfigFile> loadConfigs() const;
  // Writes the whole map as compact JSON, atomically (keys trimmed, empty keys skipped).
  QCoro::Task<void> saveConfigs(DeviceConfigMap configs) const;
  // "<folder>/kestrix_gui/robot_device_configs.json"; creates the folder when missing.
  QString storageFile() const;
  // Renames the file to "<name>.unreadable-<UTC time>" (a number added when that name is taken)
  // and returns the new path; fails with FileSystemException and then leaves it in place.
  QString setFileAside() const;

 private:
  QString folder_;
};

class RobotDeviceConfigsNotifier : public platform::Notifier<DeviceConfigMap>,
                                   public std::enable_shared_from_this<RobotDeviceConfigsNotifier> {
 public:
  // Empty map; starts the first load the first time it runs.
  DeviceConfigMap build(platform::Ref& ref) override;

  // The stored configuration, or the default one. The serial is looked up as given.
  DeviceConfig configForSerial(const QString& serial) const;
  // Sets the configuration in memory only (trimmed serial; an empty one does nothing).
  void observeConfigForSerial(const DeviceConfig& config, const QString& serial);
  // Sets it in memory at once, then writes the file after earlier saves and the first load.
  // Fails with the write error (or the error of a retried load); the memory keeps the value.
  QCoro::Task<void> saveConfigForSerial(DeviceConfig config, QString serial);

  // Ends when the first load has ended, successfully or not.
  QCoro::Task<void> firstLoadDone() const;

 private:
  bool isLive() const;
  QCoro::Task<void> runFirstLoad();
  QCoro::Task<void> loadConfigs();
  QCoro::Task<void> writeStep(DeviceConfig config, QString serial);

  std::shared_ptr<platform::SharedResult<void>> load_;
  platform::SerialChain saveChain_;
  std::optional<DeviceConfigMap> persisted_;  // none: the file as last read is not written over
  DeviceConfigMap carried_;  // what a refused file could still be read for: written when it is set aside
  QSet<QString> locallySavedSerials_;
  bool setAsideThisStep_ = false;  // the running write step renamed the file aside
};

// Where the store reports what it did to the file (a file renamed aside): a warning message and
// its details. Start-up points it at the application log; by default it prints on the console.
using RobotDeviceConfigLog = std::function<void(const QString& message, const TextMap& details)>;
extern const platform::Provider<RobotDeviceConfigLog> robotDeviceConfigLogProvider;

extern const platform::Provider<std::shared_ptr<const RobotDeviceConfigService>> robotDeviceConfigServiceProvider;
extern const platform::NotifierProvider<RobotDeviceConfigsNotifier> robotDeviceConfigsProvider;
// The error of the last failed load; null when the last load succeeded or none failed yet. A file
// with refused entries fails the load with "以下机械臂的设备配置无法读取: " and their keys.
extern const platform::StateProvider<std::exception_ptr> robotDeviceConfigLoadErrorProvider;
// The keys (serials) whose entries the last load found but could not read; empty once the file
// has been set aside and written again.
extern const platform::StateProvider<QStringList> robotDeviceConfigUnreadableSerialsProvider;
// The operator's text naming them: "以下机械臂的设备配置无法读取，已按默认值处理: A、B" (none when empty).
QString unreadableDeviceConfigsText(const QStringList& serials);
// The operator's text of a failed load (none without an error): the entries not read, named; else
// "本地设备配置读取失败，原有记录尚未恢复：" and what is wrong with the file (cut short, not JSON, too
// large, no permission to read it, ...), then what a save does about it (a file read but refused is
// set aside by the next save; one that cannot be read at all stays, and so the save fails).
QString deviceConfigLoadErrorText(const std::exception_ptr& error, const QStringList& unreadableSerials);
// The configuration of the selected arm ("serial" of the selected-robot map), else the default.
extern const platform::Provider<DeviceConfig> deviceConfigProvider;

}  // namespace core
