/*
 * Picks the name shown for an arm by trying the name sources in turn; the notifier's method runs
 * the same free function on the current provider values.
 */
#include "core/services/robot_aliases_notifier.h"

namespace core {

QString resolveRobotDisplayName(const RobotNameMap& acknowledgedNames, const RobotNameMap& aliases,
                                const std::optional<QString>& remoteName, const QString& serial) {
  // An entry here ends the search even when blank: with "  " acknowledged, remote name "A" and
  // alias "B", the result is the serial, so neither can stand in for a cleared name.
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

RobotNameMap RobotAliasesNotifier::build(platform::Ref&) { return {}; }

QString RobotAliasesNotifier::displayNameFor(const std::optional<QString>& remoteName, const QString& serial) const {
  return resolveRobotDisplayName(ref().read(acknowledgedRobotNamesProvider), state(), remoteName, serial);
}

const platform::NotifierProvider<RobotAliasesNotifier> robotAliasesProvider;
const platform::StateProvider<RobotNameMap> acknowledgedRobotNamesProvider{RobotNameMap{}};

}  // namespace core
