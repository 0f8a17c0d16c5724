#include "core/services/discovery/robot_aliases_notifier.h"

#include "core/communication/io_errors.h"
#include "core/models/text_map.h"
#include "core/providers/arm_state_providers.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"

namespace core {

using platform::Ref;

namespace {

// `map` with `key` set to `value` (in place of its first entry, else at the end).
TextMap withEntry(TextMap map, const QString& key, const QString& value) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v = value;
      return map;
    }
  }
  map.emplace_back(key, value);
  return map;
}

}  // namespace

QString resolveRobotDisplayName(const RobotNameMap& acknowledgedNames, const RobotNameMap& aliases,
                                const std::optional<QString>& remoteName, const QString& serial) {
  if (const QString* acknowledged = acknowledgedNames.find(serial)) {
    const QString name = acknowledged->trimmed();
    return name.isEmpty() ? serial : name;
  }
  if (remoteName) {
    const QString remote = remoteName->trimmed();
    if (!remote.isEmpty()) return remote;
  }
  if (const QString* alias = aliases.find(serial)) {
    const QString name = alias->trimmed();
    if (!name.isEmpty()) return name;
  }
  return serial;
}

RobotNameMap RobotAliasesNotifier::build(Ref&) {
  if (!initialLoad_) {
    initialLoad_ = std::make_shared<platform::SharedResult<void>>();
    platform::detach(runInitialLoad(), QStringLiteral("robot aliases: first load"));
  }
  return RobotNameMap{};
}

bool RobotAliasesNotifier::isLive() const { return ref().isCurrent(); }

QString RobotAliasesNotifier::displayNameFor(const std::optional<QString>& remoteName, const QString& serial) const {
  return resolveRobotDisplayName(ref().read(acknowledgedRobotNamesProvider), state(), remoteName, serial);
}

QCoro::Task<void> RobotAliasesNotifier::runInitialLoad() {
  auto self = shared_from_this();
  auto done = initialLoad_;
  // The build that started the load is still running: publish nothing before it has ended.
  co_await platform::nextTurn();
  try {
    QCoro::Task<void> load = self->_loadAliases();
    co_await std::move(load);
  } catch (...) {
    // Recorded as the load error; the next rename reads again.
  }
  done->complete();
}

QCoro::Task<void> RobotAliasesNotifier::initialLoadDone() const {
  if (!initialLoad_) co_return;
  auto done = initialLoad_;
  QCoro::Task<void> wait = done->wait();
  co_await std::move(wait);
}

QCoro::Task<void> RobotAliasesNotifier::_loadAliases() {
  auto self = shared_from_this();
  const Ref ref = self->ref();
  RobotNameMap loaded;
  try {
    const auto service = ref.read(robotAliasServiceProvider);
    QCoro::Task<RobotNameMap> load = service->loadAliases();
    loaded = co_await std::move(load);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self->isLive()) ref.notifier(robotAliasLoadErrorProvider).set(error);
    throw;
  }
  if (!self->isLive()) co_return;
  // Names changed in this run win over the file's, a cleared one included.
  std::vector<std::pair<QString, QString>> kept;
  for (const auto& [serial, name] : loaded) {
    if (!self->unwritten_.contains(serial)) kept.emplace_back(serial, name);
  }
  const RobotNameMap merged = RobotNameMap{}.withEntries(kept).withEntries(self->state());
  {
    // The names and the cleared error reach their readers together.
    platform::ProviderBatch batch(ref);
    self->setState(merged);
    ref.notifier(robotAliasLoadErrorProvider).set(nullptr);
  }
  self->_syncSelectedRobotDisplayName();
}

void RobotAliasesNotifier::_syncSelectedRobotDisplayName() {
  const std::optional<TextMap> selected = ref().read(selectedRobotProvider);
  if (!selected) return;
  const QString serial = textMapValue(*selected, QStringLiteral("serial")).value_or(QString());
  if (serial.isEmpty()) return;
  const QString shown = displayNameFor(textMapValue(*selected, QStringLiteral("remote_display_name")), serial);
  if (textMapValue(*selected, QStringLiteral("display_name")) == shown) return;
  ref().notifier(selectedRobotProvider).set(withEntry(*selected, QStringLiteral("display_name"), shown));
}

void RobotAliasesNotifier::observeRemoteNames(const RemoteRobotNames& remote) {
  const RobotNameMap acknowledged = ref().read(acknowledgedRobotNamesProvider);
  RobotNameMap kept = acknowledged;
  for (const auto& [serial, name] : remote) {
    const QString reported = name.value_or(QString()).trimmed();
    reportedNames_.insert(serial, reported);
    const QString* confirmed = acknowledged.find(serial);
    if (confirmed != nullptr && reported == *confirmed) kept = std::move(kept).without(serial);
  }
  if (kept.size() != acknowledged.size()) ref().notifier(acknowledgedRobotNamesProvider).set(std::move(kept));
}

QCoro::Task<void> RobotAliasesNotifier::renameRobot(QString serial, QString name, bool remoteAcknowledged) {
  auto self = shared_from_this();
  const Ref ref = self->ref();
  const QString key = serial.trimmed();
  const QString trimmed = name.trimmed();
  if (key.isEmpty()) co_return;
  if (remoteAcknowledged) {
    platform::ProviderBatch batch(ref);
    const RobotNameMap acknowledged = ref.read(acknowledgedRobotNamesProvider);
    const auto reported = self->reportedNames_.constFind(key);
    if (reported != self->reportedNames_.cend() && *reported == trimmed) {
      // The controller's record caught up before its confirmation did.
      if (acknowledged.find(key) != nullptr) ref.notifier(acknowledgedRobotNamesProvider).set(acknowledged.without(key));
    } else {
      ref.notifier(acknowledgedRobotNamesProvider).set(acknowledged.with(key, trimmed));
    }
    const std::optional<TextMap> selected = ref.read(selectedRobotProvider);
    if (selected && textMapValue(*selected, QStringLiteral("serial")) == key) {
      TextMap next = withEntry(*selected, QStringLiteral("remote_display_name"), trimmed);
      next = withEntry(std::move(next), QStringLiteral("display_name"), trimmed.isEmpty() ? key : trimmed);
      ref.notifier(selectedRobotProvider).set(std::move(next));
    }
  }
  const quint64 change = ++self->changes_;
  self->unwritten_.insert(key, change);
  // Shown at once; a failed write does not take it back.
  self->setState(trimmed.isEmpty() ? self->state().without(key) : self->state().with(key, trimmed));
  QCoro::Task<void> step = self->saveChain_.run<void>([self]() { return self->saveStep(); });
  co_await std::move(step);
  if (self->isLive()) self->_syncSelectedRobotDisplayName();
}

QCoro::Task<void> RobotAliasesNotifier::saveStep() {
  auto self = shared_from_this();
  QCoro::Task<void> initial = self->initialLoadDone();
  co_await std::move(initial);
  const auto stillLive = [&self] {
    if (self->isLive()) return true;
    // Disposed with the application: the save ends quietly. Replaced by a fresh store
    // (invalidated, or its folder changed): nothing was written, and the caller must know.
    if (!self->ref().isContainerOpen()) return false;
    throw StateError(QStringLiteral("Robot alias store was replaced before the save was written"));
  };
  if (!stillLive()) co_return;
  // What the file holds now (another writer may have changed it since it was read): only the
  // names changed here go into it. A file whose content cannot be read is set aside by the read;
  // one that cannot be read at all fails the save and is not written over.
  const auto service = self->ref().read(robotAliasServiceProvider);
  RobotNameMap onDisk;
  try {
    QCoro::Task<RobotNameMap> read = service->loadAliases();
    onDisk = co_await std::move(read);
  } catch (...) {
    if (self->isLive()) self->ref().notifier(robotAliasLoadErrorProvider).set(std::current_exception());
    throw;
  }
  if (!stillLive()) co_return;
  const QHash<QString, quint64> written = self->unwritten_;
  RobotNameMap next = onDisk;
  // In the order of the names in memory (a new one goes at the end), then the names cleared.
  for (const auto& [key, value] : self->state()) {
    if (written.contains(key)) next = std::move(next).with(key, value);
  }
  for (auto it = written.cbegin(); it != written.cend(); ++it) {
    if (self->state().find(it.key()) == nullptr) next = std::move(next).without(it.key());
  }
  QCoro::Task<void> write = service->saveAliases(next);
  co_await std::move(write);
  if (!self->isLive()) co_return;
  // Written, unless changed again since.
  for (auto it = written.cbegin(); it != written.cend(); ++it) {
    if (self->unwritten_.value(it.key()) == it.value()) self->unwritten_.remove(it.key());
  }
  // The names in memory follow the file, but for those changed here and not yet written.
  std::vector<std::pair<QString, QString>> merged;
  for (const auto& [key, value] : next) {
    if (!self->unwritten_.contains(key)) merged.emplace_back(key, value);
  }
  for (const auto& [key, value] : self->state()) {
    if (self->unwritten_.contains(key)) merged.emplace_back(key, value);
  }
  const Ref ref = self->ref();
  platform::ProviderBatch batch(ref);
  self->setState(RobotNameMap{}.withEntries(merged));
  if (ref.read(robotAliasLoadErrorProvider)) ref.notifier(robotAliasLoadErrorProvider).set(nullptr);
}

const platform::NotifierProvider<RobotAliasesNotifier> robotAliasesProvider;
const platform::StateProvider<RobotNameMap> acknowledgedRobotNamesProvider{RobotNameMap{}};
const platform::StateProvider<std::exception_ptr> robotAliasLoadErrorProvider{[](Ref&) { return std::exception_ptr(); }};

}  // namespace core
