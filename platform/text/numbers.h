#pragma once

// Number helpers: fixed-decimal text with halves away from zero, a checked clamp and strict
// number parsers.

#include <QString>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace platform {

// `digits` decimals (0..20). The exact binary value of `value` is rounded, halves away from
// zero: 0.5 -> "1", 2.5 -> "3", -2.5 -> "-3", 1.125 (2 digits) -> "1.13"; 2.675 is really
// 2.67499999... and gives "2.67". |value| >= 1e21, NaN and infinities give their text form.
// A negative value that rounds to zero keeps its sign ("-0.00"); -0.0 gives "0.00".
QString toFixed(double value, int digits);

// std::clamp with a checked range: throws std::invalid_argument when lower > upper (or a
// bound is NaN). A NaN value stays NaN.
template <typename T>
T clampChecked(T value, T lower, T upper) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(lower) || std::isnan(upper)) throw std::invalid_argument("Invalid clamp range: NaN bound");
  }
  if (lower > upper) throw std::invalid_argument("Invalid clamp range: lower bound exceeds upper bound");
  if (value < lower) return lower;
  if (value > upper) return upper;
  return value;
}

// Decimal real: surrounding white space allowed, optional sign, digits with an optional point
// and exponent, or "NaN", "Infinity", "-Infinity". No value on anything else.
std::optional<double> tryParseDouble(const QString& text);
// The same, failing with FormatException("Invalid double").
double parseDouble(const QString& text);
// Decimal integer (surrounding white space and a sign allowed) that fits in 64 bits.
std::optional<std::int64_t> tryParseInt(const QString& text);
// The same, failing with FormatException("Invalid radix-10 number").
std::int64_t parseInt(const QString& text);

}  // namespace platform
