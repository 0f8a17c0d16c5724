/*
 * Makes changed copies of the record and converts it to and from JSON. Text that enters through
 * withLastConnected, withFavorite or fromJson is trimmed and dropped when blank, so equal serials
 * compare equal and toJson can write the fields as they are. The with-methods leave the object
 * they are called on unchanged; the caller has to store the copy.
 */
#include "core/services/discovery/robot_quick_access_state.h"

#include "platform/text/json.h"
#include "platform/text/text_form.h"

namespace core {
namespace {

using platform::ordered_json;

std::optional<QString> nonBlank(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

// The trimmed text form of a value; none for null or blank.
std::optional<QString> quickAccessTextOf(const ordered_json& value) {
  // Null is tested before textForm, so it cannot turn into a text and be kept as a serial.
  if (value.is_null()) return std::nullopt;
  return nonBlank(platform::textForm(value));
}

std::optional<QString> fieldOf(const ordered_json& object, const char* key) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr ? quickAccessTextOf(*value) : std::nullopt;
}

ordered_json textOrNull(const std::optional<QString>& text) {
  return text ? platform::toJsonString(*text) : ordered_json(nullptr);
}

}  // namespace

RobotQuickAccessState RobotQuickAccessState::withLastConnected(const std::optional<QString>& serial,
                                                               const std::optional<QString>& controllerId) const {
  RobotQuickAccessState next = *this;
  // Both fields are replaced together: a serial " A1 " with no controller id gives "A1" and clears
  // the id remembered before.
  next.lastConnectedSerial = nonBlank(serial);
  next.lastConnectedControllerId = nonBlank(controllerId);
  return next;
}

RobotQuickAccessState RobotQuickAccessState::withFavorite(const QString& serial, bool favorite) const {
  RobotQuickAccessState next = *this;
  const QString trimmed = serial.trimmed();
  if (trimmed.isEmpty()) return next;
  if (favorite) {
    // Inserting a serial already in the set, or erasing one that is not there, changes nothing, so
    // repeated calls are harmless.
    next.favoriteSerials.insert(trimmed);
  } else {
    next.favoriteSerials.erase(trimmed);
  }
  return next;
}

ordered_json RobotQuickAccessState::toJson() const {
  ordered_json favorites = ordered_json::array();
  // A set of QString is already in ascending order of UTF-16 code units.
  for (const QString& serial : favoriteSerials) favorites.push_back(platform::toJsonString(serial));
  // ordered_json keeps the order of insertion, so the order of these assignments is the order in
  // the file.
  ordered_json object = ordered_json::object();
  object["lastConnectedSerial"] = textOrNull(lastConnectedSerial);
  object["lastConnectedControllerId"] = textOrNull(lastConnectedControllerId);
  object["favoriteSerials"] = std::move(favorites);
  return object;
}

RobotQuickAccessState RobotQuickAccessState::fromJson(const ordered_json& object) {
  RobotQuickAccessState state;
  if (!object.is_object()) return state;
  state.lastConnectedSerial = fieldOf(object, "lastConnectedSerial");
  state.lastConnectedControllerId = fieldOf(object, "lastConnectedControllerId");
  const ordered_json* favorites = platform::findKey(object, "favoriteSerials");
  if (favorites != nullptr && favorites->is_array()) {
    for (const ordered_json& item : *favorites) {
      // The set merges entries that are equal after trimming: ["A1", " A1 ", null, ""] gives the
      // single favourite "A1".
      if (std::optional<QString> serial = quickAccessTextOf(item)) state.favoriteSerials.insert(*serial);
    }
  }
  return state;
}

}  // namespace core
