#pragma once

// Reads and writes "robot_aliases.json" in the application's state folder: the names this
// computer keeps for arms, as one JSON object from serial to name. Holds only the
// application-support folder it works in; RobotAliasesNotifier keeps the names in memory.

#include "core/communication/state_file_aside.h"
#include "core/providers/ordered_map.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace core {

// Serial → name, in insertion order.
using RobotNameMap = OrderedMap<QString, QString>;

// File size limit of the alias file.
inline constexpr qint64 kRobotAliasesMaxBytes = 1048576;

// The names of the alias file's text: keys trimmed, values in their text form trimmed (null is
// empty), pairs with an empty key or name left out. Blank text: none. Fails with
// platform::FormatException for text that is not JSON or not a JSON object
// ("机械臂名称必须是 JSON 对象").
RobotNameMap parseRobotAliases(const QString& text);
// The file's text for `aliases`: compact JSON in the map's order, keys and names trimmed, pairs
// with an empty key or name left out.
QString encodeRobotAliases(const RobotNameMap& aliases);

class RobotAliasService {
 public:
  // `report` is told of a file set aside (none: nobody is).
  explicit RobotAliasService(QString applicationSupportFolder, StateFileAsideReport report = {});

  // The stored names; none when the file does not exist. A file whose content cannot be read
  // (over the size limit, not UTF-8, parseRobotAliases' format errors) is set aside, reported and
  // gives none (readStateFile). Fails with the FileSystemException of a file that cannot be opened
  // or read at all, which stays where it is.
  QCoro::Task<RobotNameMap> loadAliases() const;
  // Replaces the file with `aliases` (atomically). Fails with the file system's error; the file
  // then keeps its previous content.
  QCoro::Task<void> saveAliases(RobotNameMap aliases) const;
  // "<folder>/kestrix_gui/robot_aliases.json"; creates the folder when missing.
  QString storageFile() const;

 private:
  QString folder_;
  StateFileAsideReport report_;
};

// The service on the application-support folder in force; it reports a file it sets aside in
// setAsideStateFilesProvider.
extern const platform::Provider<std::shared_ptr<const RobotAliasService>> robotAliasServiceProvider;

}  // namespace core
