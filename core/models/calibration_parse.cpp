/*
 * Turns the loosely typed members of a JSON record into typed values. A member is looked up as a
 * pointer, null when absent, which goes straight into a reader, so callers need no presence test
 * of their own. The optional readers decide what counts as readable, and their required
 * counterparts call them and turn none into an exception. List and matrix entries pass through the
 * same real-number reader, so numeric text is accepted there too.
 */
#include "core/models/calibration_parse.h"

#include "platform/text/format_errors.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <cmath>
#include <limits>

namespace core {

using platform::InvalidMemberException;
using platform::ordered_json;

// The pointer refers into `object` and holds only while that object lives unchanged. A member that
// is present but null gives a pointer to a null value, not nullptr.
const ordered_json* _member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<QString> _optionalString(const ordered_json* value) {
  // Numbers are not converted: 12 gives none, "12" gives the text.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  QString text = platform::fromJsonString(*value).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

QString _requireString(const ordered_json* value, const char* key, const QString& message) {
  std::optional<QString> text = _optionalString(value);
  if (!text) throw InvalidMemberException(key, message);
  return *text;
}

std::optional<std::int64_t> _optionalInt(const ordered_json* value) {
  if (value == nullptr) return std::nullopt;
  // Must come before is_number_integer(), which is also true for unsigned values: 2^63 would there
  // wrap to a negative number instead of giving none.
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    // Truncation drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
    const double real = std::trunc(value->get<double>());
    // -2^63 is representable; 2^63 is the first real past the range.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(real) || real < -kLimit || real >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(real);
  }
  if (value->is_string()) return platform::tryParseInt(platform::fromJsonString(*value));
  return std::nullopt;
}

// A caller cannot tell an unreadable member from a real 0 here.
std::int64_t _intOrZero(const ordered_json* value) { return _optionalInt(value).value_or(0); }

std::int64_t _requireInt(const ordered_json* value, const char* key, const QString& message) {
  const std::optional<std::int64_t> number = _optionalInt(value);
  if (!number) throw InvalidMemberException(key, message);
  return *number;
}

std::optional<double> _optionalDouble(const ordered_json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return platform::tryParseDouble(platform::fromJsonString(*value));
  return std::nullopt;
}

double _requireDouble(const ordered_json* value, const char* key, const QString& message) {
  const std::optional<double> number = _optionalDouble(value);
  if (!number) throw InvalidMemberException(key, message);
  return *number;
}

// Nothing is coerced: the number 1 or the text "true" fails with the same message as an absent
// member.
bool _requireBool(const ordered_json* value) {
  if (value == nullptr || !value->is_boolean()) {
    throw InvalidMemberException("accepted", QStringLiteral("sample 缺少 accepted"));
  }
  return value->get<bool>();
}

QStringList _parseStringList(const ordered_json* value) {
  QStringList out;
  if (value == nullptr || !value->is_array()) return out;
  for (const ordered_json& entry : *value) {
    // Dropped blanks close the gap, so ["a", " ", "b"] gives two entries and positions may differ
    // from the JSON.
    const QString text = platform::textForm(entry).trimmed();
    if (!text.isEmpty()) out.append(text);
  }
  return out;
}

std::vector<double> _parseDoubleList(const ordered_json* value) {
  std::vector<double> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const ordered_json& entry : *value) {
    const std::optional<double> number = _optionalDouble(&entry);
    // One unreadable entry fails the whole list, since skipping it would shift the later
    // coefficients to other positions.
    if (!number) throw InvalidMemberException("distCoeffs", QStringLiteral("distCoeffs 格式错误"));
    out.push_back(*number);
  }
  return out;
}

namespace {

std::vector<std::vector<double>> parseMatrix(const ordered_json& value, std::size_t size, const char* key,
                                             const QString& shapeMessage, const QString& valueMessage,
                                             bool finiteOnly) {
  // The array test is needed beside the size: an object with `size` members would pass the size
  // test alone.
  if (!value.is_array() || value.size() != size) throw InvalidMemberException(key, shapeMessage);
  std::vector<std::vector<double>> rows;
  rows.reserve(size);
  for (const ordered_json& row : value) {
    if (!row.is_array() || row.size() != size) throw InvalidMemberException(key, shapeMessage);
    std::vector<double> entries;
    entries.reserve(size);
    for (const ordered_json& entry : row) {
      const std::optional<double> number = _optionalDouble(&entry);
      // Rows are checked in turn, so a bad value in the first row is reported before a wrong
      // length in the last.
      if (!number || (finiteOnly && !std::isfinite(*number))) throw InvalidMemberException(key, valueMessage);
      entries.push_back(*number);
    }
    rows.push_back(std::move(entries));
  }
  return rows;
}

}  // namespace

std::vector<std::vector<double>> _parseMatrix3x3(const ordered_json* value) {
  // A null value stands for an absent member, so it fails with the shape message. Being a named
  // constant, it also lets the conditional below yield a reference instead of copying the matrix.
  static const ordered_json absent;
  return parseMatrix(value == nullptr ? absent : *value, 3, "cameraMatrix", QStringLiteral("cameraMatrix 必须是 3x3"),
                     QStringLiteral("cameraMatrix 数值非法"), /*finiteOnly=*/false);
}

std::optional<std::vector<std::vector<double>>> _optionalMatrix4x4(const ordered_json* value) {
  // Only absent or null means no matrix; a malformed one throws rather than passing as none.
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The view builds a transform of these figures: a NaN or an infinity would draw nothing sane.
  return parseMatrix(*value, 4, "gripperToCameraMatrix", QStringLiteral("gripperToCameraMatrix 必须是 4x4"),
                     QStringLiteral("gripperToCameraMatrix 数值非法"), /*finiteOnly=*/true);
}

std::optional<QDateTime> _parseDateTime(const ordered_json* value) {
  const std::optional<QString> text = _optionalString(value);
  if (!text) return std::nullopt;
  const std::optional<std::int64_t> micros = platform::parseIsoMicros(*text);
  if (!micros) return std::nullopt;
  // Rounds down on both sides of the epoch, where plain division would round negative values
  // toward zero: 1999 gives 1, -1 gives -1, -1000 gives -1 and -1001 gives -2.
  const std::int64_t millis = *micros >= 0 ? *micros / 1000 : -((-*micros + 999) / 1000);
  return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
}

}  // namespace core
