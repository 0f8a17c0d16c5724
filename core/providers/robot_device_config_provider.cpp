#include "core/providers/robot_device_config_provider.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/text/errors.h"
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

QCoro::Task<DeviceConfigMap> RobotDeviceConfigService::loadConfigs() const {
  const QString file = storageFile();
  if (!QFileInfo::exists(file)) co_return DeviceConfigMap{};
  QCoro::Task<QString> read = readStringWithLimit(file, kRobotDeviceConfigMaxBytes);
  const QString text = co_await std::move(read);
  if (text.trimmed().isEmpty()) co_return DeviceConfigMap{};

  co_return parseRobotDeviceConfigs(text);
}

QString RobotDeviceConfigService::setFileAside() const {
  const QString file = storageFile();
  const QString stamp = QDateTime::fromMSecsSinceEpoch(platform::clock().wallMicros() / 1000, Qt::UTC)
                            .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = file + QStringLiteral(".unreadable-") + stamp;
  QString aside = base;
  for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n) {
    aside = base + QLatin1Char('-') + QString::number(n);
  }
  // rename(2) never copies: the bytes that could not be read stay exactly as they were.
  if (std::rename(QFile::encodeName(file).constData(), QFile::encodeName(aside).constData()) != 0) {
    throw FileSystemException(QStringLiteral("Cannot rename file: ") + QString::fromLocal8Bit(std::strerror(errno)), file);
  }
  return aside;
}

QCoro::Task<void> RobotDeviceConfigService::saveConfigs(DeviceConfigMap configs) const {
  const QString file = storageFile();
  QCoro::Task<void> write = writeStringAtomically(file, encodeRobotDeviceConfigs(configs));
  co_await std::move(write);
}

DeviceConfigMap parseRobotDeviceConfigs(const QString& text) {
  // The decoder's own format error for text that is no JSON (or nested too deeply).
  const ordered_json decoded = platform::decodeJson(text);
  if (!decoded.is_object()) throw platform::FormatException(QStringLiteral("设备配置必须是 JSON 对象"));
  std::vector<std::pair<QString, DeviceConfig>> entries;
  entries.reserve(decoded.size());
  for (const auto& [rawKey, value] : decoded.items()) {
    const QString key = platform::fromUtf8Text(rawKey).trimmed();
    if (key.isEmpty() || !value.is_object()) continue;
    entries.emplace_back(key, DeviceConfig::fromJson(value));
  }
  // A later entry of the same trimmed key replaces an earlier one.
  return DeviceConfigMap{}.withEntries(entries);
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
  DeviceConfigMap loaded;
  try {
    const auto service = ref.read(robotDeviceConfigServiceProvider);
    QCoro::Task<DeviceConfigMap> load = service->loadConfigs();
    loaded = co_await std::move(load);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self->isLive()) ref.notifier(robotDeviceConfigLoadErrorProvider).set(error);
    throw;
  }
  if (!self->isLive()) co_return;
  self->persisted_ = loaded;
  std::vector<std::pair<QString, DeviceConfig>> kept;
  for (const auto& [serial, config] : loaded) {
    if (!self->locallySavedSerials_.contains(serial)) kept.emplace_back(serial, config);
  }
  const DeviceConfigMap merged = DeviceConfigMap{}.withEntries(kept).withEntries(self->state());
  self->locallySavedSerials_.clear();
  // The configurations and the cleared error reach their readers together.
  platform::ProviderBatch batch(ref);
  self->setState(merged);
  ref.notifier(robotDeviceConfigLoadErrorProvider).set(nullptr);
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
  if (self->isLive() && !self->persisted_.has_value()) {
    std::exception_ptr refused;
    try {
      QCoro::Task<void> retry = self->loadConfigs();
      co_await std::move(retry);
    } catch (const FileSystemException&) {
      throw;  // not read at all: it may be whole, so it stays where it is
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused) {
      if (!self->isLive()) std::rethrow_exception(refused);
      // Read, but refused: kept under another name, and what was saved since takes its place.
      const auto service = self->ref().read(robotDeviceConfigServiceProvider);
      const QString aside = service->setFileAside();
      self->ref().read(robotDeviceConfigLogProvider)(
          QStringLiteral("设备配置文件无法读取，已另存并重新保存当前配置"),
          TextMap{{QStringLiteral("file"), service->storageFile()},
                  {QStringLiteral("kept_as"), aside},
                  {QStringLiteral("error"), platform::errorText(refused)}});
      std::vector<std::pair<QString, DeviceConfig>> saved;
      for (const auto& [key, value] : self->state()) {
        if (self->locallySavedSerials_.contains(key)) saved.emplace_back(key, value);
      }
      self->persisted_ = DeviceConfigMap{}.withEntries(saved);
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
    self->ref().notifier(robotDeviceConfigLoadErrorProvider).set(nullptr);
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

const platform::Provider<DeviceConfig> deviceConfigProvider{[](Ref& ref) {
  const auto selected = ref.watch(selectedRobotProvider);
  const auto configs = ref.watch(robotDeviceConfigsProvider);
  if (!selected.has_value()) return DeviceConfig{};
  const QString serial = textMapValue(*selected, QStringLiteral("serial")).value_or(QString());
  if (serial.isEmpty()) return DeviceConfig{};
  return configs.value(serial).value_or(DeviceConfig{});
}};

}  // namespace core
