/*
 * Converts controller diagnostics from JSON into events and maps their layers and severities to
 * and from text. Two constant tables hold the spellings, and the lookups in both directions walk
 * them, so a new enum value needs a table row. Reading one event is strict about which fields
 * exist but lenient about unknown layer or severity names, which fall back to a default. Reading a
 * list drops malformed events and keeps the rest in order.
 */
#include "core/models/robot_diagnostic_event.h"

#include "platform/text/json.h"
#include "platform/text/numbers.h"

#include <cmath>

namespace core {

namespace {

// A layer needs two spellings, since its wire code has underscores and its debug name does not. A
// severity is spelled the same in both, so its table has one text column.
struct LayerName {
  RobotDiagnosticLayer member;
  const char* wire;
  const char* name;
};
constexpr LayerName kLayers[] = {
    {RobotDiagnosticLayer::cmdServer, "cmd_server", "cmdServer"},
    {RobotDiagnosticLayer::motionLayer, "motion_layer", "motionLayer"},
    {RobotDiagnosticLayer::driverLayer, "driver_layer", "driverLayer"},
    {RobotDiagnosticLayer::comLayer, "com_layer", "comLayer"},
};
struct SeverityName {
  RobotDiagnosticSeverity member;
  const char* wire;
};
constexpr SeverityName kSeverities[] = {
    {RobotDiagnosticSeverity::info, "info"},
    {RobotDiagnosticSeverity::warning, "warning"},
    {RobotDiagnosticSeverity::error, "error"},
    {RobotDiagnosticSeverity::critical, "critical"},
};

// An integer as is, another number truncated, a text parsed as an integer; anything else none.
std::optional<std::int64_t> looseInt(const platform::ordered_json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    // The JSON library counts unsigned numbers as integers too, so values above the signed maximum
    // are turned away before the conversion.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return platform::toInt64(*value);
  }
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    // Casting a double outside the 64-bit range is undefined behaviour. The upper bound is
    // excluded because it equals 2^63, one more than the largest signed value; infinities and NaN
    // fail the first test. 12.9 passes as 12.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) return platform::tryParseInt(platform::fromJsonString(*value));
  return std::nullopt;
}

}  // namespace

QString wireCode(RobotDiagnosticLayer value) {
  for (const auto& l : kLayers) {
    if (l.member == value) return QString::fromLatin1(l.wire);
  }
  return QString();
}

QString wireCode(RobotDiagnosticSeverity value) {
  for (const auto& s : kSeverities) {
    if (s.member == value) return QString::fromLatin1(s.wire);
  }
  return QString();
}

QString debugName(RobotDiagnosticLayer value) {
  for (const auto& l : kLayers) {
    if (l.member == value) return QStringLiteral("RobotDiagnosticLayer.") + QString::fromLatin1(l.name);
  }
  return QString();
}

QString debugName(RobotDiagnosticSeverity value) { return QStringLiteral("RobotDiagnosticSeverity.") + wireCode(value); }

RobotDiagnosticLayer robotDiagnosticLayerFromWireCode(const std::optional<QString>& code) {
  if (code) {
    for (const auto& l : kLayers) {
      if (*code == QLatin1String(l.wire)) return l.member;
    }
  }
  // Both missing and unknown codes end here, so a layer name this table lacks does not cause an
  // event to be rejected.
  return RobotDiagnosticLayer::cmdServer;
}

RobotDiagnosticSeverity robotDiagnosticSeverityFromWireCode(const std::optional<QString>& code) {
  if (code) {
    for (const auto& s : kSeverities) {
      if (*code == QLatin1String(s.wire)) return s.member;
    }
  }
  return RobotDiagnosticSeverity::info;
}

QString RobotDiagnosticEvent::dedupeKey() const {
  // Severity is not part of the key, so the same code on the same layer and bus id keeps its key
  // when the severity changes. Bus id 5 could give "motion_layer:E12:5".
  return wireCode(layer) + QLatin1Char(':') + code + QLatin1Char(':') + QString::number(canId.value_or(-1));
}

RobotDiagnosticEvent RobotDiagnosticEvent::fromJson(const platform::ordered_json& json) {
  const auto* layer = platform::findKey(json, "layer");
  const auto* severity = platform::findKey(json, "severity");
  const auto* code = platform::findKey(json, "code");
  // The order matters: each pointer is tested before it is used, and "code" is known to be a
  // string before its text is read by reference. A code made of blanks passes, as nothing is
  // trimmed.
  const bool ok = layer != nullptr && layer->is_string() && severity != nullptr && severity->is_string() &&
                  code != nullptr && code->is_string() && !code->get_ref<const std::string&>().empty() &&
                  looseInt(platform::findKey(json, "timestamp_us")).has_value() &&
                  looseInt(platform::findKey(json, "sequence")).has_value();
  if (!ok) throw platform::FormatException("Invalid robot diagnostic event");

  RobotDiagnosticEvent event;
  event.layer = robotDiagnosticLayerFromWireCode(platform::fromJsonString(*layer));
  event.severity = robotDiagnosticSeverityFromWireCode(platform::fromJsonString(*severity));
  event.code = platform::fromJsonString(*code);
  const auto canId = looseInt(platform::findKey(json, "can_id"));
  // A bad or negative bus id does not fail the event; it is left out. That keeps -1 in dedupeKey
  // free to mean "no bus id" for events read here.
  if (canId && *canId >= 0) event.canId = canId;
  return event;
}

std::vector<RobotDiagnosticEvent> RobotDiagnosticEvent::listFromJson(const platform::ordered_json& json) {
  std::vector<RobotDiagnosticEvent> out;
  if (!json.is_array()) return out;
  for (const auto& element : json) {
    // Non-objects are passed over before fromJson, which looks up keys.
    if (!element.is_object()) continue;
    try {
      out.push_back(fromJson(element));
    } catch (const platform::FormatException&) {
      // A malformed diagnostic is skipped; the others still count.
    }
  }
  return out;
}

}  // namespace core
