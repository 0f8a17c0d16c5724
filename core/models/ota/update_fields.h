#pragma once

// Small readers shared by the update and firmware models: texts that must not be blank,
// integers that must fit 64 bits, package digests and download addresses.

#include "platform/text/json.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace core {

// The trimmed text under `key` when it is a string that is not blank; else no value.
inline std::optional<QString> nonBlankString(const platform::ordered_json& object, std::string_view key) {
  const auto* value = platform::findKey(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  QString text = platform::fromJsonString(*value).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// A JSON integer that fits 64 bits; no value for floats (5.0 included), larger integers and
// everything else.
inline std::optional<std::int64_t> jsonInt64(const platform::ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// 64 hexadecimal digits (either case), nothing else.
inline bool isSha256Hex(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                     (c >= QLatin1Char('a') && c <= QLatin1Char('f')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    if (!hex) return false;
  }
  return true;
}

// 64 lower-case hexadecimal digits, nothing else.
inline bool isLowerSha256Hex(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) return false;
  }
  return true;
}

// `text` as an absolute https address with a host; no value for anything else.
inline std::optional<QUrl> httpsAddress(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || url.host().isEmpty()) {
    return std::nullopt;
  }
  return url;
}

}  // namespace core
