#pragma once

// Display names of arms. An arm is shown under the first of: the name its controller
// acknowledged in this run, the name the controller itself reports, the local alias kept on this
// computer, its serial.
//
// The aliases are the state of RobotAliasesNotifier (robotAliasesProvider), read from
// "robot_aliases.json" once and written after every rename; the acknowledged names live in
// memory only (acknowledgedRobotNamesProvider) and are dropped once the controller's own record
// reports the same name.

#include "core/services/discovery/robot_alias_service.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_result.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace core {

// Serial and the name its controller reports for it (none when it reports none).
using RemoteRobotNames = std::vector<std::pair<QString, std::optional<QString>>>;

// The display name: the acknowledged name of `serial` trimmed (the serial when that is empty:
// the name was cleared), else the trimmed remote name when not empty, else the trimmed alias
// when not empty, else the serial.
QString resolveRobotDisplayName(const RobotNameMap& acknowledgedNames, const RobotNameMap& aliases,
                                const std::optional<QString>& remoteName, const QString& serial);

// Local aliases (serial → alias, both trimmed and not empty).
//
// The file is read once, by the first build; names changed in this run and not yet written win
// over the file's (a name cleared then stays cleared). A file whose content cannot be read is set
// aside and reported (RobotAliasService::loadAliases). A failed read (a file that cannot be opened
// at all) leaves the names as they are and is published in robotAliasLoadErrorProvider. Writes
// are chained, one after another and after the first read, and each reads the file again first:
// it replaces only the names changed here that are not yet in the file (a failed write's too), so
// names another writer put there stay; those reach the names in memory as well.
class RobotAliasesNotifier : public platform::Notifier<RobotNameMap>,
                             public std::enable_shared_from_this<RobotAliasesNotifier> {
 public:
  // Empty map; starts the first read the first time it runs.
  RobotNameMap build(platform::Ref& ref) override;

  // resolveRobotDisplayName over the current acknowledged names and aliases.
  QString displayNameFor(const std::optional<QString>& remoteName, const QString& serial) const;
  // The names a controller record reports for its serials: an acknowledged name that the record
  // now reports (nothing counts as empty) is dropped. The names are kept as the latest reported.
  void observeRemoteNames(const RemoteRobotNames& remote);
  // Sets the alias of `serial` to the trimmed `name` at once (removes it when empty) and writes
  // the file. With `remoteAcknowledged`, the controller confirmed the name: it becomes the
  // acknowledged name and the selected arm's names follow. A record that reached us before the
  // confirmation and already reports the name leaves no acknowledged name behind (no later
  // record would drop it). Fails with the write's error (or a repeated read's); the names in
  // memory stay either way.
  QCoro::Task<void> renameRobot(QString serial, QString name, bool remoteAcknowledged);

  // Ends when the first read has ended, successfully or not.
  QCoro::Task<void> initialLoadDone() const;

 private:
  bool isLive() const;
  QCoro::Task<void> runInitialLoad();
  QCoro::Task<void> _loadAliases();
  QCoro::Task<void> saveStep();
  void _syncSelectedRobotDisplayName();

  std::shared_ptr<platform::SharedResult<void>> initialLoad_;
  platform::SerialChain saveChain_;
  // Serial → the number of its latest change in this run that is not yet in the file (a failed
  // write keeps it): the file's name of such a serial never replaces the one in memory.
  QHash<QString, quint64> unwritten_;
  quint64 changes_ = 0;
  // Serial → the trimmed name the latest controller record reported ("" for none).
  QHash<QString, QString> reportedNames_;
};

extern const platform::NotifierProvider<RobotAliasesNotifier> robotAliasesProvider;
// Serial → the trimmed name the controller confirmed ("" when the name was cleared).
extern const platform::StateProvider<RobotNameMap> acknowledgedRobotNamesProvider;
// The error of the last failed read of the alias file; null when none failed or the last one
// succeeded.
extern const platform::StateProvider<std::exception_ptr> robotAliasLoadErrorProvider;

}  // namespace core
