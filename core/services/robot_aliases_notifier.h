#pragma once

// Display names of arms. An arm is shown under the first of: the name its controller
// acknowledged in this run, the name the controller itself reports, the local alias kept on this
// computer, its serial.
//
// The aliases are the state of RobotAliasesNotifier (robotAliasesProvider); the acknowledged
// names live in memory only (acknowledgedRobotNamesProvider). Both start empty; the alias file
// and the rename flow fill them.

#include "core/providers/ordered_map.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <QString>

#include <optional>

namespace core {

// Serial → name, in insertion order.
using RobotNameMap = OrderedMap<QString, QString>;

// The display name: the acknowledged name of `serial` trimmed (the serial when that is empty:
// the name was cleared), else the trimmed remote name when not empty, else the trimmed alias
// when not empty, else the serial.
QString resolveRobotDisplayName(const RobotNameMap& acknowledgedNames, const RobotNameMap& aliases,
                                const std::optional<QString>& remoteName, const QString& serial);

// Local aliases (serial → alias, both trimmed and not empty).
class RobotAliasesNotifier : public platform::Notifier<RobotNameMap> {
 public:
  RobotNameMap build(platform::Ref& ref) override;
  // resolveRobotDisplayName over the current acknowledged names and aliases.
  QString displayNameFor(const std::optional<QString>& remoteName, const QString& serial) const;
};

extern const platform::NotifierProvider<RobotAliasesNotifier> robotAliasesProvider;
// Serial → the trimmed name the controller confirmed ("" when the name was cleared).
extern const platform::StateProvider<RobotNameMap> acknowledgedRobotNamesProvider;

}  // namespace core
