/*
 * Converts one motor sample between JSON and MotorState. MotorState::fromJson looks up each key
 * through valueOf and passes the value to the reader for its type, and the first failure leaves by
 * exception, so a caller gets a complete sample or none. The readers take text forms beside native
 * JSON types, while toJson writes numbers and a boolean, so a sample read from texts does not come
 * back out as texts.
 */
#include "core/models/motor_state.h"

#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <cmath>

namespace core {

namespace {

const platform::ordered_json kNull;

// A missing key reads as JSON null, so it fails in the same reader with the same message as an
// explicit null. The result refers into `json` or to kNull and must not outlive `json`.
const platform::ordered_json& valueOf(const platform::ordered_json& json, std::string_view key) {
  const auto* value = platform::findKey(json, key);
  return value == nullptr ? kNull : *value;
}

[[noreturn]] void fail(const char* prefix, const QString& text) {
  throw platform::FormatException(QString::fromLatin1(prefix) + text);
}

double readReal(const platform::ordered_json& value) {
  double out = 0.0;
  if (value.is_number()) {
    out = value.get<double>();
  } else if (value.is_string()) {
    out = platform::parseDouble(platform::fromJsonString(value));
  } else {
    fail("Expected number, got ", platform::textForm(value));
  }
  // Checked after both branches, so a number read from text meets the same rule as a JSON number.
  if (!std::isfinite(out)) fail("Expected finite number, got ", platform::textForm(out));
  return out;
}

bool readBool(const platform::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double d = value.get<double>();
    if (d == 0.0) return false;
    // Other numbers, such as 2 or 0.5, fall through to the failure below.
    if (d == 1.0) return true;
  } else if (value.is_string()) {
    const QString text = platform::fromJsonString(value).trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
    if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
  }
  fail("Expected bool, got ", platform::textForm(value));
}

std::int64_t readInt(const platform::ordered_json& value) {
  if (value.is_number_integer()) {
    // A larger unsigned value has no signed 64-bit counterpart; 9223372036854775807 still passes.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      fail("Expected integer, got ", platform::textForm(value));
    }
    return platform::toInt64(value);
  }
  if (value.is_number_float()) {
    // The upper bound is exclusive because 2^63 is a double but no int64 value. 3.0 gives 3, while
    // 3.5 fails.
    const double d = value.get<double>();
    // Whole and within 64 bits; anything else cannot be a mode.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
    fail("Expected integer, got ", platform::textForm(value));
  }
  if (value.is_string()) return platform::parseInt(platform::fromJsonString(value));
  fail("Expected integer, got ", platform::textForm(value));
}

}  // namespace

MotorState MotorState::fromJson(const platform::ordered_json& json) {
  MotorState state;
  state.position = readReal(valueOf(json, "position"));
  state.velocity = readReal(valueOf(json, "velocity"));
  state.torque = readReal(valueOf(json, "torque"));
  state.enable = readBool(valueOf(json, "enable"));
  state.mode = readInt(valueOf(json, "mode"));
  return state;
}

platform::ordered_json MotorState::toJson() const {
  return {{"position", position}, {"velocity", velocity}, {"torque", torque}, {"enable", enable}, {"mode", mode}};
}

}  // namespace core
