#pragma once

// What the connection page remembers across runs: the arm connected last (its serial and its
// controller's id) and the arms marked as favourites.

#include "platform/text/json_fwd.h"

#include <QString>

#include <optional>
#include <set>

namespace core {

struct RobotQuickAccessState {
  std::optional<QString> lastConnectedSerial;        // never empty
  std::optional<QString> lastConnectedControllerId;  // never empty
  std::set<QString> favoriteSerials;                 // no blank entries; ordered by UTF-16 code units

  // The record with no last connected arm and no favourites.
  static RobotQuickAccessState empty() { return {}; }

  // The same record with another last connected arm (texts trimmed; blank means none).
  RobotQuickAccessState withLastConnected(const std::optional<QString>& serial,
                                          const std::optional<QString>& controllerId) const;
  // The same record with `serial` (trimmed) marked or unmarked as a favourite; a blank serial
  // changes nothing.
  RobotQuickAccessState withFavorite(const QString& serial, bool favorite) const;
  bool isFavorite(const QString& serial) const { return favoriteSerials.count(serial.trimmed()) > 0; }

  // {"lastConnectedSerial", "lastConnectedControllerId", "favoriteSerials"} in this order, the
  // favourites sorted; absent values are null.
  platform::ordered_json toJson() const;
  // Accepts any object: values in their text form, trimmed; null, blank and missing values give
  // none; "favoriteSerials" counts only when it is an array (null and blank items skipped).
  static RobotQuickAccessState fromJson(const platform::ordered_json& object);

  bool operator==(const RobotQuickAccessState&) const = default;
};

}  // namespace core
