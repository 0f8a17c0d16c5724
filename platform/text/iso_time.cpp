/*
 * Converts between microseconds since the Unix epoch and ISO 8601 text. The writers first split
 * the count into whole seconds and a fraction that is never negative, then print the two apart.
 * The reader matches a pattern, lets Qt check the date and time, and joins seconds and fraction
 * again with overflow checks. Text without a zone is taken as local time.
 */
#include "platform/text/iso_time.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace platform {

namespace {

struct Split {
  std::int64_t seconds;
  int micros;
};

// Rounds down rather than towards zero, so times before 1970 keep a positive fraction: -1 becomes
// second -1 with 999999 micros, printed as 23:59:59.999999.
Split split(std::int64_t epochMicros) {
  std::int64_t seconds = epochMicros / 1000000;
  std::int64_t rest = epochMicros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  return {seconds, static_cast<int>(rest)};
}

QString dateTimeText(std::int64_t seconds) {
  const QDateTime dt = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
  const QDate d = dt.date();
  const QTime t = dt.time();
  const int year = d.year();
  QString yearText;
  // Years outside four digits get a sign and six digits, as 12345 becomes +012345, which
  // parseIsoTime also accepts.
  if (year >= 0 && year <= 9999) {
    yearText = QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
  } else {
    yearText = (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
               QStringLiteral("%1").arg(std::abs(year), 6, 10, QLatin1Char('0'));
  }
  return QStringLiteral("%1-%2-%3T%4:%5:%6")
      .arg(yearText)
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'))
      .arg(t.second(), 2, 10, QLatin1Char('0'));
}

}  // namespace

QString isoUtcMicros(std::int64_t epochMicros) {
  const Split s = split(epochMicros);
  return dateTimeText(s.seconds) + QStringLiteral(".%1Z").arg(s.micros, 6, 10, QLatin1Char('0'));
}

// Writes three fraction digits, and six only when needed: 1500000 ends in 01.500Z, 1500250 in
// 01.500250Z.
QString isoUtc(std::int64_t epochMicros) {
  const Split s = split(epochMicros);
  const int millis = s.micros / 1000;
  const int micros = s.micros % 1000;
  QString out = dateTimeText(s.seconds) + QStringLiteral(".%1").arg(millis, 3, 10, QLatin1Char('0'));
  if (micros != 0) out += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return out + QLatin1Char('Z');
}

// Carries no zone mark, so parseIsoTime reads the result back as local time.
QString isoLocal(std::int64_t epochMicros) {
  const Split s = split(epochMicros);
  const int micros = s.micros % 1000;
  QString out = QDateTime::fromMSecsSinceEpoch(s.seconds * 1000 + s.micros / 1000, Qt::LocalTime)
                    .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (micros != 0) out += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return out;
}

std::optional<IsoTime> parseIsoTime(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      "\\A([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
      "(?:[ T](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
      "( ?[zZ]| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?\\z"));
  const auto m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // Absent groups count as 0, so a date alone means midnight.
  auto num = [&](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
  const QDate date(num(1), num(2), num(3));
  // The pattern checks only digits; month 13 or 30 February is refused here, and hour 24 or second
  // 60 below.
  if (!date.isValid()) return std::nullopt;
  const QTime time(num(4), num(5), num(6));
  if (!time.isValid()) return std::nullopt;
  int micros = 0;
  if (m.capturedLength(7) > 0) {
    // Digits past the sixth are cut, not rounded: .5 gives 500000, .1234567 gives 123456.
    QString frac = m.captured(7).left(6);
    while (frac.size() < 6) frac += QLatin1Char('0');
    micros = frac.toInt();
  }
  std::int64_t seconds = 0;
  if (m.capturedLength(8) > 0) {
    seconds = QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch();
    if (m.capturedLength(9) > 0) {
      const int offset = num(10) * 3600 + num(11) * 60;
      // A zone ahead of UTC is subtracted: 12:00+02:00 is 10:00 UTC.
      seconds += m.captured(9) == QLatin1String("-") ? offset : -offset;
    }
  } else {
    const QDateTime local(date, time);
    if (!local.isValid()) return std::nullopt;
    seconds = local.toSecsSinceEpoch();
  }
  // Years beyond about 292,000 do not fit in 64 bits of microseconds: no time this text names.
  std::int64_t result = 0;
  // The fraction is added before 1970 too, undoing split(): second -1 with 999999 micros gives -1.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000}, &result) ||
      __builtin_add_overflow(result, std::int64_t{micros}, &result)) {
    return std::nullopt;
  }
  // The second field tells whether the text named a zone.
  return IsoTime{result, m.capturedLength(8) > 0};
}

std::optional<std::int64_t> parseIsoMicros(const QString& text) {
  const auto parsed = parseIsoTime(text);
  if (!parsed) return std::nullopt;
  return parsed->epochMicros;
}

}  // namespace platform
