#pragma once

// ISO-8601 text of wall-clock times held as microseconds since the epoch.

#include <QString>

#include <cstdint>
#include <optional>

namespace platform {

// "2026-12-14T07:52:29.123456Z": UTC, always six fraction digits.
QString isoUtcMicros(std::int64_t epochMicros);

// "2026-12-14T07:52:29.123Z", or "...29.123456Z" when the microseconds are not zero.
QString isoUtc(std::int64_t epochMicros);

// The same in local time without a zone: "2026-12-14T08:52:29.123", or "...29.123456".
QString isoLocal(std::int64_t epochMicros);

// Parses an ISO-8601 date-time: "YYYY-MM-DD" optionally followed by "T" or a blank and
// "HH[:MM[:SS[.fraction]]]" and a zone ("Z" or +HH[:MM]); the basic forms without "-"/":" too.
// Without a zone the time is local. Fraction digits beyond six are dropped. Returns
// microseconds since the epoch, or no value for malformed text, an invalid date/time or a time
// beyond 64 bits of microseconds (years past about 292,000).
std::optional<std::int64_t> parseIsoMicros(const QString& text);

// The same, telling whether the text named a zone ("Z" or an offset) or was a local time.
struct IsoTime {
  std::int64_t epochMicros = 0;
  bool hasZone = false;
};
std::optional<IsoTime> parseIsoTime(const QString& text);

}  // namespace platform
