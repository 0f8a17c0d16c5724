/*
 * Turns log records into JSON and back, and into the text they are searched by. One table ties
 * each level to its wire code and label, and both directions of the level conversion go through
 * it, so a code written by toJson is recognised by fromJson. Reading is strict about id,
 * timestamp, category and message, whose faults all end in the same exception, and lenient about
 * level and details.
 */
#include "core/models/app_log_entry.h"

#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QStringList>

namespace core {

namespace {

struct LevelName {
  AppLogLevel level;
  const char* wire;
  const char* label;
};
const LevelName kLevels[] = {
    {AppLogLevel::debug, "debug", "调试"},
    {AppLogLevel::info, "info", "信息"},
    {AppLogLevel::warning, "warning", "警告"},
    {AppLogLevel::error, "error", "错误"},
    {AppLogLevel::critical, "critical", "严重"},
};

const LevelName& levelName(AppLogLevel level) {
  for (const auto& l : kLevels) {
    if (l.level == level) return l;
  }
  // A level without a row is treated as info, so the info row must stay at index 1 when rows are
  // added or moved.
  return kLevels[1];
}

[[noreturn]] void invalid() { throw platform::FormatException("invalid app log entry"); }

QString requiredText(const platform::ordered_json& json, std::string_view key, bool mayBeEmpty) {
  const auto* value = platform::findKey(json, key);
  if (value == nullptr || !value->is_string()) invalid();
  // get_ref needs a value that holds a string, so the type check has to come first.
  if (!mayBeEmpty && value->get_ref<const std::string&>().empty()) invalid();
  return platform::fromJsonString(*value);
}

}  // namespace

QString wireCode(AppLogLevel level) { return QString::fromLatin1(levelName(level).wire); }
QString label(AppLogLevel level) { return QString::fromUtf8(levelName(level).label); }
QString debugName(AppLogLevel level) { return QStringLiteral("AppLogLevel.") + wireCode(level); }

AppLogLevel appLogLevelFromWireCode(const std::optional<QString>& code) {
  if (code) {
    for (const auto& l : kLevels) {
      // The match is exact and case-sensitive: "warning" is found, while "Warning" or "warn" ends
      // as info.
      if (*code == QLatin1String(l.wire)) return l.level;
    }
  }
  return AppLogLevel::info;
}

platform::ordered_json AppLogEntry::toJson() const {
  platform::ordered_json json = platform::ordered_json::object();
  json["id"] = platform::toJsonString(id);
  json["timestamp"] = platform::toJsonString(platform::isoUtc(timestampMicros));
  json["level"] = platform::toJsonString(wireCode(level));
  json["category"] = platform::toJsonString(category);
  json["message"] = platform::toJsonString(message);
  if (!details.empty()) {
    platform::ordered_json map = platform::ordered_json::object();
    // The list of pairs can hold a key twice, the JSON object cannot: the later value replaces the
    // earlier one.
    for (const auto& [key, value] : details) map[key.toStdString()] = platform::toJsonString(value);
    json["details"] = std::move(map);
  }
  return json;
}

AppLogEntry AppLogEntry::fromJson(const platform::ordered_json& json) {
  if (!json.is_object()) invalid();
  AppLogEntry entry;
  entry.id = requiredText(json, "id", false);
  const auto* timestamp = platform::findKey(json, "timestamp");
  // A missing timestamp becomes the text "null", which is no ISO time, so the check below rejects
  // it together with malformed ones.
  const auto micros = platform::parseIsoMicros(timestamp == nullptr ? QStringLiteral("null") : platform::textForm(*timestamp));
  if (!micros) invalid();
  entry.timestampMicros = *micros;
  // The log writes what its sanitisers leave, which may be empty (a message of control
  // characters only): such an entry is read back as it was written.
  entry.category = requiredText(json, "category", true);
  entry.message = requiredText(json, "message", true);

  // Details that are absent or not an object leave the list empty instead of failing the entry.
  if (const auto* details = platform::findKey(json, "details"); details != nullptr && details->is_object()) {
    for (auto it = details->begin(); it != details->end(); ++it) {
      entry.details.emplace_back(platform::fromUtf8Text(it.key()), platform::textForm(it.value()));
    }
  }
  const auto* level = platform::findKey(json, "level");
  // The null string still fills the optional, but it matches no wire code, so a missing level
  // reads as info.
  entry.level = appLogLevelFromWireCode(level == nullptr ? QString() : platform::textForm(*level));
  return entry;
}

QString AppLogEntry::searchableText() const {
  QStringList parts{label(level), wireCode(level), category, message};
  for (const auto& [key, value] : details) parts << key + QLatin1Char(' ') + value;
  return parts.join(QLatin1Char(' ')).toLower();
}

}  // namespace core
