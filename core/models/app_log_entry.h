#pragma once

// One application log record and its level.

#include "core/models/text_map.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace core {

enum class AppLogLevel { debug, info, warning, error, critical };

QString wireCode(AppLogLevel level);  // the member name
QString label(AppLogLevel level);     // "调试", "信息", "警告", "错误", "严重"
QString debugName(AppLogLevel level);
AppLogLevel appLogLevelFromWireCode(const std::optional<QString>& code);  // fallback info

struct AppLogEntry {
  QString id;
  std::int64_t timestampMicros = 0;  // wall clock, microseconds since the epoch
  AppLogLevel level = AppLogLevel::info;
  QString category;  // dotted words
  QString message;
  TextMap details;   // insertion order kept

  // "id", "timestamp" (UTC ISO 8601 with milliseconds, microseconds when not zero, "Z"),
  // "level", "category", "message", and "details" only when not empty.
  platform::ordered_json toJson() const;
  // Throws platform::FormatException("invalid app log entry") when the id, timestamp, category
  // or message is missing or malformed, or the id is empty (an empty category or message is read,
  // as the log may write one). Details values are kept as their text forms; an unknown level
  // reads as info.
  static AppLogEntry fromJson(const platform::ordered_json& json);

  // Label, wire code, category, message and each detail "key value", joined by single
  // blanks and lower-cased; what the log page filters on.
  QString searchableText() const;

  bool operator==(const AppLogEntry&) const = default;
};

}  // namespace core
