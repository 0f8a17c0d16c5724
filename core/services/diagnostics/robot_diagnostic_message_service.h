#pragma once

// What the shell tells the operator about a native controller diagnostic: a title, a detail and
// an advice in Chinese, by the diagnostic's code and layer.

#include "core/models/robot_diagnostic_event.h"

#include <QString>

namespace core {

struct RobotDiagnosticMessage {
  QString title;
  QString detail;
  QString advice;
  RobotDiagnosticSeverity severity = RobotDiagnosticSeverity::info;

  bool operator==(const RobotDiagnosticMessage&) const = default;
};

// "命令服务", "运动层", "驱动层", "通信层".
QString robotDiagnosticLayerTitle(RobotDiagnosticLayer layer);

class RobotDiagnosticMessageService {
 public:
  // The texts of a known code, or the layer's general texts for any other code; the event's
  // severity is carried over.
  RobotDiagnosticMessage messageFor(const RobotDiagnosticEvent& event) const;
};

}  // namespace core
