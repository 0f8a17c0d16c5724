#include "core/models/calibration_result.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <cmath>

namespace core {

using platform::FormatException;
using platform::ordered_json;

namespace {

const ordered_json* member(const ordered_json& json, const char* key) {
  const auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

// A number as a real, or a text that parses as one (blanks around it allowed).
std::optional<double> optionalDouble(const ordered_json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    bool ok = false;
    const double parsed = QString::fromStdString(value->get<std::string>()).trimmed().toDouble(&ok);
    if (ok) return parsed;
  }
  return std::nullopt;
}

std::optional<QString> optionalString(const ordered_json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

std::optional<std::vector<std::vector<double>>> optionalMatrix4x4(const ordered_json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const char* shape = "gripperToCameraMatrix 必须是 4x4";
  if (!value->is_array() || value->size() != 4) throw FormatException(shape);
  std::vector<std::vector<double>> rows;
  for (const ordered_json& row : *value) {
    if (!row.is_array() || row.size() != 4) throw FormatException(shape);
    std::vector<double> entries;
    for (const ordered_json& entry : row) {
      const std::optional<double> number = optionalDouble(&entry);
      if (!number || !std::isfinite(*number)) throw FormatException("gripperToCameraMatrix 数值非法");
      entries.push_back(*number);
    }
    rows.push_back(std::move(entries));
  }
  return rows;
}

}  // namespace

CalibrationResult CalibrationResult::fromJson(const ordered_json& json) {
  if (!json.is_object()) throw FormatException("result 缺少 resultId");
  CalibrationResult out;
  const std::optional<QString> id = optionalString(member(json, "resultId"));
  if (!id) throw FormatException("result 缺少 resultId");
  out.resultId = *id;
  out.gripperToCameraMatrix = optionalMatrix4x4(member(json, "gripperToCameraMatrix"));
  out.reprojectionRmsPx = optionalDouble(member(json, "reprojectionRmsPx"));
  out.consistencyErrorMm = optionalDouble(member(json, "consistencyErrorMm"));
  out.consistencyAngleDeg = optionalDouble(member(json, "consistencyAngleDeg"));
  if (const ordered_json* count = member(json, "sampleCount"); count != nullptr && count->is_number_integer()) {
    out.sampleCount = count->get<std::int64_t>();
  }
  return out;
}

}  // namespace core
