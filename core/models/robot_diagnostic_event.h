#pragma once

// One native controller diagnostic: layer, severity, code and bus id.

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace core {

enum class RobotDiagnosticLayer { cmdServer, motionLayer, driverLayer, comLayer };
enum class RobotDiagnosticSeverity { info, warning, error, critical };

// "cmd_server", "motion_layer", "driver_layer", "com_layer".
QString wireCode(RobotDiagnosticLayer value);
// "info", "warning", "error", "critical".
QString wireCode(RobotDiagnosticSeverity value);
QString debugName(RobotDiagnosticLayer value);
QString debugName(RobotDiagnosticSeverity value);
RobotDiagnosticLayer robotDiagnosticLayerFromWireCode(const std::optional<QString>& code);        // fallback cmdServer
RobotDiagnosticSeverity robotDiagnosticSeverityFromWireCode(const std::optional<QString>& code);  // fallback info

struct RobotDiagnosticEvent {
  RobotDiagnosticLayer layer = RobotDiagnosticLayer::cmdServer;
  RobotDiagnosticSeverity severity = RobotDiagnosticSeverity::info;
  QString code;                       // never empty once read
  std::optional<std::int64_t> canId;  // non-negative when present

  // Layer wire code, ":", code, ":", bus id or -1 ("cmd_server:CMD_JSON_INVALID:-1").
  QString dedupeKey() const;

  // Throws platform::FormatException("Invalid robot diagnostic event") on a missing or malformed
  // layer, severity, code, "timestamp_us" or "sequence" (the last two are required, not kept).
  static RobotDiagnosticEvent fromJson(const platform::ordered_json& json);
  // Never fails: anything but a list gives an empty list; bad elements are skipped.
  static std::vector<RobotDiagnosticEvent> listFromJson(const platform::ordered_json& json);

  bool operator==(const RobotDiagnosticEvent&) const = default;
};

}  // namespace core
