#pragma once

// Reads and writes "robot_quick_access.json" in the application's state folder. Holds only the
// application-support folder it works in; the connection page keeps the current record.

#include "core/services/discovery/robot_quick_access_state.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace core {

// File size limit of the quick-access file.
inline constexpr qint64 kRobotQuickAccessMaxBytes = 1048576;

class RobotQuickAccessService {
 public:
  explicit RobotQuickAccessService(QString applicationSupportFolder);

  // The stored record; the empty record when the file is missing, unreadable, over the size
  // limit, blank, not JSON or not a JSON object. Never fails.
  QCoro::Task<RobotQuickAccessState> loadState() const;
  // Replaces the file with the whole record (compact JSON, atomically). Fails with the file
  // system's error; the file then keeps its previous content.
  QCoro::Task<void> saveState(RobotQuickAccessState state) const;
  // "<folder>/kestrix_gui/robot_quick_access.json"; creates the folder when missing.
  QString storageFile() const;

 private:
  QString folder_;
};

// The service on the application-support folder in force.
extern const platform::Provider<std::shared_ptr<const RobotQuickAccessService>> robotQuickAccessServiceProvider;

}  // namespace core
