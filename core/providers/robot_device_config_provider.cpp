#include "core/providers/robot_device_config_provider.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/error_kind_text.h"
#include "core/communication/state_file_aside.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/state_file_notices.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/text/errors.h"
#include "platform/text/format_errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;
using platform::Ref;

// ---- file service ----

RobotDeviceConfigService::RobotDeviceConfigService(QString applicationSupportFolder)
    : folder_(std::move(applicationSupportFolder)) {}

QString RobotDeviceConfigService::storageFile() const {
  const QString folder = folder_ + QStringLiteral("/kestrix_gui");
  if (!QDir().mkpath(folder)) {
    throw FileSystemException(QStringLiteral("Cannot create the folder"), folder);
  }
  return folder + QStringLiteral("/robot_device_configs.json");
}

QCoro::Task<RobotDeviceConfigFile> RobotDeviceConfigService::loadConfigs() const {
  const QString file = storageFile();
  if (!QFileInfo::exists(file)) co_return RobotDeviceConfigFile{};
  QCoro::Task<QString> read = readStringWithLimit(file, kRobotDeviceConfigMaxBytes);
  const QString text = co_await std::move(read);
  if (text.trimmed().isEmpty()) co_return RobotDeviceConfigFile{};

  co_return parseRobotDeviceConfigs(text);
}

QString RobotDeviceConfigService::setFileAside() const {
  return setStateFileAside(storageFile(), platform::clock().wallMicros());
}

QCoro::Task<void> RobotDeviceConfigService::saveConfigs(DeviceConfigMap configs) const {
  const QString file = storageFile();
  QCoro::Task<void> write = writeStringAtomically(file, encodeRobotDeviceConfigs(configs));
  co_await std::move(write);
}

QStringList RobotDeviceConfigFile::refusedSerials() const {
  QStringList out;
  out.reserve(static_cast<qsizetype>(refused.size()));
  for (const auto& [key, error] : refused) out << key;
  return out;
}

RobotDeviceConfigFile parseRobotDeviceConfigs(const QString& text) {
  // The decoder's own format error for text that is no JSON (or nested too deeply).
  const ordered_json decoded = platform::decodeJson(text);
  if (!decoded.is_object()) throw platform::FormatException(QStringLiteral("设备配置必须是 JSON 对象"));
  // Each trimmed key once, at its first place, with what its last entry gave.
  struct Entry {
    QString key;
    std::optional<DeviceConfig> config;
    QString error;
  };
  std::vector<Entry> entries;
  entries.reserve(decoded.size());
  QHash<QString, std::size_t> positions;
  for (const auto& [rawKey, value] : decoded.items()) {
    const QString key = platform::fromUtf8Text(rawKey).trimmed();
    if (key.isEmpty() || !value.is_object()) continue;
    Entry entry{key, std::nullopt, QString()};
    try {
      entry.config = DeviceConfig::fromJson(value);
    } catch (...) {
      // Only this arm's settings are lost; the others still read.
      entry.error = platform::errorText(std::current_exception());
    }
    const auto found = positions.constFind(key);
    if (found != positions.constEnd()) {
      entries[*found] = std::move(entry);
    } else {
      positions.insert(key, entries.size());
      entries.push_back(std::move(entry));
    }
  }
  RobotDeviceConfigFile file;
  std::vector<std::pair<QString, DeviceConfig>> readable;
  readable.reserve(entries.size());
  for (Entry& entry : entries) {
    if (entry.config) {
      readable.emplace_back(std::move(entry.key), std::move(*entry.config));
    } else {
      file.refused.emplace_back(std::move(entry.key), std::move(entry.error));
    }
  }
  file.configs = DeviceConfigMap{}.withEntries(readable);
  return file;
}

QString unreadableDeviceConfigsText(const QStringList& serials) {
  if (serials.isEmpty()) return QString();
  return QStringLiteral("以下机械臂的设备配置无法读取，已按默认值处理: ") + serials.join(QStringLiteral("、"));
}

QString deviceConfigLoadErrorText(const std::exception_ptr& error, const QStringList& unreadableSerials) {
  if (!unreadableSerials.isEmpty()) {
    return unreadableDeviceConfigsText(unreadableSerials) + QStringLiteral("。保存时原配置文件会另存备份。");
  }
  if (!error) return QString();
  const ErrorSubject file = ErrorSubject::file(QStringLiteral("robot_device_configs.json"));
  const QString leadIn = QStringLiteral("本地设备配置读取失败，原有记录尚未恢复：");
  // Read but refused: the next save sets it aside.
  const QString setAsideOnSave = QStringLiteral("。保存时原配置文件会另存备份。");
  try {
    std::rethrow_exception(error);
  } catch (const FileSystemException& notRead) {
    // Not read at all: it may be whole, and stays where it is.
    const ErrorDescription description = classifyError(notRead);
    return leadIn + errorKindText(description, file) +
           (description.kind == ErrorKind::filePermissionDenied ? QStringLiteral("。请检查文件权限后重试保存。")
                                                                : QStringLiteral("。请检查该文件后重试保存。"));
  } catch (const platform::JsonSyntaxException& json) {
    if (json.problem() == platform::JsonSyntaxException::Problem::cutShort) {
      return leadIn + QStringLiteral("文件“robot_device_configs.json”不完整，内容在末尾中断") + setAsideOnSave;
    }
  } catch (...) {
  }
  return leadIn + describeError(error, file) + setAsideOnSave;
}

QString encodeRobotDeviceConfigs(const DeviceConfigMap& configs) {
  ordered_json object = ordered_json::object();
  // Members appended directly: looking each key up in the object would be quadratic.
  auto& members = static_cast<ordered_json::object_t::Container&>(object.get_ref<ordered_json::object_t&>());
  QHash<QString, std::size_t> positions;
  for (const auto& [serial, config] : configs) {
    const QString key = serial.trimmed();
    if (key.isEmpty()) continue;
    const auto found = positions.constFind(key);
    if (found != positions.constEnd()) {
      members[*found].second = config.toJson();
      continue;
    }
    positions.insert(key, members.size());
    members.emplace_back(key.toStdString(), config.toJson());
  }
  return QString::fromStdString(object.dump());
}

// ---- notifier ----

DeviceConfigMap RobotDeviceConfigsNotifier::build(Ref&) {
  if (!load_) {
    load_ = std::make_shared<platform::SharedResult<void>>();
    platform::detach(runFirstLoad(), QStringLiteral("robot device configs: first load"));
  }
  return DeviceConfigMap{};
}

bool RobotDeviceConfigsNotifier::isLive() const { return ref().isCurrent(); }

QCoro::Task<void> RobotDeviceConfigsNotifier::runFirstLoad() {
  auto self = shared_from_this();
  auto done = load_;
  // The build that started the load is still running: publish nothing before it has ended.
  co_await platform::nextTurn();
  try {
    QCoro::Task<void> load = self->loadConfigs();
    co_await std::move(load);
  } catch (...) {
    // Published by loadConfigs; the next save tries again.
  }
  done->complete();
}

QCoro::Task<void> RobotDeviceConfigsNotifier::firstLoadDone() const {
  if (!load_) co_return;
  auto done = load_;
  QCoro::Task<void> wait = done->wait();
  co_await std::move(wait);
}

QCoro::Task<void> RobotDeviceConfigsNotifier::loadConfigs() {
  auto self = shared_from_this();
  const Ref ref = self->ref();
  RobotDeviceConfigFile file;
  try {
    const auto service = ref.read(robotDeviceConfigServiceProvider);
    QCoro::Task<RobotDeviceConfigFile> load = service->loadConfigs();
    file = co_await std::move(load);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self->isLive()) ref.notifier(robotDeviceConfigLoadErrorProvider).set(error);
    throw;
  }
  if (!self->isLive()) co_return;
  const DeviceConfigMap& loaded = file.configs;
  std::vector<std::pair<QString, DeviceConfig>> kept;
  for (const auto& [serial, config] : loaded) {
    if (!self->locallySavedSerials_.contains(serial)) kept.emplace_back(serial, config);
  }
  const DeviceConfigMap merged = DeviceConfigMap{}.withEntries(kept).withEntries(self->state());
  const QStringList unreadable = file.refusedSerials();
  std::exception_ptr error;
  if (unreadable.isEmpty()) {
    self->persisted_ = loaded;
    self->carried_ = DeviceConfigMap{};
  } else {
    // The file keeps what could not be read: it is not written over, and what it could be read
    // for (with the saves since in place of its entries) goes into the file that replaces it.
    self->persisted_.reset();
    std::vector<std::pair<QString, DeviceConfig>> carried;
    for (const auto& [serial, config] : merged) {
      if (loaded.contains(serial) || self->locallySavedSerials_.contains(serial)) carried.emplace_back(serial, config);
    }
    self->carried_ = DeviceConfigMap{}.withEntries(carried);
    QStringList reasons;
    for (const auto& [serial, reason] : file.refused) reasons << serial + QStringLiteral(": ") + reason;
    error = std::make_exception_ptr(platform::FormatException(
        QStringLiteral("以下机械臂的设备配置无法读取: ") + unreadable.join(QStringLiteral("、")) + QStringLiteral(" (") +
        reasons.join(QStringLiteral("; ")) + QLatin1Char(')')));
  }
  self->locallySavedSerials_.clear();
  // The configurations and the load's outcome reach their readers together.
  platform::ProviderBatch batch(ref);
  self->setState(merged);
  ref.notifier(robotDeviceConfigLoadErrorProvider).set(error);
  ref.notifier(robotDeviceConfigUnreadableSerialsProvider).set(unreadable);
}

DeviceConfig RobotDeviceConfigsNotifier::configForSerial(const QString& serial) const {
  return state().value(serial).value_or(DeviceConfig{});
}

void RobotDeviceConfigsNotifier::observeConfigForSerial(const DeviceConfig& config, const QString& serial) {
  const QString key = serial.trimmed();
  if (key.isEmpty()) return;
  setState(state().with(key, config));
}

QCoro::Task<void> RobotDeviceConfigsNotifier::saveConfigForSerial(DeviceConfig config, QString serial) {
  const QString key = serial.trimmed();
  if (key.isEmpty()) co_return;
  auto self = shared_from_this();
  self->locallySavedSerials_.insert(key);
  self->setState(self->state().with(key, config));
  QCoro::Task<void> step =
      self->saveChain_.run<void>([self, config, key]() { return self->writeStep(config, key); });
  co_await std::move(step);
}

QCoro::Task<void> RobotDeviceConfigsNotifier::writeStep(DeviceConfig config, QString serial) {
  auto self = shared_from_this();
  QCoro::Task<void> firstLoad = self->firstLoadDone();
  co_await std::move(firstLoad);
  // What the file holds now is read again before every write: a record that another writer put
  // there since (a hand, a tool) stays, and only this serial's record is replaced.
  if (self->isLive()) {
    std::exception_ptr refused;
    try {
      QCoro::Task<void> retry = self->loadConfigs();
      co_await std::move(retry);
    } catch (const FileSystemException&) {
      throw;  // not read at all: it may be whole, so it stays where it is
    } catch (...) {
      refused = std::current_exception();
    }
    // Read, but refused whole (an error) or in part (no error, nothing persisted).
    if (refused || (self->isLive() && !self->persisted_.has_value())) {
      if (!self->isLive()) std::rethrow_exception(refused);
      // Kept under another name; what could be read of it and what was saved since take its place.
      const std::exception_ptr reason = refused ? refused : self->ref().read(robotDeviceConfigLoadErrorProvider);
      const auto service = self->ref().read(robotDeviceConfigServiceProvider);
      const QString aside = service->setFileAside();
      const QString reasonText = reason ? platform::errorText(reason) : QString();
      self->ref().read(robotDeviceConfigLogProvider)(
          QStringLiteral("设备配置文件无法读取，已另存并重新保存当前配置"),
          TextMap{{QStringLiteral("file"), service->storageFile()},
                  {QStringLiteral("kept_as"), aside},
                  {QStringLiteral("error"), reasonText}});
      stateFileAsideReporter(self->ref())(StateFileSetAside{service->storageFile(), aside, reasonText});
      if (refused) {
        // What the file held when it last read (none when it never did), with the saves since.
        std::vector<std::pair<QString, DeviceConfig>> saved;
        for (const auto& [key, value] : self->state()) {
          if (self->locallySavedSerials_.contains(key)) saved.emplace_back(key, value);
        }
        self->persisted_ = self->persisted_.value_or(DeviceConfigMap{}).withEntries(saved);
      } else {
        self->persisted_ = std::exchange(self->carried_, DeviceConfigMap{});
      }
      self->setAsideThisStep_ = true;
    }
  }
  if (!self->isLive()) {
    // Disposed with the application: the save ends quietly. Replaced by a fresh store
    // (invalidated, or its folder changed): nothing was written, and the caller must know.
    if (!self->ref().isContainerOpen()) co_return;
    throw StateError(QStringLiteral("Device configuration store was replaced before the save was written"));
  }
  const DeviceConfigMap next = self->persisted_.value_or(DeviceConfigMap{}).with(serial, config);
  const auto service = self->ref().read(robotDeviceConfigServiceProvider);
  QCoro::Task<void> write = service->saveConfigs(next);
  co_await std::move(write);
  self->persisted_ = next;
  if (std::exchange(self->setAsideThisStep_, false) && self->isLive()) {
    // The file reads again: the load's error no longer stands.
    const Ref ref = self->ref();
    platform::ProviderBatch batch(ref);
    ref.notifier(robotDeviceConfigLoadErrorProvider).set(nullptr);
    ref.notifier(robotDeviceConfigUnreadableSerialsProvider).set(QStringList());
  }
}

// ---- providers ----

const platform::Provider<RobotDeviceConfigLog> robotDeviceConfigLogProvider{[](Ref&) {
  return RobotDeviceConfigLog([](const QString& message, const TextMap& details) {
    QStringList pairs;
    for (const auto& [key, value] : details) pairs << key + QLatin1Char('=') + value;
    qWarning().noquote() << QStringLiteral("[RobotDeviceConfigs] ") + message + QStringLiteral(" | ") + pairs.join(QLatin1Char(' '));
  });
}};

const platform::Provider<std::shared_ptr<const RobotDeviceConfigService>> robotDeviceConfigServiceProvider{
    [](Ref& ref) { return std::make_shared<const RobotDeviceConfigService>(ref.watch(applicationSupportFolderProvider)); }};

const platform::NotifierProvider<RobotDeviceConfigsNotifier> robotDeviceConfigsProvider;

const platform::StateProvider<std::exception_ptr> robotDeviceConfigLoadErrorProvider{
    [](Ref&) { return std::exception_ptr(); }};

const platform::StateProvider<QStringList> robotDeviceConfigUnreadableSerialsProvider{
    [](Ref&) { return QStringList(); }};

const platform::Provider<DeviceConfig> deviceConfigProvider{[](Ref& ref) {
  const auto selected = ref.watch(selectedRobotProvider);
  const auto configs = ref.watch(robotDeviceConfigsProvider);
  if (!selected.has_value()) return DeviceConfig{};
  const QString serial = textMapValue(*selected, QStringLiteral("serial")).value_or(QString());
  if (serial.isEmpty()) return DeviceConfig{};
  return configs.value(serial).value_or(DeviceConfig{});
}};

}  // namespace core
