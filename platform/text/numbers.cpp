/*
 * Formats doubles with a fixed number of fraction digits and parses decimal text into doubles and
 * 64-bit integers. Formatting rounds on the exact decimal digits as text, not by arithmetic on the
 * double. Parsing trims the text, checks its shape with a pattern and then converts it; the
 * throwing parsers wrap the optional ones.
 */
#include "platform/text/numbers.h"

#include "platform/text/errors.h"
#include "platform/text/format_errors.h"
#include "platform/text/text_form.h"

#include <QRegularExpression>

#include <charconv>
#include <string>

namespace platform {

QString toFixed(double value, int digits) {
  if (digits < 0 || digits > 20) throw std::invalid_argument("toFixed: digits must be within 0..20");
  // NaN, infinities and magnitudes from 1e21 up have no fixed form here; textForm writes them.
  if (!std::isfinite(value) || std::fabs(value) >= 1e21) return textForm(value);

  const bool negative = value < 0;
  const double magnitude = std::fabs(value);
  // Every finite double has an exact decimal expansion of at most 1074 fraction digits;
  // to_chars with that precision prints it exactly, so the rounding below sees the true value.
  static constexpr int kExact = 1100;
  // Room enough: below 1e21 there are at most 21 integer digits, then the point and kExact
  // fraction digits.
  std::string exact(400 + kExact, '\0');
  auto res = std::to_chars(exact.data(), exact.data() + exact.size(), magnitude, std::chars_format::fixed, kExact);
  exact.resize(static_cast<std::size_t>(res.ptr - exact.data()));

  const std::size_t point = exact.find('.');
  std::string intPart = exact.substr(0, point);
  std::string frac = exact.substr(point + 1);
  std::string kept = intPart + frac.substr(0, static_cast<std::size_t>(digits));
  // One digit decides, because the expansion is exact: 5 or more means at least half, so ties go
  // away from zero. 2.5 with no digits gives "3", but 1.005 with two gives "1.00", as the stored
  // double lies just below 1.005.
  const bool roundUp = frac[static_cast<std::size_t>(digits)] >= '5';
  if (roundUp) {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') {
      kept[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    // The carry ran through all the digits: 9.996 with two digits keeps "999", which becomes "000"
    // and then "1000".
    if (i < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[static_cast<std::size_t>(i)];
    }
  }
  // Counted from the end, since a carry may have added an integer digit: "1000" splits into "10"
  // and "00".
  const std::size_t intLen = kept.size() - static_cast<std::size_t>(digits);
  std::string out = negative ? "-" : "";
  out += kept.substr(0, intLen);
  if (digits > 0) {
    out += '.';
    out += kept.substr(intLen);
  }
  return QString::fromStdString(out);
}

std::optional<double> tryParseDouble(const QString& text) {
  const QString t = text.trimmed();
  if (t == QLatin1String("NaN")) return std::nan("");
  if (t == QLatin1String("Infinity") || t == QLatin1String("+Infinity")) return HUGE_VAL;
  if (t == QLatin1String("-Infinity")) return -HUGE_VAL;
  // Checked first because from_chars alone would also take spellings such as "inf". "5." and ".5"
  // pass.
  static const QRegularExpression pattern(
      QStringLiteral("\\A[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
  if (!pattern.match(t).hasMatch()) return std::nullopt;
  std::string s = t.toStdString();
  const char* begin = s.c_str();
  // from_chars takes a leading minus but no plus.
  if (*begin == '+') ++begin;
  double out = 0;
  auto res = std::from_chars(begin, s.c_str() + s.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity and underflow as zero, as a decimal parser does.
    out = std::strtod(begin, nullptr);
  } else if (res.ec != std::errc() || res.ptr != s.c_str() + s.size()) {
    return std::nullopt;
  }
  return out;
}

double parseDouble(const QString& text) {
  auto v = tryParseDouble(text);
  if (!v) throw NumberFormatException("Invalid double");
  return *v;
}

std::optional<std::int64_t> tryParseInt(const QString& text) {
  const QString t = text.trimmed();
  static const QRegularExpression pattern(QStringLiteral("\\A[+-]?[0-9]+\\z"));
  if (!pattern.match(t).hasMatch()) return std::nullopt;
  std::string s = t.toStdString();
  const char* begin = s.c_str();
  if (*begin == '+') ++begin;
  std::int64_t out = 0;
  auto res = std::from_chars(begin, s.c_str() + s.size(), out);
  // A value outside int64 ends here too: "9223372036854775808" gives no value, while
  // "-9223372036854775808" still parses.
  if (res.ec != std::errc() || res.ptr != s.c_str() + s.size()) return std::nullopt;
  return out;
}

std::int64_t parseInt(const QString& text) {
  auto v = tryParseInt(text);
  if (!v) throw NumberFormatException("Invalid radix-10 number");
  return *v;
}

}  // namespace platform
