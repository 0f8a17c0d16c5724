#pragma once

// What the GPU context reports about its textures: structured events on a synchronous
// broadcast stream that the 3D view logs and reacts to.

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace tessel_angle {

enum class TesselAngleDiagnosticLevel { info = 0, warning = 1, error = 2 };
QString toString(TesselAngleDiagnosticLevel level);  // "TesselAngleDiagnosticLevel.info"

struct TesselAngleDiagnostic {
  TesselAngleDiagnosticLevel level = TesselAngleDiagnosticLevel::info;
  QString operation;  // "create_texture", "resize_texture", "publish_frame", "delete_texture"
  QString message;    // for people
  std::optional<std::int64_t> textureId;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();  // integers or texts
};

}  // namespace tessel_angle
