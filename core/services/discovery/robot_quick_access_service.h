#pragma once

// Reads and writes "robot_quick_access.json" in the application's state folder. Holds only the
// application-support folder it works in; the connection page keeps the current record.

#include "core/communication/state_file_aside.h"
#include "core/services/discovery/robot_quick_access_state.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace core {

// File size limit of the quick-access file.
inline constexpr qint64 kRobotQuickAccessMaxBytes = 1048576;

class RobotQuickAccessService {
 public:
  // `report` is told of a file set aside (none: nobody is).
  explicit RobotQuickAccessService(QString applicationSupportFolder, StateFileAsideReport report = {});

  // The stored record; the empty record when the file is missing, blank or cannot be read. A file
  // whose content cannot be read (over the size limit, not UTF-8, not JSON or not a JSON object)
  // is set aside and reported first (readStateFile), so no save writes over it. Never fails.
  QCoro::Task<RobotQuickAccessState> loadState() const;
  // Replaces the file with the whole record (compact JSON, atomically). Fails with the file
  // system's error; the file then keeps its previous content.
  QCoro::Task<void> saveState(RobotQuickAccessState state) const;
  // Reads the file again, applies `change` to what it holds now and writes the result, which it
  // returns: what another writer put there since (a favourite, the last arm) stays, but for what
  // `change` changes. A file whose content cannot be read is set aside (and reported) and counts
  // as the empty record; one that cannot be opened or read at all fails the update with its
  // FileSystemException and is not written over. Fails with the write's error too.
  QCoro::Task<RobotQuickAccessState> updateState(
      std::function<RobotQuickAccessState(const RobotQuickAccessState&)> change) const;
  // "<folder>/kestrix_gui/robot_quick_access.json"; creates the folder when missing.
  QString storageFile() const;

 private:
  QString folder_;
  StateFileAsideReport report_;
};

// The service on the application-support folder in force; it reports a file it sets aside in
// setAsideStateFilesProvider.
extern const platform::Provider<std::shared_ptr<const RobotQuickAccessService>> robotQuickAccessServiceProvider;

}  // namespace core
